// The program thread's idle wait against events from other threads: an event
// that comes once the devices have run, however close to the start of the
// wait, ends the wait; none is slept through.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include "pc/machine.h"
#include "pc/machine_events.h"

namespace {

// The waker fires exactly one event a round, a varying few hundred
// nanoseconds after the program thread has run its devices: before the wait
// raised its flag, while it raises it, or once it sleeps. A round that sleeps
// through its event lasts the whole wait and returns false.
TEST(IdleWait, AnEventCloseToTheStartOfTheWaitEndsIt) {
    machine_reset_for_test();
    constexpr int ROUNDS = 4000;
    constexpr int64_t LONG_WAIT_NS = 5'000'000'000;   // only a slept-through event gets near it
    std::atomic<int> round{-1};
    std::atomic<int> done{-1};
    std::thread waker([&] {
        uint32_t spin = 1;
        for (int r = 0; r < ROUNDS; ++r) {
            while (round.load() != r) {
            }
            spin = spin * 1103515245u + 12345u;   // a varying delay, some rounds none
            for (uint32_t i = 0; i < (spin >> 20) % 96; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
            machine_wakeup();
            while (done.load() != r) {
            }
        }
    });
    int slept_through = 0;
    for (int r = 0; r < ROUNDS; ++r) {
        machine_run_devices();
        round.store(r);
        if (!machine_wait_ns(LONG_WAIT_NS)) ++slept_through;
        done.store(r);
    }
    waker.join();
    EXPECT_EQ(slept_through, 0) << "of " << ROUNDS << " rounds";
    machine_reset_for_test();
}

// An event the program needs within a given time: a wait that ends of
// itself by then is left to end (its end finds the event), a longer one is
// cut short. The waker reports once the program waits.
struct WithinCase {
    const char* name;
    int64_t wait_ns;
    uint64_t within_ns;
    bool cut_short;
};

void PrintTo(const WithinCase& c, std::ostream* os) { *os << c.name; }

class WakeWithin : public ::testing::TestWithParam<WithinCase> {};

// Whether the thread is asleep, as the kernel tells it.
bool thread_sleeps(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    char text[512];
    size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    // The state follows the command's closing parenthesis.
    const char* at = std::strrchr(text, ')');
    return at && at[1] == ' ' && at[2] == 'S';
}

TEST_P(WakeWithin, CutsShortOnlyAWaitThatLastsLonger) {
    const WithinCase& c = GetParam();
    machine_reset_for_test();
    machine_run_devices();
    uint32_t before = machine_activity();
    std::atomic<bool> stop{false};
    const pid_t program = static_cast<pid_t>(syscall(SYS_gettid));
    std::thread waker([&] {
        while (!machine_waiting() && !stop.load()) {
        }
        // Once the program sleeps in its wait: an event between the flag
        // and the sleep ends any wait, as it must not be slept through.
        while (!stop.load() && !thread_sleeps(program)) {
        }
        machine_wakeup_within(c.within_ns);
    });
    bool woken = machine_wait_ns(c.wait_ns);
    stop.store(true);
    waker.join();
    EXPECT_EQ(woken, c.cut_short);
    EXPECT_NE(machine_activity(), before) << "the event is seen either way";
    machine_reset_for_test();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WakeWithin,
    ::testing::Values(WithinCase{"wait_ending_before_the_event_is_needed", 20'000'000, 1'000'000'000, false},
                      WithinCase{"wait_lasting_past_when_the_event_is_needed", 5'000'000'000, 1'000'000, true}),
    [](const ::testing::TestParamInfo<WithinCase>& i) { return std::string(i.param.name); });

// Without an event the wait does not end early, and says so.
TEST(IdleWait, NoEventNoWakeUp) {
    machine_reset_for_test();
    machine_run_devices();
    EXPECT_FALSE(machine_wait_ns(1'000'000));
    machine_reset_for_test();
}

}  // namespace
