// The host lines: one I/O thread per line moves bytes between the host
// descriptor and two lock-free queues, so the program thread never blocks on
// the host and makes no system call per byte.
#include "pc/serial_line.h"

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

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "pc/serial_line_host.h"
#include "pc/serial_reg.h"

namespace {

std::atomic<void (*)()> wakeup_fn{nullptr};

void wake_program() {
    if (auto f = wakeup_fn.load(std::memory_order_relaxed)) f();
}

constexpr size_t QUEUE = 1u << 16;
// What the program may leave in the host-side queue. It starts small and
// doubles while the host takes it as fast as it comes; a host that keeps the
// thread waiting to write (a slow peer, a paced cable, a tty at its rate)
// brings it down to a quarter second at a tty's rate, or LIMIT_BACKED_UP.
// The program counts its time-outs from its own last byte, so a long backlog
// hidden here would eat them up on a slow line (64 KiB at 19200 bit/s is 34 s).
// The most the thread writes at once: a pty's reader gets at most 4 KiB a
// read, but a writer pays its system call per piece.
constexpr size_t WRITE_CHUNK = 16384;
constexpr size_t LIMIT_START = 4096;
// Reads one after another before the thread looks at its other work again.
constexpr int READS_IN_A_ROW = 16;
constexpr size_t LIMIT_BACKED_UP = 1024;   // a host of unknown rate
constexpr size_t LIMIT_LEAST = 256;
constexpr double PACE_WINDOW_S = 0.1;
constexpr uint8_t CONNECTED = LINE_CTS | LINE_DSR | LINE_DCD;

std::string errno_text(int e) { return std::strerror(e); }

void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

enum class Kind { Tty, Pty, Tcp, Listen, Exec, Stdio };

class HostLine : public SerialLine {
public:
    HostLine(Kind kind, bool paced)
        : kind_(kind), paced_(paced), marks_(kind == Kind::Tty), rx_(marks_ ? 2 : QUEUE),
          rx_marked_(marks_ ? QUEUE : 2), tx_(QUEUE) {
        wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    ~HostLine() override { close(); }

    // ---- program thread ----
    bool rx_pop(uint8_t& byte, uint8_t& errors) override {
        if (marks_) {
            uint16_t cell;
            if (!rx_marked_.pop(cell)) return false;
            byte = static_cast<uint8_t>(cell);
            errors = static_cast<uint8_t>(cell >> 8);
        } else {
            if (!rx_.pop(byte)) return false;
            errors = 0;
        }
        release_reader();
        return true;
    }
    size_t rx_take(uint8_t* bytes, uint8_t* errors, size_t n) override {
        size_t k;
        if (marks_) {
            uint16_t cells[64];
            if (n > 64) n = 64;
            k = rx_marked_.pop_many(cells, n);
            for (size_t i = 0; i < k; ++i) {
                bytes[i] = static_cast<uint8_t>(cells[i]);
                errors[i] = static_cast<uint8_t>(cells[i] >> 8);
            }
        } else {
            k = rx_.pop_many(bytes, n);
            if (errors) std::memset(errors, 0, k);
        }
        if (k) release_reader();
        return k;
    }
    bool marks_errors() const override { return marks_; }
    size_t rx_ready() override { return marks_ ? rx_marked_.used() : rx_.used(); }
    size_t rx_room() const { return marks_ ? rx_marked_.room() : rx_.room(); }
    // The thread stops reading while the queue is nearly full; half of it
    // free again lets it go on.
    void release_reader() {
        if (rx_blocked_.load(std::memory_order_relaxed) && rx_room() >= QUEUE / 2) poke();
    }
    size_t tx_room() override {
        if (!carrying_.load(std::memory_order_relaxed)) return QUEUE;
        size_t room = tx_.producer_room();
        size_t used = QUEUE - room;
        size_t limit = tx_limit_.load(std::memory_order_relaxed);
        if (used >= limit) return 0;
        return room < limit - used ? room : limit - used;
    }
    bool tx_push(uint8_t byte) override {
        // No peer: the byte goes out onto a dead line.
        if (!carrying_.load(std::memory_order_relaxed)) return true;
        if (!tx_.push_unpublished(byte)) return false;
        // A long burst shows in pieces, so the thread writes while it grows.
        if (++unpublished_ == 512) {
            unpublished_ = 0;
            tx_.publish();
        }
        unkicked_ = true;
        return true;
    }
    size_t tx_push_block(const uint8_t* bytes, size_t n) override {
        if (!carrying_.load(std::memory_order_relaxed)) return n;   // onto a dead line
        size_t k = tx_.push_many(bytes, n);
        if (k) unkicked_ = true;
        return k;
    }
    void tx_kick() override {
        if (!unkicked_) return;
        unkicked_ = false;
        unpublished_ = 0;
        tx_.publish();
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (sleeping_.exchange(false)) poke_fd();
    }
    void set_params(uint16_t divisor, uint8_t lcr) override {
        parity_on_.store(lcr & UART_LCR_PARITY, std::memory_order_relaxed);
        if (kind_ == Kind::Tty && fd_ >= 0) {
            termios t = line_termios(saved_, divisor, lcr, true);
            tcsetattr(fd_, TCSANOW, &t);
        } else if (kind_ == Kind::Pty && fd_ >= 0) {
            // The master's termios calls reach the slave: a program on the
            // slave (and stty) sees the rate and framing. Its input stays
            // plain, so the bytes we send reach that program unchanged.
            termios t = line_termios(pty_base_, divisor, lcr, false);
            tcsetattr(fd_, TCSANOW, &t);
        }
        bool brk = lcr & UART_LCR_SBC;
        if (brk != break_on_ && (kind_ == Kind::Tty || kind_ == Kind::Pty) && fd_ >= 0) {
            ioctl(fd_, brk ? TIOCSBRK : TIOCCBRK);
        }
        break_on_ = brk;
    }
    void set_modem(bool dtr, bool rts) override {
        if (kind_ != Kind::Tty || fd_ < 0 || !has_modem_lines_) return;
        int on = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
        int off = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
        if (on) ioctl(fd_, TIOCMBIS, &on);
        if (off) ioctl(fd_, TIOCMBIC, &off);
    }
    uint8_t modem_status() override { return modem_.load(std::memory_order_relaxed); }
    void watch_modem(bool on) override {
        watch_.store(on, std::memory_order_relaxed);
        poke();
    }
    bool paced() const override { return paced_; }
    std::string host_path() const override { return path_; }

    void close() override {
        if (closed_) return;
        closed_ = true;
        tx_.publish();
        // What the program sent is on its way out: let the thread write it
        // (a peer that is still there gets the last bytes of a session).
        for (int i = 0; i < 2000 && thread_.joinable() && carrying_.load() && tx_.used() > 0; ++i) {
            poke_fd();
            usleep(1000);
        }
        stop_thread();
        switch (kind_) {
        case Kind::Tty:
            if (fd_ >= 0) {
                if (break_on_) ioctl(fd_, TIOCCBRK);
                tcsetattr(fd_, TCSANOW, &saved_);
                ::close(fd_);
            }
            break;
        case Kind::Pty:
            if (!link_.empty()) {
                char target[4096];
                ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
                if (n > 0) {
                    target[n] = 0;
                    if (path_ == target) unlink(link_.c_str());
                }
            }
            if (fd_ >= 0) ::close(fd_);
            break;
        case Kind::Listen:
            if (fd_ >= 0) ::close(fd_);
            if (listen_fd_ >= 0) ::close(listen_fd_);
            break;
        case Kind::Tcp:
            if (fd_ >= 0) ::close(fd_);
            break;
        case Kind::Exec:
            if (fd_ >= 0) ::close(fd_);
            end_child();
            break;
        case Kind::Stdio:
            if (stdio_raw_) tcsetattr(0, TCSANOW, &saved_);
            if (stdio_out_owned_) ::close(stdio_out_);
            if (stdio_in_owned_) ::close(stdio_in_);
            stdio_out_ = 1;
            stdio_in_ = 0;
            stdio_out_owned_ = stdio_in_owned_ = false;
            break;
        }
        fd_ = -1;
        modem_.store(0);
        carrying_.store(false);
        if (wake_fd_ >= 0) ::close(wake_fd_);
        wake_fd_ = -1;
    }

    // ---- set-up, before the thread starts ----
    void start() {
        running_.store(true);
        // The thread runs with every signal blocked: signal handlers run in
        // the program thread, and a write to a peer that has gone gives EPIPE
        // instead of a SIGPIPE that would end the process.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        thread_ = std::thread([this] { run(); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    Kind kind_;
    bool paced_;
    std::string path_;
    std::string link_;
    int fd_ = -1;            // the connection (tty, pty master, socket); stdio reads 0 and writes 1
    int listen_fd_ = -1;
    pid_t child_ = -1;
    termios saved_{};        // the tty's own settings (tty, a tty on stdin)
    termios pty_base_{};
    bool stdio_raw_ = false;
    // stdio writes: fd 1, or a descriptor of our own for the same tty or fifo
    // opened non-blocking; a blocking fd 1 gets small pieces so that one
    // write cannot hold the thread (and the reading) for long.
    int stdio_out_ = 1;
    bool stdio_out_owned_ = false;
    int stdio_in_ = 0;
    bool stdio_in_owned_ = false;
    size_t stdio_chunk_ = 512;
    bool has_modem_lines_ = false;
    bool read_open_ = false;
    bool write_open_ = false;
    bool pty_hung_ = false;
    std::atomic<uint8_t> modem_{0};
    std::atomic<bool> carrying_{false};

private:
    // Received bytes. Only a real tty brings error marks (PARMRK), so only its
    // queue carries error bits beside each byte; every other line queues the
    // bytes alone, half the memory traffic between the threads.
    bool marks_;
    SpscQueue<uint8_t> rx_;
    SpscQueue<uint16_t> rx_marked_;
    SpscQueue<uint8_t> tx_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> sleeping_{false};
    std::atomic<bool> rx_blocked_{false};
    std::atomic<bool> watch_{false};
    std::atomic<bool> parity_on_{false};
    bool break_on_ = false;
    bool closed_ = false;
    int wake_fd_ = -1;
    MarkDecoder decoder_;

    std::atomic<size_t> tx_limit_{LIMIT_START};
    // The thread's look at the host's pace (see LIMIT_START).
    bool write_is_tty_ = false;   // its driver's queue counts too (TIOCOUTQ)
    bool backed_up_ = false;      // the last window found the host slower than the program
    double window_start_ = 0;
    double window_waited_ = 0;
    size_t window_bytes_ = 0;

    bool unkicked_ = false;   // program thread only: pushed bytes not yet announced
    unsigned unpublished_ = 0;   // program thread only: pushed bytes the thread cannot see yet

    void poke_fd() {
        uint64_t one = 1;
        ssize_t r = write(wake_fd_, &one, sizeof one);
        (void)r;
    }
    void poke() {
        if (sleeping_.exchange(false)) poke_fd();
    }

    void stop_thread() {
        if (!thread_.joinable()) return;
        running_.store(false);
        poke_fd();
        thread_.join();
    }

    int read_fd() const { return kind_ == Kind::Stdio ? stdio_in_ : fd_; }
    // Every descriptor the thread reads is non-blocking but the process's own
    // fd 0, which it could not open again.
    bool reads_without_blocking() const { return kind_ != Kind::Stdio || stdio_in_owned_; }
    int write_fd() const { return kind_ == Kind::Stdio ? stdio_out_ : fd_; }

    void discard_tx() {
        uint8_t b;
        while (tx_.pop(b)) {
        }
    }

    // The peer is gone (hang-up, end of file, reset): the line goes quiet.
    void lose_peer() {
        modem_.store(0);
        carrying_.store(false);
        discard_tx();
        machine_note_line_event();
    }

    void machine_note_line_event() { wake_program(); }

    void read_ended() {
        read_open_ = false;
        switch (kind_) {
        case Kind::Pty:
            pty_hung_ = true;
            decoder_.reset();
            lose_peer();
            break;
        case Kind::Listen:
            ::close(fd_);
            fd_ = -1;
            write_open_ = false;
            lose_peer();
            break;
        case Kind::Tty:
            write_open_ = false;
            lose_peer();
            break;
        default:
            // A half-closed peer may still take what we send; the carrier is gone.
            modem_.store(0);
            machine_note_line_event();
            break;
        }
    }

    void write_ended() {
        write_open_ = false;
        if (kind_ == Kind::Listen) {
            ::close(fd_);
            fd_ = -1;
            read_open_ = false;
            lose_peer();
            return;
        }
        lose_peer();
    }

    void poll_modem_lines() {
        int bits = 0;
        if (ioctl(fd_, TIOCMGET, &bits) != 0) return;
        uint8_t m = 0;
        if (bits & TIOCM_CTS) m |= LINE_CTS;
        if (bits & TIOCM_DSR) m |= LINE_DSR;
        if (bits & TIOCM_RI) m |= LINE_RI;
        if (bits & TIOCM_CD) m |= LINE_DCD;
        if (modem_.exchange(m) != m) wake_program();
    }

    void check_pty_peer() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 0) < 0) return;
        if (p.revents & POLLHUP) return;
        pty_hung_ = false;
        read_open_ = write_open_ = true;
        carrying_.store(true);
        modem_.store(CONNECTED);
        wake_program();
    }

    void accept_peer() {
        int c = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) return;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = c;
        read_open_ = write_open_ = true;
        carrying_.store(true);
        modem_.store(CONNECTED);
        wake_program();
    }

    void reap_child() {
        if (child_ <= 0) return;
        if (waitpid(child_, nullptr, WNOHANG) == child_) child_ = -1;
    }

    void end_child() {
        if (child_ <= 0) return;
        // The command has seen end of file; give it a moment, then ask, then insist.
        for (int i = 0; i < 20 && child_ > 0; ++i) {
            reap_child();
            if (child_ > 0) usleep(10000);
        }
        if (child_ > 0) kill(-child_, SIGTERM);
        for (int i = 0; i < 100 && child_ > 0; ++i) {
            reap_child();
            if (child_ > 0) usleep(10000);
        }
        if (child_ > 0) {
            kill(-child_, SIGKILL);
            waitpid(child_, nullptr, 0);
            child_ = -1;
        }
    }

    void take_input(const uint8_t* in, ssize_t n) {
        if (!marks_) {
            rx_.push_many(in, static_cast<size_t>(n));   // the whole read at once: one move of the shared index
            return;
        }
        bool parity = parity_on_.load(std::memory_order_relaxed);
        for (ssize_t i = 0; i < n; ++i) {
            uint8_t bytes[2], errors[2];
            int k = decoder_.feed(in[i], parity, bytes, errors);
            for (int j = 0; j < k; ++j)
                rx_marked_.push_unpublished(static_cast<uint16_t>(bytes[j] | (errors[j] << 8)));
        }
        rx_marked_.publish();
    }

    static double now_s() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }

    // The limit for a host that keeps the thread waiting.
    size_t backed_up_limit() {
        termios t;
        if (!write_is_tty_ || tcgetattr(write_fd(), &t) != 0) return LIMIT_BACKED_UP;
        uint32_t rate = line_speed_rate(cfgetospeed(&t));
        if (rate == 0) return LIMIT_BACKED_UP;
        double quarter = static_cast<double>(rate) / 10 / 4;
        if (quarter < LIMIT_LEAST) return LIMIT_LEAST;
        return quarter > LIMIT_START ? LIMIT_START : static_cast<size_t>(quarter);
    }

    // Ends a window of the look at the host's pace once it is long enough.
    void look_at_pace(double now) {
        double span = now - window_start_;
        if (span < PACE_WINDOW_S) return;
        size_t limit = tx_limit_.load(std::memory_order_relaxed);
        backed_up_ = window_waited_ > span / 2;
        if (backed_up_)
            limit = backed_up_limit();
        else if (window_bytes_ >= limit)
            limit = limit * 2 < QUEUE ? limit * 2 : QUEUE;
        tx_limit_.store(limit, std::memory_order_relaxed);
        window_start_ = now;
        window_waited_ = 0;
        window_bytes_ = 0;
    }

    // A tty's driver holds bytes of its own: how many more it may get now.
    size_t tty_allowance() {
        if (!write_is_tty_ || !backed_up_) return QUEUE;
        size_t limit = tx_limit_.load(std::memory_order_relaxed);
        int held = 0;
        if (ioctl(write_fd(), TIOCOUTQ, &held) != 0 || held < 0) return QUEUE;
        return static_cast<size_t>(held) >= limit ? 0 : limit - static_cast<size_t>(held);
    }

    void run() {
        uint8_t buffer[4096];
        uint8_t outgoing[WRITE_CHUNK];
        write_is_tty_ = write_fd() >= 0 && isatty(write_fd());
        window_start_ = now_s();
        while (running_.load()) {
            pollfd fds[4];
            int n = 0;
            fds[n++] = pollfd{wake_fd_, POLLIN, 0};
            int i_listen = -1, i_read = -1, i_write = -1;
            sleeping_.store(true);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            size_t room = rx_room();
            rx_blocked_.store(room < sizeof buffer, std::memory_order_relaxed);
            if (kind_ == Kind::Listen && fd_ < 0 && listen_fd_ >= 0) {
                i_listen = n;
                fds[n++] = pollfd{listen_fd_, POLLIN, 0};
            }
            if (read_open_ && !pty_hung_ && room >= sizeof buffer) {
                i_read = n;
                fds[n++] = pollfd{read_fd(), POLLIN, 0};
            }
            bool to_write = write_open_ && !pty_hung_ && tx_.used() > 0;
            size_t allowance = to_write ? tty_allowance() : 0;
            if (to_write && allowance > 0) {
                i_write = n;
                fds[n++] = pollfd{write_fd(), POLLOUT, 0};
            }
            int timeout = -1;
            if (kind_ == Kind::Tty && has_modem_lines_ && watch_.load()) timeout = 10;
            if (pty_hung_) timeout = 50;
            if (child_ > 0 && !read_open_) timeout = 100;
            // Waiting to write, the thread looks at the host's pace now and then.
            if (to_write) timeout = allowance > 0 ? (timeout < 0 || timeout > 100 ? 100 : timeout) : 5;
            double before = to_write ? now_s() : 0;
            int r = poll(fds, static_cast<nfds_t>(n), timeout);
            sleeping_.store(false);
            if (to_write) {
                double after = now_s();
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
            if (r < 0) continue;
            if (kind_ == Kind::Tty && has_modem_lines_ && watch_.load() && read_open_) poll_modem_lines();
            if (pty_hung_) {
                check_pty_peer();
                continue;
            }
            if (i_listen >= 0 && (fds[i_listen].revents & POLLIN)) accept_peer();
            if (i_read >= 0 && fds[i_read].revents) {
                // A full read leaves more waiting, as a rule: the thread reads
                // on while there is room rather than sleep in poll between.
                bool on = reads_without_blocking();
                for (int reads = 0; reads < READS_IN_A_ROW; ++reads) {
                    ssize_t got = read(read_fd(), buffer, sizeof buffer);
                    if (got > 0) {
                        take_input(buffer, got);
                        wake_program();
                        if (on && static_cast<size_t>(got) == sizeof buffer && rx_room() >= sizeof buffer) continue;
                    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                        read_ended();
                    }
                    break;
                }
            }
            if (i_write >= 0 && fds[i_write].revents && write_open_) {
                size_t chunk = kind_ == Kind::Stdio ? stdio_chunk_ : sizeof outgoing;
                if (chunk > allowance) chunk = allowance;
                size_t k = tx_.peek(outgoing, chunk);
                ssize_t put = kind_ == Kind::Tcp || kind_ == Kind::Listen || kind_ == Kind::Exec
                                  ? ::send(write_fd(), outgoing, k, MSG_NOSIGNAL)
                                  : write(write_fd(), outgoing, k);
                if (put > 0) {
                    tx_.drop(static_cast<size_t>(put));
                    window_bytes_ += static_cast<size_t>(put);
                    wake_program();
                } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
                    write_ended();
                }
            }
            if (!carrying_.load()) discard_tx();
            if (child_ > 0 && !read_open_) reap_child();
        }
    }
};

// ---- the kinds of line ----

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::unique_ptr<HostLine> open_tty(const std::string& path, bool paced, std::string& error) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + errno_text(errno);
        return nullptr;
    }
    auto line = std::make_unique<HostLine>(Kind::Tty, paced);
    line->fd_ = fd;
    line->path_ = path;
    if (!isatty(fd) || tcgetattr(fd, &line->saved_) != 0) {
        error = path + " is not a terminal";
        ::close(fd);
        line->fd_ = -1;
        return nullptr;
    }
    int bits = 0;
    line->has_modem_lines_ = ioctl(fd, TIOCMGET, &bits) == 0;
    line->set_params(12, UART_LCR_WLEN8);
    line->read_open_ = line->write_open_ = true;
    line->carrying_.store(true);
    if (line->has_modem_lines_) {
        uint8_t m = 0;
        if (bits & TIOCM_CTS) m |= LINE_CTS;
        if (bits & TIOCM_DSR) m |= LINE_DSR;
        if (bits & TIOCM_RI) m |= LINE_RI;
        if (bits & TIOCM_CD) m |= LINE_DCD;
        line->modem_.store(m);
    } else {
        // A tty without modem lines (a pty slave): the peer is there while the line is.
        line->modem_.store(CONNECTED);
    }
    return line;
}

std::unique_ptr<HostLine> open_pty(const std::string& link, bool paced, std::string& error) {
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
        error = "cannot create a pty: " + errno_text(errno);
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    char name[256];
    if (ptsname_r(fd, name, sizeof name) != 0) {
        error = "cannot create a pty: " + errno_text(errno);
        ::close(fd);
        return nullptr;
    }
    auto line = std::make_unique<HostLine>(Kind::Pty, paced);
    line->fd_ = fd;
    line->path_ = name;
    // Opening and closing the slave once makes the master report a hang-up
    // until a peer opens it, so the carrier follows the peer from the start.
    int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        error = std::string("cannot open ") + name + ": " + errno_text(errno);
        return nullptr;
    }
    tcgetattr(slave, &line->pty_base_);
    termios raw = line_termios(line->pty_base_, 12, UART_LCR_WLEN8, false);
    tcsetattr(slave, TCSANOW, &raw);
    ::close(slave);
    set_nonblock(fd);
    line->pty_hung_ = true;
    if (!link.empty()) {
        struct stat st;
        if (lstat(link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                error = link + " exists and is not a symbolic link";
                return nullptr;
            }
            unlink(link.c_str());
        }
        if (symlink(name, link.c_str()) != 0) {
            error = "cannot link " + link + ": " + errno_text(errno);
            return nullptr;
        }
        line->link_ = link;
    }
    return line;
}

// Splits HOST:PORT at the last colon; [v6] brackets are taken off.
bool split_host_port(const std::string& s, std::string& host, std::string& port) {
    size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return false;
    return true;
}

// The stream addresses HOST:PORT names; null with the reason in `error`.
addrinfo* find_addresses(const std::string& host, const std::string& port, int flags, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    int g = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (g != 0) {
        error = "cannot find " + host + ": " + gai_strerror(g);
        return nullptr;
    }
    return found;
}

std::unique_ptr<HostLine> open_tcp(const std::string& where, bool paced, std::string& error) {
    std::string host, port;
    if (!split_host_port(where, host, port) || host.empty()) {
        error = "expected tcp:HOST:PORT";
        return nullptr;
    }
    addrinfo* found = find_addresses(host, port, 0, error);
    if (!found) return nullptr;
    int fd = -1;
    int last = ECONNREFUSED;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = errno;
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            int e = errno;
            if (e == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                e = ETIMEDOUT;
                if (poll(&p, 1, 5000) > 0) {
                    socklen_t len = sizeof e;
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len);
                }
            }
            if (e != 0) {
                last = e;
                ::close(fd);
                fd = -1;
            }
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        error = "cannot connect to " + where + ": " + errno_text(last);
        return nullptr;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto line = std::make_unique<HostLine>(Kind::Tcp, paced);
    line->fd_ = fd;
    line->path_ = where;
    line->read_open_ = line->write_open_ = true;
    line->carrying_.store(true);
    line->modem_.store(CONNECTED);
    return line;
}

std::unique_ptr<HostLine> open_listen(const std::string& where, bool paced, std::string& error) {
    std::string host = "127.0.0.1", port = where;
    if (where.find(':') != std::string::npos && !split_host_port(where, host, port)) {
        error = "expected listen:[ADDR:]PORT";
        return nullptr;
    }
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
        error = "expected listen:[ADDR:]PORT";
        return nullptr;
    }
    if (host.empty()) host = "127.0.0.1";
    addrinfo* found = find_addresses(host, port, AI_PASSIVE | AI_NUMERICSERV, error);
    if (!found) return nullptr;
    int fd = -1;
    int last = EADDRNOTAVAIL;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = errno;
            continue;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 1) != 0) {
            last = errno;
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        error = "cannot listen on " + host + ":" + port + ": " + errno_text(last);
        return nullptr;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    char text[INET6_ADDRSTRLEN] = "?";
    unsigned bound = 0;
    if (addr.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        bound = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        auto* in = reinterpret_cast<sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        bound = ntohs(in->sin6_port);
    }
    auto line = std::make_unique<HostLine>(Kind::Listen, paced);
    line->listen_fd_ = fd;
    line->path_ = addr.ss_family == AF_INET6 ? "[" + std::string(text) + "]:" + std::to_string(bound)
                                             : std::string(text) + ":" + std::to_string(bound);
    return line;
}

std::unique_ptr<HostLine> open_exec(const std::string& command, bool paced, std::string& error) {
    if (command.empty()) {
        error = "expected exec:COMMAND";
        return nullptr;
    }
    const char* named = std::getenv("MAILTERM_EXEC_STDERR");
    std::string err_path = named && *named ? named : "/dev/null";
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (err_fd < 0) {
        error = "cannot open " + err_path + ": " + errno_text(errno);
        return nullptr;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        error = "cannot make a socket pair: " + errno_text(errno);
        ::close(err_fd);
        return nullptr;
    }
    pid_t pid = fork();
    if (pid < 0) {
        error = "cannot start /bin/sh: " + errno_text(errno);
        ::close(sv[0]);
        ::close(sv[1]);
        ::close(err_fd);
        return nullptr;
    }
    if (pid == 0) {
        setpgid(0, 0);
        struct sigaction sa{};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaction(sig, &sa, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(sv[1], 0);
        dup2(sv[1], 1);
        dup2(err_fd, 2);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
    ::close(sv[1]);
    ::close(err_fd);
    set_nonblock(sv[0]);
    auto line = std::make_unique<HostLine>(Kind::Exec, paced);
    line->fd_ = sv[0];
    line->child_ = pid;
    line->read_open_ = line->write_open_ = true;
    line->carrying_.store(true);
    line->modem_.store(CONNECTED);
    return line;
}

// A descriptor of our own for the tty or fifo behind fd, or -1 (anything else).
int open_again_nonblocking(int fd, int access) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) return -1;
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    return open(path.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

std::unique_ptr<HostLine> open_stdio(bool paced) {
    auto line = std::make_unique<HostLine>(Kind::Stdio, paced);
    if (isatty(0) && tcgetattr(0, &line->saved_) == 0) {
        termios raw = line->saved_;
        cfmakeraw(&raw);
        tcsetattr(0, TCSANOW, &raw);
        line->stdio_raw_ = true;
    }
    // The process's fds 0 and 1 stay as its parent left them (blocking, shared
    // with whoever else holds them); a tty or fifo opened again is ours to make
    // non-blocking, so the thread writes as much as the peer takes at once and
    // reads on while the peer has more. A regular file is not opened again:
    // the copy would start at offset 0.
    int in = open_again_nonblocking(0, O_RDONLY);
    if (in >= 0) {
        line->stdio_in_ = in;
        line->stdio_in_owned_ = true;
    }
    int out = open_again_nonblocking(1, O_WRONLY);
    struct stat st;
    if (out >= 0) {
        line->stdio_out_ = out;
        line->stdio_out_owned_ = true;
        line->stdio_chunk_ = WRITE_CHUNK;
    } else if (fstat(1, &st) == 0 && S_ISREG(st.st_mode)) {
        line->stdio_chunk_ = WRITE_CHUNK;   // a file takes every write at once
    }
    line->read_open_ = line->write_open_ = true;
    line->carrying_.store(true);
    line->modem_.store(CONNECTED);
    return line;
}

}  // namespace

void serial_line_set_wakeup(void (*wakeup)()) { wakeup_fn.store(wakeup); }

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
