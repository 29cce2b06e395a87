// Unpaced ZMODEM throughput over ptys (socat): each pair of peers moves one
// file of random bytes, checked byte for byte, the pairs alternated round by
// round so that a change in the machine's load falls on all of them alike.
//
//   bench_zmodem [MiB, default 20] [rounds, default 21]
//
// A run is timed from its start until the receiver has closed the whole file
// (inotify on the receiving folder); the closing exchange after that is timed
// apart. Each side runs under this program's own `measure` mode, which keeps
// the side's CPU time (user + system, from wait4). Prints a Markdown table:
// per pair the median wall-clock rate, its ratio to sz -> rz of the same
// round, each side's CPU time per MB and the closing time; then the floors
// checked against lrzsz.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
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
// (user + system) to OUT when it ends. A hang-up or termination is passed on
// to the program, so this process outlives it and still writes.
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
    std::ofstream(argv[2]) << cpu << "\n";
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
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

// One side of a run: a script socat starts on its own pty.
std::string side(const fs::path& dir, const std::string& name, const std::string& setup,
                 const std::string& command) {
    fs::path p = dir / (name + ".sh");
    std::ofstream(p) << "#!/bin/sh\n"
                     << setup << "exec " << quote(self()) << " measure " << quote((dir / (name + ".cpu")).string())
                     << " " << command << " 2>/dev/null\n";
    fs::permissions(p, fs::perms::owner_all);
    return "EXEC:" + p.string() + ",pty,raw,echo=0";
}

double read_cpu(const fs::path& p) {
    std::ifstream in(p);
    double v = -1;
    in >> v;
    return v;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The first and last quarter's boundaries, to show how far the runs spread.
std::pair<double, double> quartiles(std::vector<double> v) {
    if (v.empty()) return {0, 0};
    std::sort(v.begin(), v.end());
    size_t q = (v.size() - 1) / 4;
    return {v[q], v[v.size() - 1 - q]};
}

struct Pair {
    const char* name;
    bool our_sender;
    bool our_receiver;
    std::vector<double> rates, send_cpu, receive_cpu, closing;
    std::vector<double> ratios;   // to sz -> rz of the same round, for the rounds where both arrived
    bool progress = true;         // ours makes its progress line (off: --no-progress)
};

struct Run {
    bool ok = false;
    double stored = 0;    // seconds from the start until the receiver closed the whole file
    double closing = 0;   // seconds from then until both sides had ended, at most CLOSING_LIMIT
    double send_cpu = 0, receive_cpu = 0;
};

Run run_pair(const Pair& p, const fs::path& run, const fs::path& payload, uintmax_t size) {
    Run r;
    fs::remove_all(run);
    fs::path folder = p.our_receiver ? run / "c" / "Korvane" / "Mails" / "Received" : run / "rz";
    fs::create_directories(folder);
    std::string ours = p.progress ? quote(tool()) : quote(tool()) + " --no-progress";
    std::string send = side(run, "send", "", p.our_sender ? ours + " send " + quote(payload.string())
                                                          : "sz -b " + quote(payload.string()));
    std::string receive =
        p.our_receiver
            ? side(run, "receive", "export MAILTERM_DRIVE_C=" + quote((run / "c").string()) + "\n",
                   ours + " receive")
            : side(run, "receive", "cd " + quote(folder.string()) + " || exit 1\n", "rz -b -y");
    fs::path got = folder / "payload.bin";

    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        std::perror("bench_zmodem: inotify");
        if (watch >= 0) close(watch);
        return r;
    }
    auto start = Clock::now();
    pid_t socat = fork();
    if (socat == 0) {
        setpgid(0, 0);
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
            std::error_code ec;
            if (!have_stored && fs::file_size(got, ec) == size && !ec) {
                stored = Clock::now();
                have_stored = true;
                limit = stored + CLOSING_LIMIT;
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
        std::fprintf(stderr, "bench_zmodem: %s: no end within 600 s\n", p.name);
        return r;
    }
    // A side may end a moment after socat.
    for (int i = 0; i < 500 && !(fs::exists(run / "send.cpu") && fs::exists(run / "receive.cpu")); ++i)
        usleep(10000);
    r.send_cpu = read_cpu(run / "send.cpu");
    r.receive_cpu = read_cpu(run / "receive.cpu");
    // A side's status after a cut closing tells nothing about the file.
    r.ok = have_stored && (cut || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) && same_file(got, payload) &&
           r.send_cpu >= 0 && r.receive_cpu >= 0;
    r.stored = std::chrono::duration<double>(stored - start).count();
    r.closing = std::chrono::duration<double>(ended - stored).count();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "measure") == 0) return measure(argc, argv);
    long mib = argc > 1 ? std::atol(argv[1]) : 20;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 21;
    if (mib < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: bench_zmodem [MiB] [rounds]\n");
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
    const double mbytes = static_cast<double>(size) / MB;

    std::vector<Pair> pairs = {{"sz -> rz", false, false, {}, {}, {}, {}, {}},
                               {"sz -> mailterm-zmodem receive", false, true, {}, {}, {}, {}, {}},
                               {"mailterm-zmodem send -> rz", true, false, {}, {}, {}, {}, {}},
                               {"mailterm-zmodem send -> mailterm-zmodem receive", true, true, {}, {}, {}, {}, {}},
                               // The same engine without its progress line, to show what the line costs.
                               {"sz -> mailterm-zmodem --no-progress receive", false, true, {}, {}, {}, {}, {}, false},
                               {"mailterm-zmodem --no-progress send -> rz", true, false, {}, {}, {}, {}, {}, false}};
    bool all_ok = true;
    for (int round = 0; round < rounds; ++round) {
        double base_rate = 0;
        for (auto& p : pairs) {
            Run r = run_pair(p, dir / "run", payload, size);
            if (!r.ok) {
                std::fprintf(stderr, "bench_zmodem: %s, round %d: the file did not arrive whole\n", p.name, round + 1);
                all_ok = false;
                continue;
            }
            p.rates.push_back(mbytes / r.stored);
            if (&p == &pairs[0]) base_rate = p.rates.back();
            if (base_rate > 0) p.ratios.push_back(p.rates.back() / base_rate);
            p.send_cpu.push_back(r.send_cpu / mbytes);
            p.receive_cpu.push_back(r.receive_cpu / mbytes);
            p.closing.push_back(r.closing);
            std::fprintf(stderr, "bench_zmodem: round %d, %s: %.1f MB/s, CPU %.1f + %.1f ms/MB, closing %.2f s\n",
                         round + 1, p.name, p.rates.back(), p.send_cpu.back() * 1e3, p.receive_cpu.back() * 1e3,
                         r.closing);
        }
    }
    fs::remove_all(dir);

    std::printf("%ld MiB of random bytes over unpaced ptys (socat), %d rounds, pairs alternated; medians, with the\n"
                "middle half of the runs in brackets. Wall-clock rate: from the start until the receiver has closed\n"
                "the whole file. Ratio: to the rate of sz -> rz in the same round, so that the machine's load,\n"
                "which drifts from round to round, falls on both alike. CPU: each side's user + system time per\n"
                "MB, for its whole run.\n\n",
                mib, rounds);
    std::printf("| pair | MB/s | ratio to sz -> rz | sender CPU ms/MB | receiver CPU ms/MB | closing s (cut at 5) | runs |\n"
                "|---|---|---|---|---|---|---|\n");
    for (auto& p : pairs) {
        auto [lo, hi] = quartiles(p.rates);
        auto [rlo, rhi] = quartiles(p.ratios);
        std::printf("| %s | %.1f [%.1f-%.1f] | %.2f [%.2f-%.2f] | %.1f | %.1f | %.2f | %zu |\n", p.name,
                    median(p.rates), lo, hi, median(p.ratios), rlo, rhi, median(p.send_cpu) * 1e3,
                    median(p.receive_cpu) * 1e3, median(p.closing), p.rates.size());
    }
    std::printf("\nThe closing exchange is left out of the rate because over a pty sz writes its closing \"OO\" and\n"
                "then flushes its own output (TCIOFLUSH), so the receiver may wait for bytes that never come.\n\n");

    // Floors: each of our sides against lrzsz's side in the same place.
    double rz_cpu = median(pairs[0].receive_cpu), sz_cpu = median(pairs[0].send_cpu);
    double our_rx_rate = median(pairs[1].ratios), our_tx_rate = median(pairs[2].ratios);
    double our_rx_cpu = rz_cpu > 0 ? median(pairs[1].receive_cpu) / rz_cpu : 0;
    double our_tx_cpu = sz_cpu > 0 ? median(pairs[2].send_cpu) / sz_cpu : 0;
    auto verdict = [](bool ok) { return ok ? "met" : "MISSED"; };
    std::printf("| floor | measured | |\n|---|---|---|\n");
    std::printf("| our receiver's rate >= 0.9 of sz -> rz | %.2f | %s |\n", our_rx_rate, verdict(our_rx_rate >= 0.9));
    std::printf("| our sender's rate >= 0.9 of sz -> rz | %.2f | %s |\n", our_tx_rate, verdict(our_tx_rate >= 0.9));
    std::printf("| our receiver's CPU/MB <= 2 x rz's | %.2f x | %s |\n", our_rx_cpu, verdict(our_rx_cpu <= 2));
    std::printf("| our sender's CPU/MB <= 2 x sz's | %.2f x | %s |\n", our_tx_cpu, verdict(our_tx_cpu <= 2));
    return all_ok ? 0 : 1;
}
