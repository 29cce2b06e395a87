// The BIOS key services that wait (16h functions 00h and 01h), and how they
// wait when no key is there.
#include "pc/keyboard_wait.h"

#include "pc/dos/dos.h"
#include "pc/host/terminal.h"
#include "pc/host/terminal_input.h"
#include "pc/hw/cpu.h"
#include "pc/hw/keyboard.h"
#include "pc/machine.h"
#include "pc/machine_events.h"

namespace {

constexpr int KEY_WAIT_MS = 10;
constexpr int KEY_WAIT_ALONE_MS = 100;
constexpr uint64_t NO_CHECK = ~uint64_t{0};
uint64_t runs_after_empty_check = NO_CHECK;
uint32_t long_waits = 0;

}  // namespace

uint32_t keyboard_long_waits() { return long_waits; }

void keyboard_wait_reset() { runs_after_empty_check = NO_CHECK; }

bool bios_key_waiting() {
    bool alone = machine_device_runs() == runs_after_empty_check;
    runs_after_empty_check = NO_CHECK;
    cpu_service();
    terminal_input_read();
    terminal_flush();
    if (keyboard_has_key()) return true;
    // Nothing waiting: sleep on the terminal and the lines (never past the
    // escape delay of a pending Esc). The test clock never waits for real time.
    if (!dos_test_clock()) {
        long_waits += alone;
        machine_wait(alone ? KEY_WAIT_ALONE_MS : KEY_WAIT_MS);
        cpu_service();
        terminal_input_read();
    }
    if (keyboard_has_key()) return true;
    runs_after_empty_check = machine_device_runs();
    return false;
}

uint16_t bios_read_key() {
    while (!bios_key_waiting()) {
    }
    return keyboard_take();
}
