// Throughput of the serial driver over a host pty, against cat through the
// same kind of pty, and a paced 115200 bps run against its line-rate limit.
//
//   bench_serial [MiB unpaced, default 64] [bytes paced, default 115200]
//                [MiB over an in-memory line, default 4 x the unpaced MiB]
//
// A count of 0 leaves that run out.
//
// A peer thread writes a known byte sequence into the pty's far end; the
// driver reads it with read_block_timed and checks every byte.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pc/host/serial_line_open.h"
#include "pc/host/unpaced_peer.h"
#include "pc/machine.h"
#include "serial/isr.h"
#include "serial/pc8250.h"

namespace {

using Clock = std::chrono::steady_clock;

// The byte at position i of the test stream: every value, no short period.
inline uint8_t pattern(uint64_t i) { return static_cast<uint8_t>((i * 167u) ^ (i >> 11)); }

void make_raw(int fd) {
    termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
}

bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Writes `total` bytes of the pattern into fd, in 64 KiB pieces.
void feed(int fd, uint64_t total) {
    std::vector<uint8_t> chunk(65536);
    for (uint64_t at = 0; at < total;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - at));
        for (size_t i = 0; i < n; ++i) chunk[i] = pattern(at + i);
        if (!write_all(fd, chunk.data(), n)) return;
        at += n;
    }
}

struct Result {
    double seconds = 0;
    uint64_t bytes = 0;
    bool ok = false;
    std::string note;
    double rate() const { return seconds > 0 ? static_cast<double>(bytes) / seconds : 0; }
};

// cat reads the pty master and writes to a pipe that this process counts and checks.
Result run_cat(uint64_t total) {
    Result r;
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        r.note = "openpty failed";
        return r;
    }
    make_raw(slave);
    make_raw(master);
    int out[2];
    if (pipe(out) != 0) {
        r.note = "pipe failed";
        return r;
    }
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(master, 0);
        dup2(out[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        close(master);
        close(slave);
        close(out[0]);
        close(out[1]);
        execlp("cat", "cat", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(master);
    close(out[1]);
    std::thread writer([&] { feed(slave, total); });
    std::vector<uint8_t> buffer(65536);
    uint64_t got = 0;
    bool same = true;
    while (got < total) {
        ssize_t n = read(out[0], buffer.data(), buffer.size());
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) same = same && buffer[static_cast<size_t>(i)] == pattern(got + static_cast<uint64_t>(i));
        got += static_cast<uint64_t>(n);
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    close(slave);
    close(out[0]);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    r.bytes = got;
    r.ok = same && got == total;
    if (!r.ok) r.note = same ? "short" : "corrupted";
    return r;
}

// The driver's port on COM1 at 115200 8N1, DTR and RTS up, no flow control;
// null and the reason in `note` when it cannot open.
std::unique_ptr<PC8250> open_com1(std::string& note) {
    static UartState state;
    std::memset(&state, 0, sizeof state);
    auto port = std::make_unique<PC8250>(&state, -1);
    port->open(0, 115200, 'N', 8, 1, 1, 1, 0, 0, 0);
    if (port->status == 0) return port;
    note = std::string("open: ") + port->error_text(port->status);
    return nullptr;
}

// The driver on COM1 with the given line; a peer thread writes into the link.
Result run_driver(uint64_t total, bool paced) {
    Result r;
    char dir[] = "/tmp/bench_serial_XXXXXX";
    if (!mkdtemp(dir)) {
        r.note = "mkdtemp failed";
        return r;
    }
    std::string link = std::string(dir) + "/com1";
    std::string value = "pty:" + link + (paced ? ",paced" : "");

    machine_reset_for_test();
    isr_init();
    std::string error;
    std::unique_ptr<SerialLine> line = serial_line_open(value, error);
    if (!line) {
        r.note = "line: " + error;
        rmdir(dir);
        return r;
    }
    machine_attach_line(0, std::move(line));

    auto port = open_com1(r.note);
    if (!port) {
        machine_attach_line(0, nullptr);
        unlink(link.c_str());
        rmdir(dir);
        return r;
    }

    int peer = open(link.c_str(), O_RDWR | O_NOCTTY);
    if (peer < 0) {
        r.note = "cannot open " + link;
    } else {
        make_raw(peer);
        auto start = Clock::now();
        std::thread writer([&] { feed(peer, total); });
        std::vector<uint8_t> buffer(1025);
        uint64_t got = 0;
        bool same = true;
        while (got < total) {
            uint16_t want = static_cast<uint16_t>(std::min<uint64_t>(1024, total - got));
            int16_t rc = port->read_block_timed(buffer.data(), want, 5000);
            for (uint16_t i = 0; i < port->count; ++i) same = same && buffer[i] == pattern(got + i);
            got += port->count;
            if (rc != 0) break;   // nothing for 5 s: the line stalled
        }
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        writer.join();
        r.bytes = got;
        bool lost = port->rx_overflow(1) == 1;
        r.ok = same && got == total && !lost;
        if (!r.ok) {
            r.note = lost ? "receive queue overflowed" : same ? "stalled" : "corrupted";
            if (port->overrun_error(1) == 1) r.note += ", UART overrun";
        }
        close(peer);
    }
    port.reset();
    machine_attach_line(0, nullptr);
    unlink(link.c_str());
    rmdir(dir);
    return r;
}

// The received stream of the in-memory line: the pattern without the two
// flow-control characters, as a ZMODEM sender puts data on the line.
inline uint8_t rx_pattern(uint64_t i) {
    uint8_t b = pattern(i);
    return b == 0x11 || b == 0x13 ? static_cast<uint8_t>(b + 1) : b;
}

// A line with no host behind it: an endless stream of the pattern comes in
// and whatever goes out is checked against it. What the driver then moves is
// the machine's own cost (UART, 8259s, interrupt service) and nothing else.
class MemoryLine : public SerialLine {
public:
    explicit MemoryLine(bool incoming) : incoming_(incoming) {}
    bool flowing = false;   // the endless stream has begun
    uint64_t given = 0;
    uint64_t taken = 0;
    bool same = true;

    size_t can_receive() override { return incoming_ && flowing ? peer_.allowance(1u << 20) : 0; }
    size_t receive(uint8_t* bytes, uint8_t* errors, size_t n) override {
        if (!incoming_ || !flowing) return 0;
        for (size_t i = 0; i < n; ++i) bytes[i] = rx_pattern(given++);
        if (errors) std::memset(errors, 0, n);
        peer_.took(n);
        return n;
    }
    bool marks_errors() const override { return false; }   // as a host line that is not a tty
    size_t held() const override { return incoming_ ? 1u << 20 : 0; }
    size_t tx_room() override { return 1u << 20; }
    void transmit(const uint8_t* bytes, size_t n) override {
        peer_.sent(bytes, n);
        for (size_t i = 0; i < n; ++i) same = same && bytes[i] == pattern(taken + i);
        taken += n;
    }
    void next_run() override { peer_.next_run(false); }
    bool set_params(const LineParams&) override { return true; }
    void set_modem(bool dtr, bool rts) override { peer_.modem(dtr, rts); }
    uint8_t modem_status() override { return MODEM_CTS | MODEM_DSR | MODEM_DCD; }
    void watch_modem(bool) override {}
    bool paced() const override { return false; }
    void close() override {}

private:
    UnpacedPeer peer_;
    bool incoming_;   // an endless stream comes in (the receiving run); a sending run gets nothing back
};

// The driver on COM1 over a MemoryLine: `total` bytes received with
// read_block_timed, or sent with write_block_timed.
Result run_memory(uint64_t total, bool send) {
    Result r;
    machine_reset_for_test();
    isr_init();
    auto owned = std::make_unique<MemoryLine>(!send);
    MemoryLine* line = owned.get();
    machine_attach_line(0, std::move(owned));
    auto port = open_com1(r.note);
    if (!port) {
        machine_attach_line(0, nullptr);
        return r;
    }
    // As the program runs its transfers: XON/XOFF on, so a receive queue
    // the reader has not emptied yet holds the endless line back; the stream
    // starts once the port is open.
    port->xon_xoff(1);
    line->flowing = true;
    std::vector<uint8_t> buffer(1025);
    uint64_t moved = 0;
    bool same = true;
    auto start = Clock::now();
    while (moved < total) {
        uint16_t want = static_cast<uint16_t>(std::min<uint64_t>(1024, total - moved));
        int16_t rc;
        if (send) {
            for (uint16_t i = 0; i < want; ++i) buffer[i] = pattern(moved + i);
            rc = port->write_block_timed(buffer.data(), want, 5000);
        } else {
            rc = port->read_block_timed(buffer.data(), want, 5000);
            for (uint16_t i = 0; i < port->count; ++i) same = same && buffer[i] == rx_pattern(moved + i);
        }
        moved += port->count;
        if (rc != 0) break;
    }
    if (send) {
        while (port->tx_count() > 0) {
        }
        same = line->same && line->taken == total;
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.bytes = moved;
    bool lost = port->rx_overflow(1) == 1;
    r.ok = same && moved == total && !lost;
    if (!r.ok) r.note = lost ? "receive queue overflowed" : same ? "stalled" : "corrupted";
    port.reset();
    machine_attach_line(0, nullptr);
    return r;
}

void row(const char* name, const Result& r, const std::string& against) {
    std::printf("| %s | %llu | %.3f | %.0f | %s | %s |\n", name, static_cast<unsigned long long>(r.bytes), r.seconds,
                r.rate(), against.c_str(), r.ok ? "ok" : ("FAILED: " + r.note).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
    uint64_t paced_bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 115200;
    uint64_t memory_mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : mib * 4;
    uint64_t total = mib << 20;

    Result cat, driver;
    if (total) {
        std::fprintf(stderr, "bench_serial: cat through a pty...\n");
        cat = run_cat(total);
        std::fprintf(stderr, "bench_serial: the driver, unpaced...\n");
        driver = run_driver(total, false);
    }
    std::fprintf(stderr, "bench_serial: the driver, paced at 115200 bit/s...\n");
    Result paced = paced_bytes ? run_driver(paced_bytes, true) : Result{};
    std::fprintf(stderr, "bench_serial: the driver over an in-memory line...\n");
    Result memory_in = run_memory(memory_mib << 20, false);
    Result memory_out = run_memory(memory_mib << 20, true);

    char text[96];
    std::printf("| run | bytes | seconds | bytes/s | against | status |\n");
    std::printf("|---|---|---|---|---|---|\n");
    if (total) {
        row("cat through a pty", cat, "");
        std::snprintf(text, sizeof text, "%.1f%% of cat", cat.rate() > 0 ? 100.0 * driver.rate() / cat.rate() : 0.0);
        row("driver, unpaced pty", driver, text);
    }
    if (paced_bytes) {
        std::snprintf(text, sizeof text, "%.1f%% of the limit, 11520 bytes/s", 100.0 * paced.rate() / 11520.0);
        row("driver, paced pty at 115200 bit/s", paced, text);
    }
    row("driver, receiving from an in-memory line", memory_in, "the machine's own cost");
    row("driver, sending to an in-memory line", memory_out, "the machine's own cost");
    return (!total || (cat.ok && driver.ok)) && (!paced_bytes || paced.ok) && memory_in.ok && memory_out.ok ? 0 : 1;
}
