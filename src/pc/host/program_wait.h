#pragma once
// The program thread's sleep on the host: it ends when the time asked has
// passed, when the terminal has input, or when another thread (or a signal
// handler) wakes it. Which events are worth a wake-up, and the order that
// keeps one from slipping past, is the machine's (machine_events.cpp).
#include <cstdint>

// Makes the wake-up ready; the program thread calls it before it shows other
// threads that it is about to sleep.
void program_wait_ready();
// Ends a sleep under way, or the next one, at once; safe from any thread and
// from a signal handler. Does nothing before program_wait_ready().
void program_wake();
// Sleeps up to `ns` nanoseconds; true when a program_wake() ended it.
bool program_sleep_ns(int64_t ns);
// Takes the wake-ups that came, so that they do not end the next sleep.
void program_wake_clear();
