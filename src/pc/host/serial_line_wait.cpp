// The I/O threads' clock and waits, and the program's wake-up: the host's
// monotonic clock and poll(), or under test time a clock only the test
// moves, whose moving wakes every wait.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "pc/host/clock.h"
#include "pc/host/serial_line_open.h"
#include "pc/host/serial_line_core.h"

namespace serial_line_detail {

namespace {
std::atomic<void (*)()> wakeup_fn{nullptr};
std::atomic<void (*)(uint64_t)> wakeup_within_fn{nullptr};
}  // namespace

void wake_program() {
    if (auto f = wakeup_fn.load(std::memory_order_relaxed)) f();
}

void wake_program_within(uint64_t ns) {
    if (auto f = wakeup_within_fn.load(std::memory_order_relaxed))
        f(ns);
    else
        wake_program();
}

namespace {

// Under test time, the threads that wait now, so that moving the time wakes them.
struct Waiter {
    int wake_fd;
    bool writing;
};
std::mutex waits_lock;
std::condition_variable waits_changed;
std::vector<Waiter> waits;

// Wakes every thread that waits and, when `until_back`, returns once each
// of them waits again: it has seen the time as it is now.
void wake_waiters(std::unique_lock<std::mutex>& hold, bool until_back) {
    std::vector<int> woken;
    uint64_t one = 1;
    for (const Waiter& w : waits) {
        ssize_t r = write(w.wake_fd, &one, sizeof one);
        (void)r;
        woken.push_back(w.wake_fd);
    }
    waits.clear();
    if (!until_back) return;
    waits_changed.wait_for(hold, std::chrono::seconds(10), [&] {
        return std::all_of(woken.begin(), woken.end(), [](int fd) {
            return std::any_of(waits.begin(), waits.end(), [fd](const Waiter& w) { return w.wake_fd == fd; });
        });
    });
}

}  // namespace

uint64_t line_now_ns() { return clock_now_ns(); }

int line_poll(pollfd* fds, nfds_t n, int timeout_ms, int wake_fd, bool writing) {
    if (!clock_test_time()) return poll(fds, n, timeout_ms);
    // The clock was read before the wait is listed and is read again after it
    // leaves the list, so time moved while it is listed counts as waited.
    {
        std::lock_guard<std::mutex> hold(waits_lock);
        waits.push_back(Waiter{wake_fd, writing});
    }
    waits_changed.notify_all();
    int r = poll(fds, n, timeout_ms);
    // Gone from the list already when moving the time woke it.
    std::lock_guard<std::mutex> hold(waits_lock);
    auto it = std::find_if(waits.begin(), waits.end(), [&](const Waiter& w) { return w.wake_fd == wake_fd; });
    if (it != waits.end()) waits.erase(it);
    return r;
}

}  // namespace serial_line_detail

using namespace serial_line_detail;

void serial_line_set_wakeup(void (*wakeup)()) { wakeup_fn.store(wakeup); }

void serial_line_set_wakeup_within(void (*wakeup)(uint64_t)) { wakeup_within_fn.store(wakeup); }

void serial_line_use_test_time(bool on) {
    std::unique_lock<std::mutex> hold(waits_lock);
    clock_use_test_time(on);
    wake_waiters(hold, false);
}

void serial_line_advance_test_time(uint32_t microseconds) {
    std::unique_lock<std::mutex> hold(waits_lock);
    clock_advance_test_time(microseconds);
    wake_waiters(hold, true);
}

bool serial_line_advance_test_time_while_writing(uint32_t microseconds) {
    std::unique_lock<std::mutex> hold(waits_lock);
    auto writing = [] { return std::any_of(waits.begin(), waits.end(), [](const Waiter& w) { return w.writing; }); };
    if (!waits_changed.wait_for(hold, std::chrono::seconds(10), writing)) return false;
    clock_advance_test_time(microseconds);
    wake_waiters(hold, true);
    return true;
}
