// The program thread's sleep: ppoll on an eventfd and the terminal's input.
#include "pc/host/program_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "pc/host/terminal.h"

namespace {

std::atomic<int> wake_fd{-1};

}  // namespace

void program_wait_ready() {
    if (wake_fd.load(std::memory_order_relaxed) < 0)
        wake_fd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), std::memory_order_seq_cst);
}

void program_wake() {
    int fd = wake_fd.load(std::memory_order_seq_cst);
    if (fd < 0) return;
    uint64_t one = 1;
    // Writes add up in the eventfd's counter, so several wake-ups before a sleep merge into one
    // that still ends it.
    ssize_t r = write(fd, &one, sizeof one);
    (void)r;
}

bool program_sleep_ns(int64_t ns) {
    program_wait_ready();
    int fd = wake_fd.load(std::memory_order_relaxed);
    if (ns < 0) ns = 0;
    pollfd fds[2];
    int n = 0;
    fds[n++] = pollfd{fd, POLLIN, 0};
    int input = terminal_input_fd();
    if (input >= 0) fds[n++] = pollfd{input, POLLIN, 0};
    timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // Terminal input alone, a time-out or an interrupting signal gives false. Polling leaves the
    // counter as it is, so later sleeps end at once until program_wake_clear() reads it.
    return ppoll(fds, static_cast<nfds_t>(n), &timeout, nullptr) > 0 && (fds[0].revents & POLLIN);
}

// One read empties the eventfd.
void program_wake_clear() {
    int fd = wake_fd.load(std::memory_order_relaxed);
    if (fd < 0) return;
    uint64_t drained;
    ssize_t r = read(fd, &drained, sizeof drained);
    (void)r;
}
