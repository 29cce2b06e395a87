// The whole program (mailterm-com1) in a real terminal, COM1 on a paced pty,
// receiving a file of random bytes from `sz -b` through the Zmodem window:
// how long the user waits (from sz's start until the file is stored), against
// the line's limit of rate/10 bytes a second, the program's CPU time beside
// it, how often its program thread went to sleep and woke again, and whether
// the file arrived whole without a "Bad CRC" line. Rows may
// press a key every half second during the transfer, or keep every core of
// the machine busy meanwhile (one spinning process per core, as a parallel
// build does). A last row measures the idle program's CPU time and wake-ups.
//
//   bench_paced [KiB at 115200, default 1024] [KiB at 19200, default 128] [idle seconds, default 5]
//
// The screen is drawn into libvterm by this process; its own CPU time is not
// the program's and is left out (only the program's /proc times count). The
// time runs from sz's start until the file is stored whole; the closing
// exchange after it is not timed (see receive()).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace {

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User and system time of a process, in seconds.
double cpu_s(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t p = text.rfind(')');
    if (p == std::string::npos) return -1;
    long utime = 0, stime = 0;
    if (std::sscanf(text.c_str() + p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Times the program thread (the process's first) gave up the processor of
// its own accord: each is one sleep and one wake-up.
long sleeps(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::strtol(line.c_str() + 24, nullptr, 10);
    return -1;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// One spinning process per core.
std::vector<pid_t> load_every_core() {
    std::vector<pid_t> pids;
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < n; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            volatile unsigned long x = 0;
            for (;;) x = x + 1;
        }
        if (pid > 0) pids.push_back(pid);
    }
    return pids;
}

void end_all(std::vector<pid_t>& pids) {
    for (pid_t p : pids) kill(p, SIGKILL);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
    pids.clear();
}

// sz with its stdin and stdout on the pty's far end, raw.
pid_t start_sz(const std::string& link, const std::string& file) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) _exit(127);
    termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    dup2(fd, 0);
    dup2(fd, 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execlp("sz", "sz", "-b", "-q", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

struct Row {
    int rate;
    size_t bytes;
    bool keys;
    bool load;
};

struct Result {
    double seconds = 0;
    double cpu = 0;
    long wakes = 0;
    bool whole = false;
    bool bad_crc = false;
    bool done = false;
    std::string note;
};

e2e::Options options(const e2e::TempDir& dir, const std::string& drive, const std::string& com1) {
    e2e::Options o;
    o.program = e2e::program_path("mailterm-com1");
    o.drive_c = drive;
    o.cwd = dir.path();
    o.unset_env = {"MAILTERM_COM2", "MAILTERM_COM3", "MAILTERM_COM4", "MAILTERM_TEST_CLOCK"};
    o.env.emplace_back("MAILTERM_COM1", com1);
    return o;
}

bool to_zmodem_window(e2e::Terminal& t) {
    if (!t.wait_for_text("Email body") || !t.wait_quiet()) return false;
    t.key(e2e::Key::F5);
    return t.wait_for_text("Zmodem") && t.wait_quiet();
}

bool set_rate(e2e::Terminal& t, int rate) {
    static const int rates[] = {600, 1200, 2400, 4800, 9600, 19200, 38400, 76800, 115200};
    int row = 0;
    while (row < 9 && rates[row] != rate) ++row;
    t.key(e2e::Key::F10);
    if (!t.wait_for_text("Task select") || !t.wait_quiet()) return false;
    t.key(e2e::Key::Enter);
    if (!t.wait_for_no_text("Task select") || !t.wait_quiet()) return false;
    for (int i = 0; i < row; ++i) t.key(e2e::Key::Down);
    t.key(e2e::Key::Enter);
    char status[64];
    std::snprintf(status, sizeof status, "Set baud rate to %7d returns status of: Success", rate);
    return t.wait_for_text(status) && t.wait_quiet();
}

Result receive(const Row& row) {
    Result r;
    e2e::TempDir dir;
    std::string drive = e2e::copy_of_sample_drive(dir.path());
    std::string payload(row.bytes, '\0');
    std::mt19937 gen(static_cast<unsigned>(row.bytes + row.rate));
    for (char& c : payload) c = static_cast<char>(gen() & 0xFF);
    std::string file = dir / "payload.bin";
    std::ofstream(file, std::ios::binary) << payload;
    std::string link = dir / "LINK";
    e2e::Terminal t;
    if (!t.start(options(dir, drive, "pty:" + link + ",paced")) || !to_zmodem_window(t) || !set_rate(t, row.rate)) {
        r.note = "the Zmodem window did not come up";
        return r;
    }
    t.key(e2e::Key::F5, e2e::CTRL);
    if (!t.wait_for_text("Starting to receive...")) {
        r.note = "the receive did not start";
        return r;
    }
    std::vector<pid_t> load;
    if (row.load) load = load_every_core();
    double limit = static_cast<double>(row.bytes) / (row.rate / 10.0);
    double start = now_s();
    double cpu_before = cpu_s(t.pid());
    long sleeps_before = sleeps(t.pid());
    pid_t sz = start_sz(link, file);
    double next_key = start + 0.5;
    std::string stored = drive + "/KORVANE/Mails/Received/payload.bin";
    // Timed until the file is stored whole: after its last data sz ends the
    // session and flushes its own output, so the closing exchange over a pty
    // may wait for bytes that never come, a harness artefact left out here.
    while (now_s() - start < 3 * limit + 60) {
        t.wait_until([&] { return t.contains("Receive complete"); }, 50);
        r.bad_crc = r.bad_crc || t.contains("Bad CRC");
        if (t.contains("Receive complete") || read_file(stored) == payload) break;
        if (row.keys && now_s() >= next_key) {
            t.key(e2e::Key::Down);
            next_key += 0.5;
        }
    }
    r.seconds = now_s() - start;
    r.cpu = cpu_s(t.pid()) - cpu_before;
    r.wakes = sleeps(t.pid()) - sleeps_before;
    end_all(load);
    r.done = t.wait_until([&] { return t.contains("Receive complete"); }, 60000);
    r.bad_crc = r.bad_crc || t.contains("Bad CRC");
    kill(sz, SIGTERM);
    waitpid(sz, nullptr, 0);
    r.whole = read_file(stored) == payload;
    if (!r.done) r.note = "no \"Receive complete\"";
    return r;
}

// Every thread's time on a processor (schedstat, in nanoseconds) and every
// thread's voluntary sleeps: what the whole process costs, to the nanosecond.
struct ThreadTotals {
    double cpu = 0;
    long wakes = 0;
};

ThreadTotals thread_totals(pid_t pid) {
    ThreadTotals t;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream sched(entry.path() / "schedstat");
        unsigned long long ns = 0;
        if (sched >> ns) t.cpu += static_cast<double>(ns) / 1e9;
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.wakes += std::strtol(line.c_str() + 24, nullptr, 10);
    }
    return t;
}

// The program receiving from sz through `linesim --rate RATE`, COM1 on the
// tty linesim gives its second side (a host-paced line: the UART is
// unpaced, the cable sets the pace). CPU and wake-ups of every thread from
// Ctrl-F5 until the file is stored whole, per second of the file's line time
// (bytes x 10 / rate), as bench_host_paced gives rz's.
Result host_paced_receive(int rate, size_t bytes) {
    Result r;
    e2e::TempDir dir;
    std::string drive = e2e::copy_of_sample_drive(dir.path());
    std::string payload(bytes, '\0');
    std::mt19937 gen(static_cast<unsigned>(bytes + rate + 1));
    for (char& c : payload) c = static_cast<char>(gen() & 0xFF);
    std::string file = dir / "payload.bin";
    std::ofstream(file, std::ios::binary) << payload;
    std::string tty_file = dir / "tty";
    // The second side only tells its tty and stays until the file that says so is gone.
    std::string b = "tty > '" + tty_file + ".new' && mv '" + tty_file + ".new' '" + tty_file + "'; while [ -e '" +
                    tty_file + "' ]; do sleep 0.2; done";
    pid_t linesim = fork();
    if (linesim == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::string rate_text = std::to_string(rate);
        std::string a = "sz -q -b '" + file + "'";
        std::string bin = e2e::program_path("linesim");
        execl(bin.c_str(), "linesim", "--rate", rate_text.c_str(), "--", a.c_str(), "--", b.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string tty;
    for (int i = 0; i < 500 && tty.empty(); ++i) {
        tty = read_file(tty_file);
        while (!tty.empty() && tty.back() == '\n') tty.pop_back();
        if (tty.empty()) usleep(10000);
    }
    std::string stored = drive + "/KORVANE/Mails/Received/payload.bin";
    {
        e2e::Terminal t;
        if (tty.empty() || !t.start(options(dir, drive, tty)) || !to_zmodem_window(t)) {
            r.note = "the Zmodem window did not come up";
        } else {
            ThreadTotals before = thread_totals(t.pid());
            double start = now_s();
            t.key(e2e::Key::F5, e2e::CTRL);
            double limit = static_cast<double>(bytes) / (rate / 10.0);
            while (now_s() - start < 3 * limit + 60) {
                t.wait_until([&] { return t.contains("Receive complete"); }, 50);
                r.bad_crc = r.bad_crc || t.contains("Bad CRC");
                if (t.contains("Receive complete") || read_file(stored) == payload) break;
            }
            ThreadTotals after = thread_totals(t.pid());
            r.seconds = now_s() - start;
            r.cpu = after.cpu - before.cpu;
            r.wakes = after.wakes - before.wakes;
            r.done = t.wait_until([&] { return t.contains("Receive complete"); }, 60000);
            if (!r.done) r.note = "no \"Receive complete\"";
        }
    }
    r.whole = read_file(stored) == payload;
    unlink(tty_file.c_str());
    kill(linesim, SIGTERM);
    waitpid(linesim, nullptr, 0);
    return r;
}

struct Idle {
    double cpu = -1;    // share of a core
    double wakes = 0;   // of the program thread, a second
};

Idle idle_program(double seconds) {
    Idle idle;
    e2e::TempDir dir;
    std::string drive = e2e::copy_of_sample_drive(dir.path());
    e2e::Terminal t;
    if (!t.start(options(dir, drive, "pty:" + (dir / "LINK") + ",paced")) || !to_zmodem_window(t)) return idle;
    double before = cpu_s(t.pid());
    long sleeps_before = sleeps(t.pid());
    double start = now_s();
    t.settle(static_cast<int>(seconds * 1000));
    double span = now_s() - start;
    idle.cpu = (cpu_s(t.pid()) - before) / span;
    idle.wakes = static_cast<double>(sleeps(t.pid()) - sleeps_before) / span;
    return idle;
}

}  // namespace

int main(int argc, char** argv) {
    size_t fast_kib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    size_t slow_kib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 128;
    double idle_s = argc > 3 ? std::strtod(argv[3], nullptr) : 5;
    std::vector<Row> rows = {{115200, fast_kib << 10, false, false},
                             {115200, fast_kib << 10, true, true},
                             {19200, slow_kib << 10, false, false}};
    std::printf("| rate | KiB | keys every 0.5 s | every core busy | seconds | of the limit | program CPU | wake-ups/s | status |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    bool ok = true;
    for (const Row& row : rows) {
        if (row.bytes == 0) continue;
        std::fprintf(stderr, "bench_paced: %d bit/s, %zu KiB%s%s...\n", row.rate, row.bytes >> 10,
                     row.keys ? ", keys" : "", row.load ? ", every core busy" : "");
        Result r = receive(row);
        double limit = static_cast<double>(row.bytes) / (row.rate / 10.0);
        bool good = r.done && r.whole && !r.bad_crc;
        ok = ok && good;
        std::string status = good ? "ok" : "FAILED:";
        if (!r.whole) status += " file not whole;";
        if (r.bad_crc) status += " \"Bad CRC\";";
        if (!r.note.empty()) status += " " + r.note;
        std::printf("| %d | %zu | %s | %s | %.1f | %.3f | %.1f %% of a core | %.0f | %s |\n", row.rate,
                    row.bytes >> 10, row.keys ? "yes" : "no", row.load ? "yes" : "no", r.seconds, limit / r.seconds,
                    100.0 * r.cpu / r.seconds, static_cast<double>(r.wakes) / r.seconds, status.c_str());
        std::fflush(stdout);
    }
    // The same program on a host-paced line, beside what bench_host_paced gives rz.
    if (slow_kib > 0) {
        size_t bytes = slow_kib << 10;
        std::fprintf(stderr, "bench_paced: through linesim at 19200 bit/s, %zu KiB...\n", slow_kib);
        Result r = host_paced_receive(19200, bytes);
        double line_s = static_cast<double>(bytes) / 1920.0;
        bool good = r.done && r.whole && !r.bad_crc;
        ok = ok && good;
        std::printf("\nThrough linesim --rate 19200, COM1 on its tty (the UART unpaced), %zu KiB: %.1f s, "
                    "%.0f wake-ups and %.2f %% of a core per second of the line time (%.1f s), %s%s\n",
                    slow_kib, r.seconds, static_cast<double>(r.wakes) / line_s, 100.0 * r.cpu / line_s, line_s,
                    good ? "ok" : "FAILED", r.note.empty() ? "" : (": " + r.note).c_str());
        std::fflush(stdout);
    }
    if (idle_s > 0) {
        Idle idle = idle_program(idle_s);
        std::printf("\nIdle in the Zmodem window, COM1 on a paced pty nobody opened: %.2f %% of a core, %.0f wake-ups/s, "
                    "over %.0f s.\n",
                    100.0 * idle.cpu, idle.wakes, idle_s);
    }
    return ok ? 0 : 1;
}
