// The host lines: one I/O thread per line moves bytes between the host
// descriptor and two lock-free queues, so the program thread never blocks on
// the host and makes no system call per byte.
#include "pc/host/serial_line.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pc/host/clock.h"
#include "pc/host/serial_line_core.h"

namespace serial_line_detail {

namespace {
std::atomic<void (*)()> wakeup_fn{nullptr};
}  // namespace

void wake_program() {
    if (auto f = wakeup_fn.load(std::memory_order_relaxed)) f();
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

void HostLine::run() {
    uint8_t buffer[READ_CHUNK];
    uint8_t outgoing[WRITE_CHUNK];
    write_is_tty_ = write_fd() >= 0 && isatty(write_fd());
    window_start_ = line_now_ns();
    while (running_.load()) {
        pollfd fds[4];
        int n = 0;
        fds[n++] = pollfd{wake_fd_, POLLIN, 0};
        int i_watch = -1, i_read = -1, i_write = -1;
        sleeping_.store(true);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        size_t room = read_size();
        rx_blocked_.store(room < READ_LEAST, std::memory_order_relaxed);
        if (int watched = watch_fd(); watched >= 0) {
            i_watch = n;
            fds[n++] = pollfd{watched, POLLIN, 0};
        }
        if (read_open_ && room >= READ_LEAST) {
            i_read = n;
            fds[n++] = pollfd{read_fd(), POLLIN, 0};
        }
        bool to_write = write_open_ && tx_.used() > 0;
        size_t allowance = to_write ? tty_allowance() : 0;
        if (to_write && allowance > 0) {
            i_write = n;
            fds[n++] = pollfd{write_fd(), POLLOUT, 0};
        }
        int timeout = look_every_ms();
        // Waiting to write, the thread looks at the host's pace now and then.
        if (to_write) timeout = allowance > 0 ? (timeout < 0 || timeout > 100 ? 100 : timeout) : 5;
        // Bytes that did not wake the program wake it once the line has been
        // quiet for the UART's character timeout.
        if (quiet_due_) {
            uint64_t quiet = quiet_ns_.load(std::memory_order_relaxed);
            uint64_t since = line_now_ns() - last_read_ns_;
            int left = since >= quiet ? 0 : static_cast<int>((quiet - since + 999999) / 1000000);
            if (timeout < 0 || left < timeout) timeout = left;
        }
        uint64_t before = to_write ? line_now_ns() : 0;
        int r = line_poll(fds, static_cast<nfds_t>(n), timeout, wake_fd_, to_write);
        sleeping_.store(false);
        if (to_write) {
            uint64_t after = line_now_ns();
            window_waited_ += after - before;
            look_at_pace(after);
        }
        // One read empties an eventfd; it has something only when poll said so.
        if (r > 0 && (fds[0].revents & POLLIN)) {
            uint64_t drained;
            ssize_t got = read(wake_fd_, &drained, sizeof drained);
            (void)got;
        }
        if (!running_.load()) break;
        if (quiet_due_ && line_now_ns() - last_read_ns_ >= quiet_ns_.load(std::memory_order_relaxed)) {
            quiet_due_ = false;
            wake_program();
        }
        if (r < 0) continue;
        look(i_watch >= 0 && (fds[i_watch].revents & POLLIN));
        if (i_read >= 0 && fds[i_read].revents) {
            // A read that gave bytes is followed by another, not by a poll:
            // a peer in full flow has more by then (a pty refills its 4 KiB
            // while the bytes are handed on), and a read that finds nothing
            // costs less than a poll that sleeps and wakes.
            bool on = reads_without_blocking();
            for (int reads = 0; reads < READS_IN_A_ROW; ++reads) {
                ssize_t got = read(read_fd(), buffer, read_size());
                if (got > 0) {
                    take_input(buffer, got);
                    // Fewer bytes than the UART waits for change nothing the
                    // program sees: it sleeps on until more come or the line
                    // falls quiet.
                    last_read_ns_ = line_now_ns();
                    if (held() >= wake_bytes_.load(std::memory_order_relaxed)) {
                        quiet_due_ = false;
                        wake_program();
                    } else {
                        quiet_due_ = true;
                    }
                    if (on && read_size() >= READ_LEAST) continue;
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    read_open_ = false;
                    input_ended();
                }
                break;
            }
        }
        drop_tx_asked();
        // Woken by the program with bytes to send, the thread writes at once
        // to a descriptor that cannot block, rather than poll it first.
        bool write_now = i_write >= 0 && fds[i_write].revents;
        if (i_write < 0 && write_open_ && writes_without_blocking() && tx_.used() > 0) {
            look_at_pace(line_now_ns());
            allowance = tty_allowance();
            write_now = allowance > 0;
        }
        if (write_now && write_open_) {
            // Written on without a poll between while the host takes all it
            // gets and the program has given more meanwhile.
            for (int writes = 0; writes < WRITES_IN_A_ROW && allowance > 0; ++writes) {
                size_t chunk = std::min(write_chunk(), sizeof outgoing);
                if (chunk > allowance) chunk = allowance;
                size_t k = tx_.peek(outgoing, chunk);
                if (k == 0) break;
                // A drop asked for since: what was peeked may hold bytes
                // pushed after it, which the flush of the host's queue must
                // not take with the rest. Peeking again finds only those.
                if (drop_tx_asked()) {
                    --writes;
                    continue;
                }
                ssize_t took = put(outgoing, k);
                if (took > 0) {
                    tx_.drop(static_cast<size_t>(took));
                    window_bytes_ += static_cast<size_t>(took);
                    allowance -= static_cast<size_t>(took);
                    wake_program();
                    if (static_cast<size_t>(took) == k) continue;
                } else if (took < 0 && errno != EAGAIN && errno != EINTR) {
                    write_open_ = false;
                    output_ended();
                }
                break;
            }
        }
        if (!carrying_.load()) discard_tx();
    }
}

}  // namespace serial_line_detail

using namespace serial_line_detail;

namespace {
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }
}  // namespace

void serial_line_set_wakeup(void (*wakeup)()) { wakeup_fn.store(wakeup); }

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

std::unique_ptr<SerialLine> serial_line_open(const std::string& value, std::string& error) {
    std::string s = value;
    bool paced = false;
    static const std::string suffix = ",paced";
    if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
        paced = true;
        s.erase(s.size() - suffix.size());
    }
    std::unique_ptr<HostLine> line;
    if (s.empty()) {
        error = "empty line value";
        return nullptr;
    } else if (s == "pty") {
        line = open_pty("", paced, error);
    } else if (starts_with(s, "pty:")) {
        if (s.size() == 4) {
            error = "expected pty:LINK";
            return nullptr;
        }
        line = open_pty(s.substr(4), paced, error);
    } else if (starts_with(s, "tcp:")) {
        line = open_tcp(s.substr(4), paced, error);
    } else if (starts_with(s, "listen:")) {
        line = open_listen(s.substr(7), paced, error);
    } else if (starts_with(s, "exec:")) {
        line = open_exec(s.substr(5), paced, error);
    } else if (s == "stdio") {
        line = open_stdio(paced);
    } else if (s[0] == '/' || starts_with(s, "./") || starts_with(s, "../")) {
        line = open_tty(s, paced, error);
    } else {
        error = "not a device path nor pty, pty:LINK, tcp:HOST:PORT, listen:[ADDR:]PORT, exec:COMMAND or stdio";
        return nullptr;
    }
    if (!line) return nullptr;
    line->start();
    return line;
}
