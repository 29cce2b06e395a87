#pragma once
// The processor's interrupt flag, its INTR input and its vector table.
//
// Interrupts are delivered cooperatively in the one program thread: every call
// into pc/ first runs cpu_service(), which lets the devices run and, while the
// interrupt flag is set and INTR is high, acknowledges the interrupt at the
// controller, clears the flag and calls the vector the controller gave, as
// the processor would. Returning from the routine is the IRET: the flag is
// set again.
#include <cstdint>

using InterruptRoutine = void (*)();

void cpu_disable();                 // CLI
void cpu_enable();                  // STI, then deliver what is pending
bool cpu_interrupts_enabled();

InterruptRoutine cpu_get_vector(uint8_t number);
// A null routine puts the vector's default back.
void cpu_set_vector(uint8_t number, InterruptRoutine routine);
// The routine a vector holds from cpu_init() on (the BIOS's), and again
// whenever it is set to null.
void cpu_set_default_vector(uint8_t number, InterruptRoutine routine);

// The gate: every call into the machine tests this one flag, which says
// whether the devices must run (outside any interrupt routine) or an
// interrupt may be taken (the flag set and INTR high).
namespace cpu_detail {
extern bool interrupt_flag;
extern bool intr;
extern int service_depth;
extern bool gate;
inline void refresh_gate() { gate = service_depth == 0 || (interrupt_flag && intr); }
void service();
}  // namespace cpu_detail

// The interrupt controller's INT output, wired to INTR.
inline void cpu_set_intr(bool level) {
    cpu_detail::intr = level;
    cpu_detail::refresh_gate();
}

// Lets the devices run, then delivers pending interrupts while the flag is set.
// Inside an interrupt routine the devices do not run again, so a register
// access there costs one test unless an interrupt is due; the interrupt
// service reads two registers per received byte, which makes this the
// machine's hottest path.
inline void cpu_service() {
    if (cpu_detail::gate) cpu_detail::service();
}

// The controller's INTA cycle: the vector to call, or -1 when nothing is due.
void cpu_connect_interrupt_controller(int (*acknowledge)(void* controller), void* controller);

// The machine installs the function that runs the devices (UARTs, host lines,
// screen refresh, pending signals); cpu_service calls it first.
void cpu_set_device_hook(void (*hook)());
// And the function that runs after interrupt routines have run (what a
// routine handed to the devices goes on its way).
void cpu_set_after_interrupts_hook(void (*hook)());

// Interrupt flag set, every vector at the default routine, which returns at once.
void cpu_init();
void cpu_default_routine();
