#pragma once
// What the devices and the host side tell the machine, and the program
// thread's idle wait (machine_events.cpp).
#include <cstdint>

// Wakes a machine_wait() in the program thread; safe from any thread and from
// a signal handler.
void machine_wakeup();
// The same for an event the program needs to see within `ns` only: a wait
// that ends by then anyway is not cut short (its end finds the event).
void machine_wakeup_within(uint64_t ns);

// Counts device events (a byte moved on a line, a modem line changed, a key;
// the UARTs and the keyboard buffer count theirs);
// the DOS clock uses it to tell a program that waits from one that works.
// Both on the program thread only; other threads report through machine_wakeup().
// Inline: a streaming transmitter raises its interrupt once a byte.
namespace machine_detail {
extern uint32_t activity_here;
}  // namespace machine_detail
inline void machine_note_activity() { ++machine_detail::activity_here; }
uint32_t machine_activity();

// How often the devices have run: once per call into pc/ outside interrupt
// routines, so a caller can tell whether the program did anything between two
// of its calls (machine.cpp).
uint64_t machine_device_runs();

// machine_wait() for `ns` nanoseconds, or less when a UART or the
// keyboard's escape delay changes what the program sees before then; true
// when a device event ended it (or had come before it began).
// An event counts from the end of the last device run on, or with `seen`
// from the moment the caller read machine_activity() as `seen`.
bool machine_wait_ns(int64_t ns);
bool machine_wait_ns(int64_t ns, uint32_t seen);
// The end of every device run: events after it end the next wait.
void machine_note_devices_ran();
// Whether the program thread is in that wait now (for tests of the wake-up).
bool machine_waiting();
