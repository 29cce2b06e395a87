#pragma once
// The machine's one clock for its devices, its host lines and its waits: the
// host's monotonic time in nanoseconds, or a test time that starts at 0 and
// moves only when a test moves it (host/clock.h), so that no test waits for
// real time. Safe from any thread.
#include <cstdint>

uint64_t clock_now_ns();
