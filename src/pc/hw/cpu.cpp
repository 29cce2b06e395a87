#include "pc/hw/cpu.h"

bool cpu_detail::interrupt_flag = true;
bool cpu_detail::intr = false;
int cpu_detail::service_depth = 0;
bool cpu_detail::gate = true;

namespace {

using cpu_detail::interrupt_flag;
using cpu_detail::refresh_gate;
using cpu_detail::service_depth;

void set_flag(bool on) {
    interrupt_flag = on;
    refresh_gate();
}

void enter() {
    ++service_depth;
    refresh_gate();
}

void leave() {
    --service_depth;
    refresh_gate();
}

InterruptRoutine vectors[256];
InterruptRoutine defaults[256];
void (*device_hook)() = nullptr;
void (*after_interrupts_hook)() = nullptr;
int (*acknowledge)(void*) = nullptr;
void* controller = nullptr;

}  // namespace

void cpu_default_routine() {}

void cpu_init() {
    for (int n = 0; n < 256; ++n) vectors[n] = defaults[n] = cpu_default_routine;
    service_depth = 0;
    set_flag(true);
}

void cpu_disable() { set_flag(false); }

void cpu_enable() {
    set_flag(true);
    cpu_service();
}

bool cpu_interrupts_enabled() { return interrupt_flag; }

InterruptRoutine cpu_get_vector(uint8_t number) { return vectors[number]; }

void cpu_set_vector(uint8_t number, InterruptRoutine routine) { vectors[number] = routine ? routine : defaults[number]; }

void cpu_set_default_vector(uint8_t number, InterruptRoutine routine) {
    defaults[number] = routine ? routine : cpu_default_routine;
    vectors[number] = defaults[number];
}

void cpu_connect_interrupt_controller(int (*ack)(void*), void* c) {
    acknowledge = ack;
    controller = c;
}

void cpu_set_device_hook(void (*hook)()) { device_hook = hook; }
void cpu_set_after_interrupts_hook(void (*hook)()) { after_interrupts_hook = hook; }

void cpu_detail::service() {
    // The devices run once per outermost call: a routine that calls back into
    // pc/ from inside an interrupt only sees interrupts of higher priority,
    // which the controllers decide, not a second pass over the devices.
    if (service_depth == 0 && device_hook) {
        enter();
        device_hook();
        leave();
    }
    bool delivered = false;
    while (interrupt_flag && intr && acknowledge) {
        int vector = acknowledge(controller);
        if (vector < 0) break;
        set_flag(false);              // the processor clears IF on entry
        enter();
        vectors[static_cast<uint8_t>(vector)]();
        leave();
        set_flag(true);               // IRET restores the flags pushed on entry
        delivered = true;
    }
    if (delivered && service_depth == 0 && after_interrupts_hook) after_interrupts_hook();
}
