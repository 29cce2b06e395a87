#pragma once
// The host line's core: the queues the program thread uses and the I/O
// thread that moves bytes between them and the host descriptor
// (serial_line.cpp). The thread knows no kinds of line: each kind is a class
// of its own (serial_line_tty.cpp, _pty, _tcp with listen, _exec, _stdio)
// that owns its descriptor, its settings, its close and what the end of its
// input or output means, through the hooks below.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "pc/host/line_termios.h"
#include "pc/host/mark_decoder.h"
#include "pc/host/serial_line_open.h"
#include "pc/host/spsc_queue.h"
#include "pc/host/unpaced_peer.h"

namespace serial_line_detail {

// Tells the program thread that something arrived (serial_line_set_wakeup),
// or received bytes it needs within `ns` (serial_line_set_wakeup_within).
void wake_program();
void wake_program_within(uint64_t ns);

// The threads' clock in nanoseconds and their waits: the host's monotonic
// clock and poll(), or under test time (serial_line_use_test_time) a clock
// that only the test moves, which wakes the waits when it moves. `writing`:
// the thread waits with bytes its host has not taken yet.
uint64_t line_now_ns();
int line_poll(pollfd* fds, nfds_t n, int timeout_ms, int wake_fd, bool writing);


inline constexpr size_t QUEUE = 1u << 16;
// What the program may leave in the host-side queue. It starts small and
// doubles while the host takes it as fast as it comes; a host that keeps the
// thread waiting to write (a slow peer, a paced cable, a tty at its rate)
// brings it down to a quarter second at the pace the host took bytes over
// about the last second, no less than a quarter second at a tty's rate (or
// LIMIT_BACKED_UP) and no more than the queue. The program counts its
// time-outs from its own last byte, so a long backlog hidden here would eat
// them up on a slow line (64 KiB at 19200 bit/s is 34 s); a fast host that
// is only slower than the program (a pty's reader) keeps a backlog it drains
// in that quarter second, and the program is not woken for every kilobyte.
// The most the thread writes at once: a pty's reader gets at most 4 KiB a
// read, but a writer pays its system call per piece.
inline constexpr size_t WRITE_CHUNK = 16384;
inline constexpr size_t LIMIT_START = 4096;
// Reads (and writes) one after another before the thread looks at its other
// work again.
inline constexpr int READS_IN_A_ROW = 16;
inline constexpr int WRITES_IN_A_ROW = 16;
// The most one read takes: a pty gives at most 4 KiB at once, a pipe or a
// socket as much as it holds. The thread reads only while the queue has room
// for READ_LEAST.
inline constexpr size_t READ_CHUNK = 16384;
inline constexpr size_t READ_LEAST = 4096;
// A fast line's reads one after another wake a sleeping program once the
// queue holds this much or the reads stop, not after each read: a pty gives
// 4 KiB a read, and a program faster than its peer would otherwise sleep
// and be woken again for every one of them.
inline constexpr size_t WAKE_BATCH = 14 * 1024;
inline constexpr size_t LIMIT_BACKED_UP = 1024;   // a host of unknown rate
inline constexpr size_t LIMIT_LEAST = 256;
inline constexpr uint64_t PACE_WINDOW_NS = 100'000'000;
// The host's pace is what it took in the last PACE_WINDOWS windows, over
// their time but never less than PACE_SPAN_NS: a host that takes a burst at
// once and then nothing for seconds (a paced cable's reader) is not taken
// for a fast one.
inline constexpr int PACE_WINDOWS = 10;
inline constexpr uint64_t PACE_SPAN_NS = 1'000'000'000;
inline constexpr uint8_t CONNECTED = MODEM_CTS | MODEM_DSR | MODEM_DCD;

// The host's pace as the thread sees it: what the host took in the last
// windows of its look, over their time but never less than PACE_SPAN_NS.
class HostPace {
public:
    void window_ended(size_t took, uint64_t span_ns) {
        took_[at_] = took;
        span_[at_] = span_ns;
        at_ = (at_ + 1) % PACE_WINDOWS;
    }
    // A quarter second at that pace, no less than `floor()` (a quarter second
    // at a tty's own rate, at most LIMIT_START, so asked for only below it)
    // and no more than the queue.
    template <class Floor>
    size_t backed_up_limit(Floor floor) const {
        size_t took = 0;
        uint64_t span = 0;
        for (int i = 0; i < PACE_WINDOWS; ++i) took += took_[i], span += span_[i];
        if (span < PACE_SPAN_NS) span = PACE_SPAN_NS;
        double quarter = static_cast<double>(took) * 1e9 / static_cast<double>(span) / 4;
        if (quarter >= static_cast<double>(QUEUE)) return QUEUE;
        size_t limit = static_cast<size_t>(quarter);
        if (limit >= LIMIT_START) return limit;
        size_t least = floor();
        return limit > least ? limit : least;
    }

private:
    size_t took_[PACE_WINDOWS] = {};
    uint64_t span_[PACE_WINDOWS] = {};
    int at_ = 0;
};

inline std::string errno_text(int e) { return std::strerror(e); }

inline void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

class HostLine : public SerialLine {
public:
    // `marks`: the host marks errors and breaks in its input (a real tty).
    HostLine(bool paced, bool marks)
        : paced_(paced), marks_(marks), rx_(marks_ ? 2 : QUEUE), rx_marked_(marks_ ? QUEUE : 2), tx_(QUEUE) {
        wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    // The thread calls the kind's hooks until it stops, so every kind's own
    // destructor calls close(); here it only finds the line closed.
    ~HostLine() override { close(); }

    // ---- program thread ----
    size_t can_receive() override {
        size_t n = held();
        return paced_ ? n : peer_.allowance(n);
    }
    size_t receive(uint8_t* bytes, uint8_t* errors, size_t n) override {
        size_t k = pop(bytes, errors, n);
        if (!paced_) peer_.took(k);
        if (k) release_reader();
        return k;
    }
    // The peer's allowance needs no count of what is held: the queue gives
    // at most what it has. The common takes, a plain line's FIFO in one piece
    // of the queue and one that finds nothing to take, call nothing; every
    // other is take_apart's.
    size_t take(uint8_t* bytes, uint8_t* errors, size_t n) override {
        if (!(paced_ | marks_ | (errors != nullptr) | rx_blocked_.load(std::memory_order_relaxed))) [[likely]] {
            size_t want = peer_.allowance(n);
            auto got = rx_.pop_fifo(bytes, want);
            if (got == SpscQueue<uint8_t>::FIFO_TAKEN) [[likely]] {
                peer_.took(want);
                return want;
            }
            if (got == SpscQueue<uint8_t>::FIFO_NOTHING) return 0;
        }
        return take_apart(bytes, errors, n);
    }
    [[gnu::noinline]] size_t take_apart(uint8_t* bytes, uint8_t* errors, size_t n) {
        if (paced_) return receive(bytes, errors, n);
        size_t k = pop(bytes, errors, peer_.allowance(n));
        peer_.took(k);
        if (k) release_reader();
        return k;
    }
    // A tty's bytes come with their marks, every other line's plain: the
    // plain path, a FIFO's worth at a time, keeps to registers.
    size_t pop(uint8_t* bytes, uint8_t* errors, size_t n) {
        if (marks_) return pop_marked(bytes, errors, n);
        size_t k = rx_.pop_many(bytes, n);
        if (errors) std::memset(errors, 0, k);
        return k;
    }
    [[gnu::noinline]] size_t pop_marked(uint8_t* bytes, uint8_t* errors, size_t n) {
        uint16_t cells[64];
        if (n > 64) n = 64;
        size_t k = rx_marked_.pop_many(cells, n);
        for (size_t i = 0; i < k; ++i) {
            bytes[i] = static_cast<uint8_t>(cells[i]);
            errors[i] = static_cast<uint8_t>(cells[i] >> 8);
        }
        return k;
    }
    bool marks_errors() const override { return marks_; }
    size_t held() const override { return marks_ ? rx_marked_.used() : rx_.used(); }
    void wake_when(size_t bytes, uint64_t quiet_ns) override {
        wake_bytes_.store(bytes, std::memory_order_relaxed);
        quiet_ns_.store(quiet_ns, std::memory_order_relaxed);
    }
    void next_run() override { peer_.next_run(tx_room() == 0); }
    size_t rx_room() const { return marks_ ? rx_marked_.room() : rx_.room(); }
    // What the thread may read now: a byte held by the mark decoder may come
    // out beside the next one, so a marking line keeps two cells spare.
    size_t read_size() const {
        size_t room = rx_room();
        room = room > 2 ? room - 2 : 0;
        return room < READ_CHUNK ? room : READ_CHUNK;
    }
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
    void transmit(const uint8_t* bytes, size_t n) override {
        peer_.sent(bytes, n);
        // No peer: the bytes go out onto a dead line.
        if (!carrying_.load(std::memory_order_relaxed) || n == 0) return;
        tx_.push_many(bytes, n);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (tx_asleep_.exchange(false)) poke_fd();
    }
    void tx_drop() override {
        tx_drop_until_.store(tx_.pushed(), std::memory_order_release);
        poke_fd();
    }
    bool set_params(const LineParams& settings) override {
        parity_on_.store(settings.parity != LineParity::none, std::memory_order_relaxed);
        bool took = fd_ < 0 || apply_settings(settings);
        bool brk = settings.brk;
        if (brk != break_on_ && fd_ >= 0) send_break(brk);
        break_on_ = brk;
        return took;
    }
    void set_modem(bool dtr, bool rts) override {
        peer_.modem(dtr, rts);
        if (fd_ >= 0) drive_modem_lines(dtr, rts);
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
        // What the program sent is on its way out: let the thread write it
        // (a peer that is still there gets the last bytes of a session).
        for (int i = 0; i < 2000 && thread_.joinable() && carrying_.load() && tx_.used() > 0; ++i) {
            poke_fd();
            usleep(1000);
        }
        stop_thread();
        close_host();
        if (fd_ >= 0) ::close(fd_);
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

protected:
    // ---- what each kind of line does its own way ----
    // The rate and framing put into the host's settings; false when the host
    // refused them. Without settings of its own a line takes everything.
    virtual bool apply_settings(const LineParams&) { return true; }
    // The line held at space (LCR's break bit) or let go.
    virtual void send_break(bool) {}
    // DTR and RTS onto the host's modem lines.
    virtual void drive_modem_lines(bool, bool) {}
    // The host given back as it was found, before the line's descriptor
    // (fd_, when open) is closed.
    virtual void close_host() {}
    // The host's input ended (end of file, a hang-up, an error): by default a
    // half-closed peer may still take what we send, but the carrier is gone.
    virtual void input_ended() {
        modem_.store(0);
        wake_program();
    }
    // The host takes no more output: the peer is gone.
    virtual void output_ended() { lose_peer(); }
    // What the kind adds to the thread's wait: a descriptor to watch for
    // input besides the line's own (a listening socket), and the longest the
    // wait may last when the kind must look at its host now and then (ms).
    virtual int watch_fd() const { return -1; }
    virtual int look_every_ms() const { return -1; }
    // After every wait: `watched` when the descriptor of watch_fd() is ready.
    virtual void look(bool /*watched*/) {}
    // The descriptors the thread reads and writes, and whether they are
    // non-blocking (every one but the process's own fds 0 and 1).
    virtual int read_fd() const { return fd_; }
    virtual int write_fd() const { return fd_; }
    virtual bool reads_without_blocking() const { return true; }
    virtual bool writes_without_blocking() const { return true; }
    // The most one write hands the host.
    virtual size_t write_chunk() const { return WRITE_CHUNK; }
    virtual ssize_t put(const uint8_t* bytes, size_t n) { return write(write_fd(), bytes, n); }

    // ---- for the kinds ----
    // A peer is there on a line without modem lines: both ways open, the
    // carrier and the lines a connected cable shows.
    void peer_connected() {
        read_open_ = write_open_ = true;
        carrying_.store(true);
        modem_.store(CONNECTED);
    }
    // The peer is gone (hang-up, end of file, reset): the line goes quiet.
    void lose_peer() {
        modem_.store(0);
        carrying_.store(false);
        discard_tx();
        wake_program();
    }
    // Whether the program has asked for modem-status interrupts.
    bool watching_modem() const { return watch_.load(); }
    bool break_on() const { return break_on_; }

    bool paced_;
    std::string path_;
    int fd_ = -1;            // the connection (tty, pty master, socket), closed by close()
    bool read_open_ = false;
    bool write_open_ = false;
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
    // The thread sleeps with none of the program's bytes to write, so bytes
    // that come wake it. While bytes wait for the host it looks at the host
    // again by itself (its room, or a tty's next look), and more of them
    // change nothing before then: a stream into a pty that is full most of
    // the time costs no wake-up of the thread per block.
    std::atomic<bool> tx_asleep_{false};
    std::atomic<bool> rx_blocked_{false};
    std::atomic<bool> watch_{false};
    UnpacedPeer peer_;   // program thread only
    // When received bytes are worth waking the program for (wake_when).
    std::atomic<size_t> wake_bytes_{1};
    std::atomic<uint64_t> quiet_ns_{0};
    uint64_t last_read_ns_ = 0;   // thread only
    bool quiet_due_ = false;      // thread only: bytes came that did not wake the program
    uint64_t nap_until_ = 0;      // thread only: the read waits until then for more to gather
    // Thread only: the batch being read (since the last wake-up of the
    // program, or its first byte), and whether the line brought the last one
    // at about its rate.
    size_t batch_bytes_ = 0;
    uint64_t batch_start_ns_ = 0;
    bool batch_from_wake_ = false;
    bool slow_ = false;
    std::atomic<bool> parity_on_{false};
    bool break_on_ = false;
    bool closed_ = false;
    int wake_fd_ = -1;
    MarkDecoder decoder_;

    std::atomic<size_t> tx_limit_{LIMIT_START};
    // What the program asked to drop (tx_drop), as a count of bytes pushed,
    // and how far the thread has dropped.
    std::atomic<size_t> tx_drop_until_{0};
    size_t tx_dropped_until_ = 0;
    // The thread's look at the host's pace (see LIMIT_START).
    bool write_is_tty_ = false;   // its driver's queue counts too (TIOCOUTQ)
    bool backed_up_ = false;      // the last window found the host slower than the program
    uint64_t window_start_ = 0;    // ns
    uint64_t window_waited_ = 0;
    size_t window_bytes_ = 0;
    HostPace pace_;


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

    void discard_tx() {
        uint8_t b;
        while (tx_.pop(b)) {
        }
    }

    // The program dropped what it had sent (tx_drop): the bytes pushed up to
    // then go, and so does what a tty's driver holds (for a pty, what its
    // other end has not read yet). True when there was such a request.
    bool drop_tx_asked() {
        size_t until = tx_drop_until_.load(std::memory_order_acquire);
        if (until == tx_dropped_until_) return false;
        tx_dropped_until_ = until;
        size_t taken = tx_.taken();
        if (until - taken <= tx_.used()) tx_.drop(until - taken);
        if (write_is_tty_) tcflush(write_fd(), TCOFLUSH);
        return true;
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

    // The least limit for a host that keeps the thread waiting: a quarter
    // second at a tty's own rate.
    size_t backed_up_floor() {
        termios t;
        if (!write_is_tty_ || tcgetattr(write_fd(), &t) != 0) return LIMIT_BACKED_UP;
        uint32_t rate = line_speed_rate(cfgetospeed(&t));
        if (rate == 0) return LIMIT_BACKED_UP;
        double quarter = static_cast<double>(rate) / 10 / 4;
        if (quarter < LIMIT_LEAST) return LIMIT_LEAST;
        return quarter > LIMIT_START ? LIMIT_START : static_cast<size_t>(quarter);
    }

    // Ends a window of the look at the host's pace once it is long enough.
    // A host that took twice the limit ends the window early, so a fast one
    // is known as such within a fraction of the window's time.
    void look_at_pace(uint64_t now) {
        uint64_t span = now - window_start_;
        size_t limit = tx_limit_.load(std::memory_order_relaxed);
        if (span < PACE_WINDOW_NS && window_bytes_ < 2 * limit) return;
        pace_.window_ended(window_bytes_, span);
        backed_up_ = window_waited_ > span / 2;
        if (backed_up_)
            limit = pace_.backed_up_limit([this] { return backed_up_floor(); });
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

    void run();
};


// A line on a socket (tcp, listen, exec): a write to a peer that has gone
// gives EPIPE, never SIGPIPE.
class SocketLine : public HostLine {
public:
    explicit SocketLine(bool paced) : HostLine(paced, false) {}

protected:
    ssize_t put(const uint8_t* bytes, size_t n) override { return ::send(write_fd(), bytes, n, MSG_NOSIGNAL); }
};

// The kinds of line; each leaves the line ready for start(), or null with
// the reason in `error`.
std::unique_ptr<HostLine> open_tty(const std::string& path, bool paced, std::string& error);
std::unique_ptr<HostLine> open_pty(const std::string& link, bool paced, std::string& error);
std::unique_ptr<HostLine> open_tcp(const std::string& where, bool paced, std::string& error);
std::unique_ptr<HostLine> open_listen(const std::string& where, bool paced, std::string& error);
std::unique_ptr<HostLine> open_exec(const std::string& command, bool paced, std::string& error);
std::unique_ptr<HostLine> open_stdio(bool paced);

}  // namespace serial_line_detail
