#pragma once
// The one clock's host side: its reading (backend/clock.h) comes from the
// host's monotonic clock, or from a test time that starts at 0 and moves only
// when a test moves it. Safe from any thread.
#include <cstdint>

#include "pc/backend/clock.h"

// The host's monotonic time, under test time too: for a wait that must end
// in real time whatever the test does (a lock another process holds).
uint64_t clock_host_ns();

// Test time on (from 0) or off, and moving it on. Whatever sleeps on the
// clock in another thread is woken by its own module (serial_line_open.h).
void clock_use_test_time(bool on);
void clock_advance_test_time(uint32_t microseconds);
bool clock_test_time();
