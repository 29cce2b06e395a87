#pragma once
// The machine's one clock for its devices, its host lines and its waits: the
// host's monotonic time in nanoseconds, or a test time that starts at 0 and
// moves only when a test moves it, so that no test waits for real time.
// Safe from any thread.
#include <cstdint>

uint64_t clock_now_ns();

// Test time on (from 0) or off, and moving it on. Whatever sleeps on the
// clock in another thread is woken by its own module (serial_line.h).
void clock_use_test_time(bool on);
void clock_advance_test_time(uint32_t microseconds);
bool clock_test_time();
