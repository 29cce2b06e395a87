// The host line's I/O thread: it moves bytes between the host descriptor and
// two lock-free queues, so the program thread never blocks on the host and
// makes no system call per byte. What differs between kinds of line is theirs.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "pc/host/serial_line_core.h"

namespace serial_line_detail {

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
        tx_asleep_.store(true);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        size_t room = read_size();
        rx_blocked_.store(room < READ_LEAST, std::memory_order_relaxed);
        if (int watched = watch_fd(); watched >= 0) {
            i_watch = n;
            fds[n++] = pollfd{watched, POLLIN, 0};
        }
        // Bytes the program does not need yet gather in the host's buffer
        // for the time the rest would take at the line's rate (up to the
        // UART's trigger level), so a slow line does not wake the thread per byte.
        bool napping = line_now_ns() < nap_until_;
        if (read_open_ && room >= READ_LEAST && !napping) {
            i_read = n;
            fds[n++] = pollfd{read_fd(), POLLIN, 0};
        }
        bool to_write = write_open_ && tx_.used() > 0;
        if (to_write) tx_asleep_.store(false, std::memory_order_relaxed);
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
        if (quiet_due_ || napping) {
            uint64_t quiet = quiet_ns_.load(std::memory_order_relaxed);
            uint64_t now = line_now_ns();
            uint64_t until = napping ? nap_until_ : last_read_ns_ + quiet;
            int left = now >= until ? 0 : static_cast<int>((until - now + 999999) / 1000000);
            if (timeout < 0 || left < timeout) timeout = left;
        }
        uint64_t before = to_write ? line_now_ns() : 0;
        int r = line_poll(fds, static_cast<nfds_t>(n), timeout, wake_fd_, to_write);
        sleeping_.store(false);
        tx_asleep_.store(false, std::memory_order_relaxed);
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
        // The line was looked at and had nothing new for the character
        // timeout: the bytes it holds are due at the program.
        if (i_read >= 0 && r >= 0 && !fds[i_read].revents) {
            // Nothing came since the last batch: the next one starts at its first byte.
            if (quiet_due_ && line_now_ns() - last_read_ns_ >= quiet_ns_.load(std::memory_order_relaxed)) {
                quiet_due_ = false;
                uint64_t quiet = quiet_ns_.load(std::memory_order_relaxed);
                if (slow_)
                    wake_program_within(quiet);
                else
                    wake_program();
            }
            if (!quiet_due_) batch_bytes_ = 0, batch_from_wake_ = false;
        }
        if (r < 0) continue;
        look(i_watch >= 0 && (fds[i_watch].revents & POLLIN));
        if (i_read >= 0 && fds[i_read].revents) {
            // A read that gave bytes is followed by another, not by a poll:
            // a peer in full flow has more by then (a pty refills its 4 KiB
            // while the bytes are handed on), and a read that finds nothing
            // costs less than a poll that sleeps and wakes.
            bool on = reads_without_blocking();
            bool wake_due = false;   // bytes the program needs came, and it is not woken yet
            for (int reads = 0; reads < READS_IN_A_ROW; ++reads) {
                ssize_t got = read(read_fd(), buffer, read_size());
                if (got > 0) {
                    take_input(buffer, got);
                    // Fewer bytes than the UART waits for change nothing the
                    // program sees: it sleeps on until more come or the line
                    // falls quiet.
                    last_read_ns_ = line_now_ns();
                    size_t want = wake_bytes_.load(std::memory_order_relaxed);
                    uint64_t char_ns = quiet_ns_.load(std::memory_order_relaxed) / 4;
                    if (batch_bytes_ == 0 && !batch_from_wake_) batch_start_ns_ = last_read_ns_;
                    batch_bytes_ += static_cast<size_t>(got);
                    if (held() >= want) {
                        quiet_due_ = false;
                        // A line whose batch came at no more than about twice
                        // its rate is slow: the program, if it wakes within
                        // the next batch's time anyway, takes this one then,
                        // and the thread sleeps until the next one is there
                        // instead of waking for its first byte. A line faster
                        // than that is read on at once and wakes the program.
                        uint64_t took = last_read_ns_ - batch_start_ns_;
                        slow_ = char_ns > 0 && 2 * took >= batch_bytes_ * char_ns;
                        batch_bytes_ = 0;
                        if (slow_) {
                            wake_program_within(want * char_ns);
                            nap_until_ = last_read_ns_ + want * char_ns;
                            batch_start_ns_ = last_read_ns_;
                            batch_from_wake_ = true;
                            break;
                        }
                        batch_from_wake_ = false;
                        wake_due = held() < WAKE_BATCH && on && read_size() >= READ_LEAST;
                        if (!wake_due) wake_program();
                    } else {
                        // A fast line's pause is cut at the character timeout.
                        quiet_due_ = true;
                        uint64_t quiet = quiet_ns_.load(std::memory_order_relaxed);
                        uint64_t nap = (want - held()) * char_ns;
                        if (!slow_ && nap > quiet) nap = quiet;
                        nap_until_ = last_read_ns_ + nap;
                        break;
                    }
                    if (on && read_size() >= READ_LEAST) continue;
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    read_open_ = false;
                    input_ended();
                }
                break;
            }
            if (wake_due) wake_program();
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
                    // A program that waits for room is woken once half of
                    // what it may leave here is free: it then hands over a
                    // large block, not every piece the host took.
                    if (tx_.used() <= tx_limit_.load(std::memory_order_relaxed) / 2) wake_program();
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
