// Unpaced ZMODEM throughput, CPU and memory of sz/rz and mailterm-zmodem, over
// a socket pair and over ptys (socat), with the carrier's own ceiling beside
// them: cat through the same pair. Each pair moves one file of random bytes,
// checked byte for byte; the pairs are alternated round by round, so that a
// change in the machine's load falls on all of them alike.
//
//   bench_zmodem [MiB, default 50] [rounds, default 7] [socketpair|pty|both, default both]
//
// MAILTERM_ZMODEM_TOOL names the tool to measure (default: the one built
// beside this program); MAILTERM_ZMODEM_BASELINE another build of it (an
// earlier commit's), whose pairs with lrzsz and with itself then run in the
// same rounds, as "base", so that a change is compared within one run.
//
// A run is timed from its start until the receiver has closed the whole file
// (inotify on the receiving folder); the closing exchange after that is timed
// apart. Each side runs under this program's own `measure` mode, which keeps
// the side's CPU time (user + system) and peak resident memory (from wait4).
// The harness's own costs (socat, the measuring parent, the shell that
// starts a side) are not in a side's CPU or memory; socat's copying is in
// the wall-clock time of every pair alike, cat's included.
//
// Beside them, lrzsz's own ceilings: sz into `drain`, a receiver that only
// answers and counts, and rz fed by `feed`, a sender that copies a stream
// framed before the run (both below), through the same carrier.
//
// Prints a Markdown table per carrier: per pair the median rate with the
// middle half of the runs, its ratios to sz -> rz and to cat -> cat of the same round, each
// side's median CPU per MB and peak memory, the closing time; then the goals
// checked.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <poll.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double MB = 1e6;
// How long the closing exchange is given after the file is stored.
constexpr auto CLOSING_LIMIT = std::chrono::seconds(5);

std::string tool() {
    const char* t = std::getenv("MAILTERM_ZMODEM_TOOL");
    return t ? t : std::string(MAILTERM_BIN_DIR) + "/mailterm-zmodem";
}

// Another build of the tool to compare with, or "".
std::string baseline() {
    const char* b = std::getenv("MAILTERM_ZMODEM_BASELINE");
    return b ? b : "";
}

std::string self() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "bench_zmodem";
    buf[n] = 0;
    return buf;
}

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

pid_t measured = 0;

void pass_on(int sig) {
    if (measured > 0) kill(measured, sig);
}

// measure OUT PROGRAM ARGS...: runs the program and writes its CPU seconds
// (user + system), peak resident KiB and exit status to OUT when it ends. A hang-up or
// termination is passed on to the program, so this process outlives it and
// still writes.
int measure(int argc, char** argv) {
    if (argc < 4) return 2;
    struct sigaction sa {};
    sa.sa_handler = pass_on;
    sa.sa_flags = SA_RESTART;
    pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
        execvp(argv[3], argv + 3);
        _exit(127);
    }
    measured = pid;
    for (int sig : {SIGHUP, SIGTERM, SIGINT}) sigaction(sig, &sa, nullptr);
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    std::ofstream(argv[2]) << cpu << " " << ru.ru_maxrss << " " << code << "\n";
    return code;
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    for (;;) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount()) return false;
        if (fa.gcount() == 0) return true;
        if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    }
}

// The lrzsz sides' own ceilings: a peer that costs next to nothing. `drain`
// answers sz as a receiver must (ZRINIT, ZRPOS, ZACK where asked, ZRINIT
// after ZEOF, ZFIN) and only counts the data bytes it unescapes: no CRC is
// checked and nothing is stored; at ZEOF it writes the count to "drained".
// `feed` sends rz one file from a stream framed before the run (1 KiB
// subpackets, CRC-32, as our sender frames them), so sending costs it one
// copy. What sz -> drain and feed -> rz reach is as fast as lrzsz's side
// can go through that carrier.
namespace zm {

constexpr uint8_t ZPAD = '*', ZDLE = 0x18, ZBIN = 'A', ZHEX = 'B', ZBIN32 = 'C';
constexpr uint8_t ZRQINIT = 0, ZRINIT = 1, ZACK = 3, ZFILE = 4, ZFIN = 8, ZRPOS = 9, ZDATA = 10, ZEOF = 11;
constexpr uint8_t ZCRCE = 'h', ZCRCG = 'i', ZCRCQ = 'j', ZCRCW = 'k';

uint16_t crc16(uint16_t crc, uint8_t b) {
    crc ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    return crc;
}

uint32_t crc32_table[256];
void crc32_init() {
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc32_table[n] = c;
    }
}
uint32_t crc32(uint32_t crc, uint8_t b) { return crc32_table[(crc ^ b) & 0xFF] ^ (crc >> 8); }

bool must_escape(uint8_t c) {
    uint8_t low = c & 0x7F;
    return c == ZDLE || low == 0x10 || low == 0x11 || low == 0x13 || low == 0x0D;
}
void put_escaped(std::string& out, uint8_t c) {
    if (must_escape(c)) {
        out += static_cast<char>(ZDLE);
        out += static_cast<char>(c ^ 0x40);
    } else {
        out += static_cast<char>(c);
    }
}

// p[0..3] as the header carries them (ZP0 first).
std::string hex_header(uint8_t type, const uint8_t p[4]) {
    static const char digits[] = "0123456789abcdef";
    std::string out = {static_cast<char>(ZPAD), static_cast<char>(ZPAD), static_cast<char>(ZDLE), static_cast<char>(ZHEX)};
    uint16_t crc = crc16(0, type);
    uint8_t all[7] = {type, p[0], p[1], p[2], p[3], 0, 0};
    for (int i = 0; i < 4; ++i) crc = crc16(crc, p[i]);
    all[5] = static_cast<uint8_t>(crc >> 8);
    all[6] = static_cast<uint8_t>(crc);
    for (uint8_t b : all) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    out += "\r\x8a";
    if (type != ZFIN && type != ZACK) out += '\x11';
    return out;
}

std::string bin32_header(uint8_t type, const uint8_t p[4]) {
    std::string out = {static_cast<char>(ZPAD), static_cast<char>(ZDLE), static_cast<char>(ZBIN32)};
    uint32_t crc = crc32(0xFFFFFFFFu, type);
    put_escaped(out, type);
    for (int i = 0; i < 4; ++i) {
        crc = crc32(crc, p[i]);
        put_escaped(out, p[i]);
    }
    crc = ~crc;
    for (int i = 0; i < 4; ++i) put_escaped(out, static_cast<uint8_t>(crc >> (8 * i)));
    return out;
}

void position(uint8_t p[4], uint32_t at) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(at >> (8 * i));
}

std::string subpacket(const uint8_t* data, size_t n, uint8_t end) {
    std::string out;
    out.reserve(n + n / 16 + 8);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc = crc32(crc, data[i]);
        put_escaped(out, data[i]);
    }
    out += static_cast<char>(ZDLE);
    out += static_cast<char>(end);
    crc = ~crc32(crc, end);
    for (int i = 0; i < 4; ++i) put_escaped(out, static_cast<uint8_t>(crc >> (8 * i)));
    return out;
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
bool send(const std::string& s) { return write_all(1, s.data(), s.size()); }

// Reads the input in large blocks; get() gives -1 at its end.
struct Input {
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 16);
    size_t at = 0, end = 0;
    bool fill() {
        for (;;) {
            ssize_t r = read(0, buf.data(), buf.size());
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            at = 0;
            end = static_cast<size_t>(r);
            return true;
        }
    }
    int get() {
        if (at == end && !fill()) return -1;
        return buf[at++];
    }
    // One byte of a header or CRC, unescaped.
    int get_unescaped() {
        int c = get();
        if (c != ZDLE) return c;
        c = get();
        return c < 0 ? -1 : c ^ 0x40;
    }
};

// The next header's type (its position in p): hex and binary headers both.
int next_header(Input& in, uint8_t p[4], bool& crc32_frames) {
    for (;;) {
        int c = in.get();
        if (c < 0) return -1;
        if (c != ZDLE) continue;
        c = in.get();
        if (c == ZBIN || c == ZBIN32) {
            crc32_frames = c == ZBIN32;
            int type = in.get_unescaped();
            for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(in.get_unescaped());
            for (int i = 0; i < (crc32_frames ? 4 : 2); ++i) in.get_unescaped();
            return type;
        }
        if (c == ZHEX) {
            uint8_t b[7];
            for (uint8_t& x : b) {
                int hi = in.get(), lo = in.get();
                if (hi < 0 || lo < 0) return -1;
                auto v = [](int d) { return d <= '9' ? d - '0' : d - 'a' + 10; };
                x = static_cast<uint8_t>(v(hi) << 4 | v(lo));
            }
            std::memcpy(p, b + 1, 4);
            return b[0];
        }
    }
}

// Takes one subpacket: how many data bytes, and which end it had (-1 at the input's end).
int take_subpacket(Input& in, bool crc32_frames, uint64_t& count) {
    for (;;) {
        if (in.at == in.end && !in.fill()) return -1;
        const uint8_t* from = in.buf.data() + in.at;
        const uint8_t* stop = in.buf.data() + in.end;
        const uint8_t* z = static_cast<const uint8_t*>(std::memchr(from, ZDLE, static_cast<size_t>(stop - from)));
        if (!z) {
            count += static_cast<uint64_t>(stop - from);
            in.at = in.end;
            continue;
        }
        count += static_cast<uint64_t>(z - from);
        in.at += static_cast<size_t>(z - from) + 1;
        int c = in.get();
        if (c < 0) return -1;
        if (c == ZCRCE || c == ZCRCG || c == ZCRCQ || c == ZCRCW) {
            for (int i = 0; i < (crc32_frames ? 4 : 2); ++i) in.get_unescaped();
            return c;
        }
        ++count;
    }
}

int drain(const fs::path& report) {
    uint8_t none[4] = {0, 0, 0, 0};
    uint8_t init[4] = {0, 0, 0, 0x01 | 0x02 | 0x20};   // CANFDX, CANOVIO, CANFC32; streaming
    Input in;
    if (!send(hex_header(ZRINIT, init))) return 1;
    uint64_t count = 0;
    bool c32 = false;
    uint8_t p[4];
    for (;;) {
        int type = next_header(in, p, c32);
        if (type < 0) return 1;
        if (type == ZRQINIT) {
            send(hex_header(ZRINIT, init));
        } else if (type == ZFILE) {
            uint64_t ignored = 0;
            if (take_subpacket(in, c32, ignored) < 0) return 1;
            send(hex_header(ZRPOS, none));
        } else if (type == ZDATA) {
            for (;;) {
                int end = take_subpacket(in, c32, count);
                if (end < 0) return 1;
                if (end == ZCRCQ || end == ZCRCW) {
                    uint8_t at[4];
                    position(at, static_cast<uint32_t>(count));
                    send(hex_header(ZACK, at));
                }
                if (end == ZCRCE || end == ZCRCW) break;
            }
        } else if (type == ZEOF) {
            std::ofstream(report) << count << "\n";
            send(hex_header(ZRINIT, init));
        } else if (type == ZFIN) {
            send(hex_header(ZFIN, none));
            // The sender's "OO", or its end.
            for (int o = 0; o < 2;) {
                int c = in.get();
                if (c < 0 || c != 'O') break;
                ++o;
            }
            return 0;
        }
    }
}

// The whole file framed as a sender streams it: ZDATA at 0, 1 KiB subpackets, the last ZCRCE.
void frame_file(const fs::path& payload, const fs::path& framed) {
    std::ifstream in(payload, std::ios::binary);
    std::ofstream out(framed, std::ios::binary);
    uint8_t zero[4] = {0, 0, 0, 0};
    out << bin32_header(ZDATA, zero);
    std::vector<uint8_t> block(1024);
    uintmax_t left = fs::file_size(payload);
    while (left > 0) {
        size_t n = left < block.size() ? static_cast<size_t>(left) : block.size();
        in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
        out << subpacket(block.data(), n, left == 0 ? ZCRCE : ZCRCG);
    }
}

int wait_for(Input& in, uint8_t want, uint8_t p[4]) {
    bool c32 = false;
    for (;;) {
        int type = next_header(in, p, c32);
        if (type < 0 || type == want) return type;
    }
}

int feed(const fs::path& framed, uint32_t size) {
    Input in;
    uint8_t none[4] = {0, 0, 0, 0}, p[4];
    if (!send("rz\r" + hex_header(ZRQINIT, none))) return 1;
    if (wait_for(in, ZRINIT, p) < 0) return 1;
    uint8_t binary[4] = {0, 0, 0, 1};   // ZCBIN
    std::string info = "payload.bin";
    info += '\0';
    info += std::to_string(size) + " 0 100644 0";
    info += '\0';
    if (!send(bin32_header(ZFILE, binary) +
              subpacket(reinterpret_cast<const uint8_t*>(info.data()), info.size(), ZCRCW)))
        return 1;
    if (wait_for(in, ZRPOS, p) < 0) return 1;
    {
        int fd = open(framed.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 1;
        std::vector<char> block(1 << 16);
        for (;;) {
            ssize_t r = read(fd, block.data(), block.size());
            if (r <= 0) break;
            if (!write_all(1, block.data(), static_cast<size_t>(r))) return 1;
        }
        close(fd);
    }
    uint8_t end[4];
    position(end, size);
    if (!send(bin32_header(ZEOF, end))) return 1;
    if (wait_for(in, ZRINIT, p) < 0) return 1;
    send(hex_header(ZFIN, none));
    wait_for(in, ZFIN, p);
    send("OO");
    return 0;
}

}  // namespace zm

enum class Carrier { socketpair, pty };

// One side of a run: a script socat starts, on a pty of its own or on the
// socket pair socat makes for it.
std::string side(const fs::path& dir, const std::string& name, const std::string& setup, const std::string& command,
                 Carrier carrier) {
    fs::path p = dir / (name + ".sh");
    std::ofstream(p) << "#!/bin/sh\n"
                     << setup << "exec " << quote(self()) << " measure " << quote((dir / (name + ".cpu")).string())
                     << " " << command << " 2>/dev/null\n";
    fs::permissions(p, fs::perms::owner_all);
    return "SYSTEM:" + quote(p.string()) + (carrier == Carrier::pty ? ",pty,raw,echo=0" : "");
}

struct Measured {
    double cpu = -1;
    long peak_kib = -1;
    int status = -1;
};

Measured read_measured(const fs::path& p) {
    std::ifstream in(p);
    Measured m;
    in >> m.cpu >> m.peak_kib >> m.status;
    return m;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A 95 % confidence interval of the median that assumes nothing of the
// runs' distribution: the k-th smallest and k-th largest run, for the largest
// k with P(Binomial(n, 1/2) < k) <= 2.5 %. With fewer than six runs no such k
// exists and the interval is the whole range.
std::pair<double, double> median_interval(std::vector<double> v) {
    if (v.empty()) return {0, 0};
    std::sort(v.begin(), v.end());
    size_t n = v.size(), k = 0;
    double below = 0, term = std::pow(0.5, static_cast<double>(n));   // P(X < k + 1), P(X = k)
    for (size_t j = 0; j < n / 2; ++j) {
        below += term;
        if (below > 0.025) break;
        k = j + 1;
        term = term * static_cast<double>(n - j) / static_cast<double>(j + 1);
    }
    if (k == 0) k = 1;
    return {v[k - 1], v[n - k]};
}

// The first and last quarter's boundaries, to show how far the runs spread.
std::pair<double, double> quartiles(std::vector<double> v) {
    if (v.empty()) return {0, 0};
    std::sort(v.begin(), v.end());
    size_t q = (v.size() - 1) / 4;
    return {v[q], v[v.size() - 1 - q]};
}

enum class Who { cat, lrzsz, ours, ours_emulated, drain, feed, base };

const char* who_name(Who w, bool sending) {
    switch (w) {
    case Who::cat: return "cat";
    case Who::lrzsz: return sending ? "sz" : "rz";
    case Who::ours: return "ours";
    case Who::ours_emulated: return "ours --emulated";
    case Who::drain: return "drain";
    case Who::feed: return "feed";
    case Who::base: return "base";
    }
    return "?";
}

struct Pair {
    Who sender, receiver;
    std::string name;
    std::vector<double> rates, send_cpu, receive_cpu, send_peak, receive_peak, closing;
    std::vector<double> ratios;   // to sz -> rz of the same round, for the rounds where both arrived
    std::vector<double> to_carrier;   // to cat -> cat of the same round, likewise
    Pair(Who s, Who r) : sender(s), receiver(r) {
        name = std::string(who_name(s, true)) + " -> " + who_name(r, false);
    }
};

struct Run {
    bool ok = false;
    double stored = 0;    // seconds from the start until the receiver closed the whole file
    double closing = 0;   // seconds from then until both sides had ended, at most CLOSING_LIMIT
    Measured send, receive;
};

std::string sender_command(Who w, const fs::path& payload) {
    std::string t = quote(tool());
    switch (w) {
    case Who::cat: return "cat " + quote(payload.string());
    case Who::lrzsz: return "sz -q -b " + quote(payload.string());
    case Who::ours: return t + " -q send " + quote(payload.string());
    case Who::ours_emulated: return t + " --emulated -q send " + quote(payload.string());
    case Who::base: return quote(baseline()) + " -q send " + quote(payload.string());
    case Who::feed:
        return quote(self()) + " feed " + quote((payload.parent_path() / "framed.bin").string()) + " " +
               std::to_string(fs::file_size(payload));
    case Who::drain: break;
    }
    return "";
}

std::string receiver_command(Who w) {
    std::string t = quote(tool());
    switch (w) {
    case Who::cat: return "sh -c 'cat >payload.bin'";
    case Who::lrzsz: return "rz -q -b -y";
    case Who::ours: return t + " -q receive";
    case Who::ours_emulated: return t + " --emulated -q receive";
    case Who::base: return quote(baseline()) + " -q receive";
    case Who::drain: return quote(self()) + " drain";
    case Who::feed: break;
    }
    return "";
}

Run run_pair(const Pair& p, Carrier carrier, const fs::path& run, const fs::path& payload, uintmax_t size) {
    Run r;
    fs::remove_all(run);
    fs::path folder = run / "in";
    fs::create_directories(folder);
    std::string send = side(run, "send", "", sender_command(p.sender, payload), carrier);
    // Every receiver stores into the folder it runs in.
    std::string receive = side(run, "receive", "cd " + quote(folder.string()) + " || exit 1\nunset MAILTERM_DRIVE_C\n",
                               receiver_command(p.receiver), carrier);
    // The drain stores nothing: it writes how many bytes it took at ZEOF.
    bool drained = p.receiver == Who::drain;
    fs::path got = folder / (drained ? "drained" : "payload.bin");
    auto arrived = [&] {
        std::error_code ec;
        if (!drained) return fs::file_size(got, ec) == size && !ec;
        uintmax_t n = 0;
        std::ifstream in(got);
        return static_cast<bool>(in >> n) && n == size;
    };

    // cat's file is whole once its last byte is written: over a pty no end of
    // file follows the data, so its close comes only when socat gives up.
    uint32_t events = IN_CLOSE_WRITE | IN_MOVED_TO | (p.receiver == Who::cat ? IN_MODIFY : 0);
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, folder.c_str(), events) < 0) {
        std::perror("bench_zmodem: inotify");
        if (watch >= 0) close(watch);
        return r;
    }
    auto start = Clock::now();
    pid_t socat = fork();
    if (socat == 0) {
        setpgid(0, 0);
        std::signal(SIGPIPE, SIG_DFL);   // the peers get the signal as they would anywhere
        execlp("socat", "socat", "-t", "10", send.c_str(), receive.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    Clock::time_point stored{}, ended{};
    bool have_stored = false, cut = false;
    int status = -1;
    auto limit = start + std::chrono::seconds(600);
    for (;;) {
        if (Clock::now() >= limit) {
            if (!have_stored || cut) break;
            // The closing exchange is not waited for to its own time-outs (rz's is 30 s).
            kill(socat, SIGTERM);
            cut = true;
            limit = Clock::now() + std::chrono::seconds(10);
        }
        // The folder first: a file closed just before socat ended is seen in this pass.
        pollfd pf{watch, POLLIN, 0};
        if (poll(&pf, 1, 20) > 0) {
            alignas(inotify_event) char buf[4096];
            while (read(watch, buf, sizeof buf) > 0) {
            }
            if (!have_stored && arrived()) {
                stored = Clock::now();
                have_stored = true;
                // cat has no closing exchange: over a pty it would only wait
                // for socat to give up.
                limit = stored + (p.receiver == Who::cat ? Clock::duration::zero() : CLOSING_LIMIT);
            }
        }
        if (waitpid(socat, &status, WNOHANG) == socat) {
            ended = Clock::now();
            break;
        }
    }
    close(watch);
    if (ended == Clock::time_point{}) {
        kill(-socat, SIGKILL);
        waitpid(socat, &status, 0);
        std::fprintf(stderr, "bench_zmodem: %s: no end within 600 s\n", p.name.c_str());
        return r;
    }
    // A side may end a moment after socat.
    for (int i = 0; i < 500 && !(fs::exists(run / "send.cpu") && fs::exists(run / "receive.cpu")); ++i)
        usleep(10000);
    r.send = read_measured(run / "send.cpu");
    r.receive = read_measured(run / "receive.cpu");
    // Each side's own status (socat's may report a last write to a side that
    // had already ended); after a cut closing they tell nothing about the file.
    (void)status;
    r.ok = have_stored && (cut || (r.send.status == 0 && r.receive.status == 0)) &&
           (drained ? arrived() : same_file(got, payload)) &&
           r.send.cpu >= 0 && r.receive.cpu >= 0;
    r.stored = std::chrono::duration<double>(stored - start).count();
    r.closing = std::chrono::duration<double>(ended - stored).count();
    return r;
}

std::vector<Pair> pairs_for(Carrier) {
    std::vector<Pair> pairs{Pair(Who::lrzsz, Who::lrzsz),
            Pair(Who::cat, Who::cat),
            Pair(Who::lrzsz, Who::drain),
            Pair(Who::feed, Who::lrzsz),
            Pair(Who::lrzsz, Who::ours),
            Pair(Who::ours, Who::lrzsz),
            Pair(Who::ours, Who::ours),
            Pair(Who::lrzsz, Who::ours_emulated),
            Pair(Who::ours_emulated, Who::lrzsz)};
    if (!baseline().empty())
        for (Pair p : {Pair(Who::lrzsz, Who::base), Pair(Who::base, Who::lrzsz), Pair(Who::base, Who::base)})
            pairs.push_back(p);
    return pairs;
}

const Pair* find(const std::vector<Pair>& pairs, Who s, Who r) {
    for (auto& p : pairs)
        if (p.sender == s && p.receiver == r) return &p;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "measure") == 0) return measure(argc, argv);
    zm::crc32_init();
    if (argc > 1 && std::strcmp(argv[1], "drain") == 0) return zm::drain("drained");
    if (argc > 3 && std::strcmp(argv[1], "feed") == 0)
        return zm::feed(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
    // A reader of the table that stops early (| head) must not end the run
    // before its folder is removed.
    std::signal(SIGPIPE, SIG_IGN);
    long mib = argc > 1 ? std::atol(argv[1]) : 50;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    std::string which = argc > 3 ? argv[3] : "both";
    if (mib < 1 || rounds < 1 || (which != "both" && which != "socketpair" && which != "pty")) {
        std::fprintf(stderr, "usage: bench_zmodem [MiB] [rounds] [socketpair|pty|both]\n");
        return 2;
    }
    fs::path dir = fs::temp_directory_path() / ("bench_zmodem_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path payload = dir / "payload.bin";
    {
        std::mt19937_64 g(20261222);
        std::vector<uint64_t> block(1 << 17);
        std::ofstream f(payload, std::ios::binary);
        for (long done = 0; done < mib; ++done) {
            for (auto& w : block) w = g();
            f.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
        }
    }
    const uintmax_t size = static_cast<uintmax_t>(mib) << 20;
    zm::frame_file(payload, dir / "framed.bin");
    const double mbytes = static_cast<double>(size) / MB;

    std::vector<Carrier> carriers;
    if (which != "pty") carriers.push_back(Carrier::socketpair);
    if (which != "socketpair") carriers.push_back(Carrier::pty);
    std::vector<std::vector<Pair>> all;
    for (Carrier c : carriers) all.push_back(pairs_for(c));

    bool all_ok = true;
    for (int round = 0; round < rounds; ++round) {
        for (size_t ci = 0; ci < carriers.size(); ++ci) {
            const char* cname = carriers[ci] == Carrier::pty ? "pty" : "socketpair";
            // This round's rate of each pair, 0 where its file did not arrive.
            std::vector<double> rate(all[ci].size(), 0);
            for (size_t pi = 0; pi < all[ci].size(); ++pi) {
                Pair& p = all[ci][pi];
                Run r = run_pair(p, carriers[ci], dir / "run", payload, size);
                if (!r.ok) {
                    std::fprintf(stderr, "bench_zmodem: %s, %s, round %d: the file did not arrive whole\n", cname,
                                 p.name.c_str(), round + 1);
                    all_ok = false;
                    continue;
                }
                rate[pi] = mbytes / r.stored;
                p.rates.push_back(rate[pi]);
                p.send_cpu.push_back(r.send.cpu / mbytes);
                p.receive_cpu.push_back(r.receive.cpu / mbytes);
                p.send_peak.push_back(static_cast<double>(r.send.peak_kib));
                p.receive_peak.push_back(static_cast<double>(r.receive.peak_kib));
                p.closing.push_back(r.closing);
                std::fprintf(stderr,
                             "bench_zmodem: round %d, %s, %s: %.1f MB/s, CPU %.2f + %.2f ms/MB, peak %ld + %ld KiB, "
                             "closing %.2f s\n",
                             round + 1, cname, p.name.c_str(), p.rates.back(), p.send_cpu.back() * 1e3,
                             p.receive_cpu.back() * 1e3, r.send.peak_kib, r.receive.peak_kib, r.closing);
            }
            const Pair* base = find(all[ci], Who::lrzsz, Who::lrzsz);
            const Pair* carrier = find(all[ci], Who::cat, Who::cat);
            double base_rate = rate[static_cast<size_t>(base - all[ci].data())];
            double carrier_rate = rate[static_cast<size_t>(carrier - all[ci].data())];
            for (size_t pi = 0; pi < all[ci].size(); ++pi) {
                if (rate[pi] <= 0) continue;
                if (base_rate > 0) all[ci][pi].ratios.push_back(rate[pi] / base_rate);
                if (carrier_rate > 0) all[ci][pi].to_carrier.push_back(rate[pi] / carrier_rate);
            }
        }
    }
    fs::remove_all(dir);

    std::printf("%ld MiB of random bytes, %d rounds, pairs alternated within each round; medians, with the middle\n"
                "half of the runs in brackets. Rate: from the start until the receiver has closed the whole file.\n"
                "Ratio: to sz -> rz in the same round. CPU: each side's user + system time per MB over its whole\n"
                "run; peak: its maximum resident set. \"ours\" is mailterm-zmodem on its host descriptors; \"ours\n"
                "--emulated\" the same engine through the emulated PC's UART; cat -> cat is the carrier's ceiling\n"
                "(its ratio column: each pair to cat -> cat of the same round);\n"
                "sz -> drain and feed -> rz are lrzsz's own (a peer that only answers and counts, and one that\n"
                "copies a stream framed before the run).\n",
                mib, rounds);
    if (!baseline().empty())
        std::printf("\"base\" is %s, in the same rounds.\n", baseline().c_str());
    bool goals_met = true;
    for (size_t ci = 0; ci < carriers.size(); ++ci) {
        const std::vector<Pair>& pairs = all[ci];
        bool pty = carriers[ci] == Carrier::pty;
        std::printf("\n### %s\n\n", pty ? "Over ptys (socat SYSTEM:...,pty,raw,echo=0)"
                                        : "Over a socket pair (socat SYSTEM:A SYSTEM:B)");
        std::printf("| pair | MB/s | ratio to sz -> rz | ratio to cat -> cat | sender CPU ms/MB | receiver CPU ms/MB | "
                    "sender peak KiB | receiver peak KiB | closing s (cut at 5) | runs |\n"
                    "|---|---|---|---|---|---|---|---|---|---|\n");
        for (auto& p : pairs) {
            auto [lo, hi] = quartiles(p.rates);
            auto [rlo, rhi] = quartiles(p.ratios);
            auto [clo, chi] = quartiles(p.to_carrier);
            std::printf("| %s | %.1f [%.1f-%.1f] | %.2f [%.2f-%.2f] | %.2f [%.2f-%.2f] | %.2f | %.2f | %.0f | %.0f | %.2f "
                        "| %zu |\n",
                        p.name.c_str(), median(p.rates), lo, hi, median(p.ratios), rlo, rhi, median(p.to_carrier), clo,
                        chi, median(p.send_cpu) * 1e3, median(p.receive_cpu) * 1e3, median(p.send_peak),
                        median(p.receive_peak), median(p.closing), p.rates.size());
        }
        // The goals: each of our pairs against sz -> rz, each of our sides
        // against lrzsz's side in the same place.
        const Pair* base = &pairs[0];
        const Pair* sz_ours = find(pairs, Who::lrzsz, Who::ours);
        const Pair* ours_rz = find(pairs, Who::ours, Who::lrzsz);
        const Pair* ours_ours = find(pairs, Who::ours, Who::ours);
        double need = pty ? 1.0 : 1.5;
        auto verdict = [&](bool ok) {
            if (!ok) goals_met = false;
            return ok ? "met" : "MISSED";
        };
        // Beside each goal, the 95 % interval of its median ratio, and the
        // carrier's own (cat -> cat against sz -> rz): a pair whose interval
        // holds the goal is not told apart from it by this many rounds.
        std::printf("\n| goal | measured (95 %% interval of the median) | |\n|---|---|---|\n");
        for (const Pair* p : {sz_ours, ours_rz, ours_ours}) {
            double ratio = median(p->ratios);
            auto [lo, hi] = median_interval(p->ratios);
            std::printf("| %s >= %.1f x sz -> rz | %.2f x [%.2f-%.2f] | %s |\n", p->name.c_str(), need, ratio, lo, hi,
                        verdict(ratio >= need));
        }
        const Pair* carrier = find(pairs, Who::cat, Who::cat);
        auto [clo, chi] = median_interval(carrier->ratios);
        std::printf("| the carrier's ceiling (cat -> cat) | %.2f x [%.2f-%.2f] | |\n", median(carrier->ratios), clo,
                    chi);
        // Against lrzsz's own ceilings: what its side reaches with a peer
        // that costs next to nothing.
        const Pair* sz_drain = find(pairs, Who::lrzsz, Who::drain);
        const Pair* feed_rz = find(pairs, Who::feed, Who::lrzsz);
        double sz_ceiling = median(sz_drain->ratios), rz_ceiling = median(feed_rz->ratios);
        std::printf("| sz's ceiling (sz -> drain) | %.2f x | sz -> ours is %.2f of it |\n", sz_ceiling,
                    sz_ceiling > 0 ? median(sz_ours->ratios) / sz_ceiling : 0);
        std::printf("| rz's ceiling (feed -> rz) | %.2f x | ours -> rz is %.2f of it |\n", rz_ceiling,
                    rz_ceiling > 0 ? median(ours_rz->ratios) / rz_ceiling : 0);
        double sz_cpu = median(base->send_cpu), rz_cpu = median(base->receive_cpu);
        double our_tx = sz_cpu > 0 ? median(ours_rz->send_cpu) / sz_cpu : 0;
        double our_rx = rz_cpu > 0 ? median(sz_ours->receive_cpu) / rz_cpu : 0;
        // Over a pty the kernel's copies in 4 KiB steps are most of either
        // side's CPU time: the CPU goal is the socket pair's, the pty's
        // ratios are shown beside it.
        if (pty) {
            std::printf("| our sender's CPU/MB against sz's (no goal) | %.2f x | |\n", our_tx);
            std::printf("| our receiver's CPU/MB against rz's (no goal) | %.2f x | |\n", our_rx);
        } else {
            std::printf("| our sender's CPU/MB <= 0.7 x sz's | %.2f x | %s |\n", our_tx, verdict(our_tx <= 0.7));
            std::printf("| our receiver's CPU/MB <= 0.7 x rz's | %.2f x | %s |\n", our_rx, verdict(our_rx <= 0.7));
        }
        double rz_peak = median(base->receive_peak);
        double our_peak = std::max(median(ours_rz->send_peak), median(sz_ours->receive_peak));
        std::printf("| our peak memory (either side) <= rz's, %.0f KiB | %.0f KiB | %s |\n", rz_peak, our_peak,
                    verdict(our_peak <= rz_peak));
    }
    std::printf("\nThe closing exchange is left out of the rate because over a pty sz writes its closing \"OO\" and\n"
                "then flushes its own output (TCIOFLUSH), so the receiver may wait for bytes that never come.\n");
    (void)goals_met;   // the table says which goals were missed; the status is whether every file arrived
    return all_ok ? 0 : 1;
}
