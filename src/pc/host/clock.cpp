/*
 * Two atomics decide the reading: a flag selects the source, and a nanosecond counter stands in
 * for the host clock; switching either way zeroes the counter.
 */
#include "pc/host/clock.h"

#include <time.h>

#include <atomic>

namespace {
std::atomic<bool> test_time{false};
std::atomic<uint64_t> test_now_ns{0};
}  // namespace

uint64_t clock_now_ns() {
    if (test_time.load(std::memory_order_relaxed)) return test_now_ns.load(std::memory_order_relaxed);
    return clock_host_ns();
}

uint64_t clock_host_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void clock_use_test_time(bool on) {
    test_now_ns.store(0);
    test_time.store(on);
}

// Widened before multiplying: 5000000 microseconds make 5000000000 ns, past 32 bits.
void clock_advance_test_time(uint32_t microseconds) { test_now_ns.fetch_add(static_cast<uint64_t>(microseconds) * 1000u); }

bool clock_test_time() { return test_time.load(std::memory_order_relaxed); }
