#include "host_port.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "pc/dos/dos.h"
#include "pc/machine.h"
#include "serial/ring.h"

namespace {

ssize_t host_read(int fd, void* buffer, size_t n) { return ::read(fd, buffer, n); }
ssize_t host_write(int fd, const void* data, size_t n) { return ::write(fd, data, n); }
int host_poll(pollfd* fds, nfds_t n, int timeout_ms) { return ::poll(fds, n, timeout_ms); }

// A descriptor of our own on the tty, fifo or device behind fd, which we may
// make non-blocking without changing the one the parent shares; -1 for
// anything else (a socket cannot be opened again) or when it fails.
int open_again(int fd, int access) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) return -1;
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    return ::open(path.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

const char* host_no_line(int fd, bool input) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return input ? "standard input is not open" : "standard output is not open";
    if (S_ISREG(st.st_mode))
        return input ? "standard input is a regular file, not a line to a peer"
                     : "standard output is a regular file, not a line to a peer";
    if (S_ISDIR(st.st_mode)) return input ? "standard input is a folder" : "standard output is a folder";
    int access = fcntl(fd, F_GETFL);
    if (access >= 0) {
        int mode = access & O_ACCMODE;
        if (input && mode == O_WRONLY) return "standard input is open for writing only";
        if (!input && mode == O_RDONLY) return "standard output is open for reading only";
    }
    return nullptr;
}

const HostCalls posix_host_calls = {host_read, host_write, host_poll};

HostPort::HostPort(int in_fd, int out_fd, const HostCalls& calls)
    : RS232(0), calls_(calls), in_(in_fd), out_(out_fd), rx_(new uint8_t[RX_SIZE + 1]), tx_(new uint8_t[TX_SIZE]) {}

HostPort::~HostPort() {
    restore();
    delete[] rx_;
    delete[] tx_;
}

int16_t HostPort::open() {
    status = 0;
    const char* bad = host_no_line(in_, true);
    if (!bad) bad = host_no_line(out_, false);
    if (bad) {
        why_ = bad;
        status = RS232_PORT_NOT_FOUND;
        return status;
    }
    // A terminal carries every byte as it is: raw, as long as we hold it.
    int tty = isatty(in_) ? in_ : isatty(out_) ? out_ : -1;
    if (tty >= 0 && tcgetattr(tty, &tty_) == 0) {
        termios raw = tty_;
        cfmakeraw(&raw);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(tty, TCSANOW, &raw) == 0) {
            tty_saved_ = true;
            tty_fd_ = tty;
        }
    }
    // Both shared descriptors' flags are read before either changes: 0 and 1
    // are often one description (a socket), whose flags must come back as found.
    int own_in = open_again(in_, O_RDONLY);
    int own_out = open_again(out_, O_WRONLY);
    if (own_in < 0) in_flags_ = fcntl(in_, F_GETFL);
    if (own_out < 0) out_flags_ = fcntl(out_, F_GETFL);
    if (own_in >= 0)
        in_own_ = in_ = own_in;
    else if (in_flags_ >= 0)
        fcntl(in_, F_SETFL, in_flags_ | O_NONBLOCK);
    if (own_out >= 0)
        out_own_ = out_ = own_out;
    else if (out_flags_ >= 0)
        fcntl(out_, F_SETFL, out_flags_ | O_NONBLOCK);
    if (isatty(out_)) {
        write_at_ = 1;
        write_most_ = TTY_WRITE;
    }
    return status;
}

void HostPort::restore() {
    if (tty_saved_) {
        // What we queued is dropped, not waited for: the peer may be gone.
        tcsetattr(tty_fd_, TCSANOW, &tty_);
        tty_saved_ = false;
    }
    if (in_own_ >= 0) {
        ::close(in_own_);
        in_own_ = -1;
    }
    if (out_own_ >= 0) {
        ::close(out_own_);
        out_own_ = -1;
    }
    if (out_flags_ >= 0) {
        fcntl(out_, F_SETFL, out_flags_);
        out_flags_ = -1;
    }
    if (in_flags_ >= 0) {
        fcntl(in_, F_SETFL, in_flags_);
        in_flags_ = -1;
    }
}

bool HostPort::fill() {
    if (in_eof_) return false;
    if (rx_next_ == rx_end_) rx_next_ = rx_end_ = 0;
    if (rx_end_ == RX_SIZE) {
        if (rx_next_ == 0) return false;   // full: the engine takes from it first
        std::memmove(rx_, rx_ + rx_next_, rx_held());
        rx_end_ -= rx_next_;
        rx_next_ = 0;
    }
    ssize_t got = calls_.read(in_, rx_ + rx_end_, RX_SIZE - rx_end_);
    if (got > 0) {
        rx_end_ += static_cast<size_t>(got);
        return true;
    }
    if (got == 0) {
        in_eof_ = true;   // the peer closed its end
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        ++empty_calls_;
        in_dry_ = errno != EINTR;
    } else {
        in_eof_ = true;   // EIO (a pty whose other end closed) and the like
    }
    return false;
}

bool HostPort::push() {
    if (tx_next_ == tx_end_) {
        tx_next_ = tx_end_ = 0;
        return false;
    }
    if (out_broken_) {
        tx_next_ = tx_end_ = 0;
        return false;
    }
    size_t want = tx_held() < write_most_ ? tx_held() : write_most_;
    ssize_t put = calls_.write(out_, tx_ + tx_next_, want);
    if (put > 0) {
        tx_next_ += static_cast<size_t>(put);
        if (tx_next_ == tx_end_) tx_next_ = tx_end_ = 0;
        pushed_ += static_cast<size_t>(put);
        out_full_ = static_cast<size_t>(put) < want;
        return true;
    }
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        ++empty_calls_;
        out_full_ = errno != EINTR;
        return false;
    }
    // EPIPE (nobody reads any more), EIO, or a write that takes nothing:
    // what is queued can never arrive.
    out_broken_ = true;
    tx_next_ = tx_end_ = 0;
    return false;
}

bool HostPort::wait(int timeout_ms) {
    pollfd fds[2];
    nfds_t n = 0;
    if (!in_eof_ && rx_end_ - rx_next_ < RX_SIZE) fds[n++] = pollfd{in_, POLLIN, 0};
    if (!out_broken_ && tx_held() > 0) {
        if (n == 1 && out_ == in_)
            fds[0].events |= POLLOUT;
        else
            fds[n++] = pollfd{out_, POLLOUT, 0};
    }
    int r = calls_.poll(fds, n, timeout_ms);
    if (r <= 0) {
        if (r < 0) ++empty_calls_;
        return false;
    }
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents & POLLOUT) {
            out_full_ = false;
            push();
        }
        if (fds[i].fd == in_ && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
            in_dry_ = false;
            fill();
        }
        if (fds[i].fd == out_ && (fds[i].revents & POLLERR) && !(fds[i].revents & POLLOUT)) {
            out_full_ = false;
            push();
        }
    }
    return true;
}

bool HostPort::drain(int32_t ms) {
    int32_t start = clock_ms();
    for (;;) {
        out_full_ = false;
        push();
        if (tx_held() == 0 || out_broken_) return tx_held() == 0;
        if (ms <= 0 || clock_since(start) >= ms) return false;
        wait(IDLE_MS);
    }
}

int16_t HostPort::read_block(uint8_t* buffer, uint16_t n) {
    count = 0;
    if (rx_held() < n) {
        // The engine is about to wait for the peer: what we queued goes first.
        if (!out_full_) push();
        if (!in_dry_) fill();
    }
    size_t take = rx_held() < n ? rx_held() : n;
    std::memcpy(buffer, rx_ + rx_next_, take);
    rx_next_ += take;
    count = static_cast<uint16_t>(take);
    buffer[take] = 0;
    if (take > 0) machine_note_host_io();
    return take == n ? RS232_SUCCESS : RS232_TIMEOUT;
}

int16_t HostPort::read_byte() {
    if (rx_held() == 0) {
        if (!out_full_) push();
        if (!in_dry_) fill();
        if (rx_held() == 0) return RS232_TIMEOUT;
    }
    machine_note_host_io();
    return rx_[rx_next_++];
}

int16_t HostPort::write_block(const uint8_t* data, uint16_t n) {
    count = 0;
    if (out_broken_) return RS232_ERROR;
    size_t done = 0;
    while (done < n) {
        if (tx_end_ == TX_SIZE && tx_next_ > 0) {
            std::memmove(tx_, tx_ + tx_next_, tx_held());
            tx_end_ -= tx_next_;
            tx_next_ = 0;
        }
        size_t room = TX_SIZE - tx_end_;
        if (room == 0) {
            // Full: the host takes more only once poll says it has room.
            if (out_full_ || !push()) break;
            continue;
        }
        size_t part = n - done < room ? n - done : room;
        std::memcpy(tx_ + tx_end_, data + done, part);
        tx_end_ += part;
        done += part;
    }
    while (tx_held() >= write_at_ && !out_full_ && push()) {
    }
    count = static_cast<uint16_t>(done);
    if (done > 0) machine_note_host_io();
    if (out_broken_) return RS232_ERROR;
    return done == n ? RS232_SUCCESS : RS232_TIMEOUT;
}

int16_t HostPort::write_byte(uint8_t byte) { return write_block(&byte, 1); }

int16_t HostPort::set_line(int32_t rate, int16_t parity, int16_t word_length, int16_t stop_bits) {
    // A descriptor has no rate or framing of its own: the values are kept
    // for what the engine derives from them.
    merge_line(line, rate, parity, word_length, stop_bits, -1, -1, -1, -1, -1);
    return RS232_SUCCESS;
}

int16_t HostPort::tx_free() { return static_cast<int16_t>(TX_SIZE - tx_held() > 32767 ? 32767 : TX_SIZE - tx_held()); }

int16_t HostPort::rx_waiting() {
    // Between writes the reverse channel is looked at once per block that
    // went out, so a streaming sender pays one read for many subpackets.
    if (rx_held() == 0 && pushed_ >= LOOK_EVERY) {
        pushed_ = 0;
        in_dry_ = false;
        fill();
    }
    size_t held = rx_held();
    return static_cast<int16_t>(held > 32767 ? 32767 : held);
}

int16_t HostPort::carrier() {
    if (hung_up_ || out_broken_) return 0;
    return in_eof_ && rx_held() == 0 ? 0 : 1;
}

int16_t HostPort::ring() { return 0; }
int16_t HostPort::cts() { return 1; }
int16_t HostPort::dsr() { return carrier(); }
int16_t HostPort::parity_error(int16_t) { return 0; }
int16_t HostPort::break_received(int16_t) { return 0; }
int16_t HostPort::framing_error(int16_t) { return 0; }
int16_t HostPort::overrun_error(int16_t) { return 0; }

int16_t HostPort::send_break(int32_t ms) {
    drain(1000);
    if (tty_saved_) tcsendbreak(out_, ms >= 500 ? 1 : 0);
    return RS232_SUCCESS;
}

int16_t HostPort::peek_block(uint8_t* buffer, uint16_t n) {
    size_t take = rx_held() < n ? rx_held() : n;
    std::memcpy(buffer, rx_ + rx_next_, take);
    count = static_cast<uint16_t>(take);
    return static_cast<int16_t>(take);
}

int16_t HostPort::rx_free() { return static_cast<int16_t>(RX_SIZE - rx_held() > 32767 ? 32767 : RX_SIZE - rx_held()); }

int16_t HostPort::tx_count() {
    size_t held = tx_held();
    return static_cast<int16_t>(held > 32767 ? 32767 : held);
}

int16_t HostPort::purge_rx() {
    if (status != 0) return status;
    // What came so far and what the descriptor holds now; a sender that
    // keeps streaming cannot hold the purge.
    rx_next_ = rx_end_ = 0;
    if (tty_saved_) tcflush(in_, TCIFLUSH);
    in_dry_ = false;
    fill();
    rx_next_ = rx_end_ = 0;
    return RS232_SUCCESS;
}

int16_t HostPort::purge_tx() {
    if (status != 0) return status;
    // Queued output that has not gone to the host is dropped (a cancel's
    // abort must not wait behind a window of data); a terminal drops what
    // its own queue holds too.
    tx_next_ = tx_end_ = 0;
    if (tty_saved_) tcflush(out_, TCOFLUSH);
    return RS232_SUCCESS;
}

int16_t HostPort::idle() {
    if (!out_full_) push();
    // The engine's wait for the line is this sleep, not a clock read: a quiet
    // one counts as the program waiting.
    if (!wait(IDLE_MS)) dos_note_idle_wait();
    return 0;
}
