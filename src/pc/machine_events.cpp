// Device events and the program thread's idle wait: what counts as an
// event, and the order that keeps one from slipping past the wait; the
// sleep itself is the host's (host/program_wait.h).
#include <atomic>
#include <cstdint>

#include "pc/host/clock.h"
#include "pc/host/program_wait.h"
#include "pc/host/terminal_input.h"
#include "pc/hw/keyboard.h"
#include "pc/machine.h"
#include "pc/machine_events.h"
#include "pc/machine_lines.h"

namespace {

std::atomic<uint32_t> activity_elsewhere{0};
std::atomic<bool> waiting{false};
// When the wait under way ends of itself, on the machine's clock (never,
// under test time: its sleeps are real time).
std::atomic<uint64_t> wait_ends_ns{0};
constexpr uint64_t NEVER = ~uint64_t{0};

}  // namespace

// Events the program thread notes itself (its devices count theirs) and
// those other threads report: the first need no atomic add, and keep the
// line threads' counter line from moving between cores per FIFO refill.
uint32_t machine_detail::activity_here = 0;

uint32_t machine_activity() {
    return machine_detail::activity_here + lines_events() + keyboard_events() +
           activity_elsewhere.load(std::memory_order_seq_cst);
}

namespace {
// The events the program had when the devices last ran: what it decided to
// wait on. One that comes after that, even before the wait begins, ends it.
uint32_t seen_at_run = 0;
}  // namespace

void machine_note_devices_ran() { seen_at_run = machine_activity(); }

void machine_note_host_io() { machine_note_activity(); }

// The waker adds its event, then looks whether the program waits; the
// program raises its flag, then looks whether an event came. Both orders
// are sequentially consistent (a store followed by a load of the other
// variable, which release and acquire alone let the processor swap): at
// least one side sees the other, so the event is either seen before the
// sleep or wakes it.
void machine_wakeup() {
    activity_elsewhere.fetch_add(1, std::memory_order_seq_cst);
    // Only a waiting program thread needs the system call.
    if (waiting.load(std::memory_order_seq_cst)) program_wake();
}

void machine_wakeup_within(uint64_t ns) {
    activity_elsewhere.fetch_add(1, std::memory_order_seq_cst);
    if (!waiting.load(std::memory_order_seq_cst)) return;
    // Set before the flag went up: seen with it.
    uint64_t ends = wait_ends_ns.load(std::memory_order_relaxed);
    if (ends != NEVER && ends <= clock_now_ns() + ns) return;
    program_wake();
}

void machine_wait(int ms) { machine_wait_ns(static_cast<int64_t>(ms) * 1000000); }

bool machine_wait_ns(int64_t ns) { return machine_wait_ns(ns, seen_at_run); }

bool machine_wait_ns(int64_t ns, uint32_t seen) {
    // Never past the moment the devices change what the program sees.
    ns = terminal_input_wait_limit_ns(lines_wait_limit_ns(ns));
    if (ns < 0) ns = 0;
    program_wait_ready();
    wait_ends_ns.store(clock_test_time() ? NEVER : clock_now_ns() + static_cast<uint64_t>(ns),
                       std::memory_order_relaxed);
    waiting.store(true, std::memory_order_seq_cst);
    bool woken = false;
    // Something that happened since the caller looked, before the flag was
    // up, is not slept through.
    if (machine_activity() == seen) {
        woken = program_sleep_ns(ns);
    } else {
        woken = true;
    }
    waiting.store(false, std::memory_order_seq_cst);
    // A wake-up that was on its way when the event was seen is taken; one
    // that comes after this only ends the next wait early.
    if (woken) program_wake_clear();
    // A key that woke the wait, or an Esc whose delay ran out meanwhile, is
    // taken now rather than at the devices' next look at the terminal.
    terminal_input_service();
    return woken;
}

bool machine_waiting() { return waiting.load(std::memory_order_seq_cst); }
