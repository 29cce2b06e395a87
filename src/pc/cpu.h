#pragma once
// The processor's interrupt flag and vector table.
//
// Interrupts are delivered cooperatively in the one program thread: every call
// into pc/ first runs cpu_service(), which lets the devices run and, while the
// interrupt flag is set and the 8259s present a pending unmasked line, clears
// the flag and calls that line's vector, as the processor would. Returning from
// the routine is the IRET: the flag is set again.
#include <cstdint>

#include "pc/pic8259.h"

using InterruptRoutine = void (*)();

void cpu_disable();                 // CLI
void cpu_enable();                  // STI, then deliver what is pending
bool cpu_interrupts_enabled();

InterruptRoutine cpu_get_vector(uint8_t number);
void cpu_set_vector(uint8_t number, InterruptRoutine routine);

// Lets the devices run, then delivers pending interrupts while the flag is set.
// Inside an interrupt routine the devices do not run again, so a register
// access there costs two tests unless an interrupt is due; the interrupt
// service reads two registers per received byte, which makes this the
// machine's hottest path.
namespace cpu_detail {
void service();
}  // namespace cpu_detail
inline void cpu_service() {
    if (cpu_detail::gate) cpu_detail::service();
}

// The machine installs the function that runs the devices (UARTs, host lines,
// screen refresh, pending signals); cpu_service calls it first.
void cpu_set_device_hook(void (*hook)());
// And the function that runs after interrupt routines have run (what a
// routine handed to the devices goes on its way).
void cpu_set_after_interrupts_hook(void (*hook)());

// Interrupt flag set, every vector back at the machine's default routines.
void cpu_init();

// The machine's default routine for vectors nothing has claimed: returns at once
// (hardware lines: after a non-specific EOI to the controllers that raised them).
void cpu_default_routine();
