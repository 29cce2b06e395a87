// The DOS services that are neither files nor clock: break flag, vectors, reset.
#include "pc/dos/dos.h"

#include "pc/dos/dos_internal.h"

namespace {

uint8_t break_flag = 1;

}  // namespace

uint8_t dos_get_break_flag() {
    cpu_service();
    return break_flag;
}

void dos_set_break_flag(uint8_t on) {
    cpu_service();
    break_flag = on ? 1 : 0;
}

InterruptRoutine dos_get_vector(uint8_t number) {
    cpu_service();
    return cpu_get_vector(number);
}

void dos_set_vector(uint8_t number, InterruptRoutine routine) {
    cpu_service();
    cpu_set_vector(number, routine);
}

void dos_init() {
    dos_drives_reset();
    dos_find_reset();
    dos_clock_reset();
    dos_file_reset();
    break_flag = 1;
}
