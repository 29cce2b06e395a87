// Device events and the program thread's idle wait.
#include <poll.h>
#include <time.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "pc/host/clock.h"
#include "pc/host/terminal.h"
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
int wake_fd = -1;

int wake_descriptor() {
    if (wake_fd < 0) wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return wake_fd;
}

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
    if (waiting.load(std::memory_order_seq_cst) && wake_fd >= 0) {
        uint64_t one = 1;
        ssize_t r = write(wake_fd, &one, sizeof one);
        (void)r;
    }
}

void machine_wakeup_within(uint64_t ns) {
    activity_elsewhere.fetch_add(1, std::memory_order_seq_cst);
    if (!waiting.load(std::memory_order_seq_cst) || wake_fd < 0) return;
    // Set before the flag went up: seen with it.
    uint64_t ends = wait_ends_ns.load(std::memory_order_relaxed);
    if (ends != NEVER && ends <= clock_now_ns() + ns) return;
    uint64_t one = 1;
    ssize_t r = write(wake_fd, &one, sizeof one);
    (void)r;
}

void machine_wait(int ms) { machine_wait_ns(static_cast<int64_t>(ms) * 1000000); }

bool machine_wait_ns(int64_t ns) { return machine_wait_ns(ns, seen_at_run); }

bool machine_wait_ns(int64_t ns, uint32_t seen) {
    // Never past the moment the devices change what the program sees.
    ns = terminal_input_wait_limit_ns(lines_wait_limit_ns(ns));
    if (ns < 0) ns = 0;
    int fd = wake_descriptor();
    wait_ends_ns.store(clock_test_time() ? NEVER : clock_now_ns() + static_cast<uint64_t>(ns),
                       std::memory_order_relaxed);
    waiting.store(true, std::memory_order_seq_cst);
    bool woken = false;
    // Something that happened since the caller looked, before the flag was
    // up, is not slept through.
    if (machine_activity() == seen) {
        pollfd fds[2];
        int n = 0;
        fds[n++] = pollfd{fd, POLLIN, 0};
        int input = terminal_input_fd();
        if (input >= 0) fds[n++] = pollfd{input, POLLIN, 0};
        timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        woken = ppoll(fds, static_cast<nfds_t>(n), &timeout, nullptr) > 0 && (fds[0].revents & POLLIN);
    } else {
        woken = true;
    }
    waiting.store(false, std::memory_order_seq_cst);
    // One read empties the eventfd. A wake-up that comes after the poll only
    // ends the next wait early.
    if (woken) {
        uint64_t drained;
        ssize_t r = read(fd, &drained, sizeof drained);
        (void)r;
    }
    // A key that woke the wait, or an Esc whose delay ran out meanwhile, is
    // taken now rather than at the devices' next look at the terminal.
    terminal_input_service();
    return woken;
}

bool machine_waiting() { return waiting.load(std::memory_order_seq_cst); }
