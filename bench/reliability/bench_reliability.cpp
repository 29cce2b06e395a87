// Reliability on a bad line: one file of random bytes through linesim under
// fault profiles (bursts of several lengths and spacings, lost bytes, bit
// errors, inserted bytes, a hang-up), several seeds each, for the four pairs
// of sz/rz and mailterm-zmodem, unpaced or paced. Each run ends whole (the
// receiver stored the file byte for byte), failed cleanly (not whole, and the
// receiver's exit status says so), corrupt (not whole, yet the receiver said
// success) or hung (killed at the limit). A whole run is timed from its
// start until the receiver's file first had its whole length (polled every
// 20 ms): the closing exchange after it, which over a pty may lose sz's
// last "OO" and leave rz waiting 30 s, is not the transfer's time.
//
//   bench_reliability [--rate BPS] [--size BYTES] [--seeds N] [--jobs N]
//                     [--limit S] [--profiles NAME,...] [--emulated] [--check]
//
// Prints a Markdown table: per profile and pair the counts and the median
// time to the whole file, with its ratio to sz -> rz's. Ours is mailterm-zmodem
// on its host descriptors, or with --emulated through the emulated PC. --check exits 1 when
// a pair is whole less often than sz -> rz in a profile, or a run is corrupt
// or hung (the time ratio is shown, never checked: a timed test would be
// noise on a shared machine).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string bin = MAILTERM_BIN_DIR;

struct Pair {
    const char* name;
    bool our_sender;
    bool our_receiver;
};

const Pair pairs[] = {
    {"sz -> rz", false, false},
    {"sz -> ours", false, true},
    {"ours -> rz", true, false},
    {"ours -> ours", true, true},
};

struct Profile {
    const char* name;
    const char* options;
};

const Profile profiles[] = {
    {"bursts-48", "--burst 8000:48"},
    {"bursts-300", "--burst 20000:300"},
    {"bursts-2000", "--burst 60000:2000"},
    {"drops", "--drop 0.0005"},
    {"bit-errors", "--bit-errors 0.0002"},
    {"inserts", "--insert 0.0005"},
    {"hang-up", "--hangup-after 100000"},
};

enum Outcome { WHOLE, FAILED, CORRUPT, HUNG };

struct Run {
    const Pair* pair;
    const Profile* profile;
    int seed;
    Outcome outcome = HUNG;
    double stored = 0;   // seconds to the whole file
    double ended = 0;    // seconds until both sides had ended
    int status = 0;
};

struct Settings {
    double rate = 0;
    size_t size = 200000;
    int seeds = 3;
    int jobs = 6;
    int limit = 300;
    bool check = false;
    bool emulated = false;   // ours through the emulated PC's COM1 (--emulated)
    std::vector<const Profile*> chosen;
};

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The received file, whatever letter case the receiver's folders have.
fs::path find_file(const fs::path& root, const std::string& name) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().filename() == name && it->is_regular_file(ec)) return it->path();
    return {};
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void one_run(Run& run, const Settings& s, const fs::path& work) {
    fs::create_directories(work / "out");
    fs::create_directories(work / "in");
    const std::string name = "payload.bin";
    std::mt19937 gen(static_cast<unsigned>(run.seed * 7919 + 17));
    std::string data(s.size, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    fs::path source = work / "out" / name;
    std::ofstream(source, std::ios::binary) << data;

    const char* other = std::getenv("MAILTERM_ZMODEM_TOOL");   // another build of ours, to compare
    // Ours stores into the folder it runs in, as rz does. The sender runs by
    // exec, so that linesim waits for it; the receiver's shell stays to keep
    // its exit status.
    std::string tool = "env -u MAILTERM_DRIVE_C " + quote(other ? other : bin + "/mailterm-zmodem") +
                       (s.emulated ? " --emulated" : "") + " --quiet ";
    std::string sender = "exec " + (run.pair->our_sender ? tool + "send " + quote(source.string())
                                                         : "sz -b -q " + quote(source.string()));
    std::string receiver = "cd " + quote((work / "in").string()) + " && " +
                           (run.pair->our_receiver ? tool + "receive" : std::string("rz -b -y -q"));
    fs::path into = work / "in";
    std::string rate = s.rate > 0 ? " --rate " + std::to_string(static_cast<long>(s.rate)) : "";
    std::string command = quote(bin + "/linesim") + rate + " " + run.profile->options + " --seed " +
                          std::to_string(run.seed) + " -- " + quote(sender + " 2>" + quote((work / "send.log").string())) +
                          " -- " +
                          quote(receiver + " 2>" + quote((work / "receive.log").string()) + "; s=$?; echo $s >" +
                                quote((work / "receive.rc").string()) + "; exit $s") +
                          " 2>" +
                          quote((work / "linesim.log").string());

    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
    auto deadline = start + std::chrono::seconds(s.limit);
    int status = 0;
    bool stored = false, killed = false;
    fs::path got;
    for (;;) {
        if (!stored) {
            if (got.empty()) got = find_file(into, name);
            struct stat st {};
            if (!got.empty() && stat(got.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= s.size) {
                stored = true;
                run.stored = std::chrono::duration<double>(Clock::now() - start).count();
            }
        }
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        if (Clock::now() > deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            killed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.ended = std::chrono::duration<double>(Clock::now() - start).count();
    run.status = killed ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (got.empty()) got = find_file(into, name);
    bool whole = !got.empty() && read_all(got) == data;
    if (whole && !stored) run.stored = run.ended;   // stored between two polls, just before the end
    if (whole)
        run.outcome = WHOLE;
    else if (killed)
        run.outcome = HUNG;
    else {
        // Corrupt: the receiver said it stored the file, and it is not whole.
        int said = -1;
        std::ifstream(work / "receive.rc") >> said;
        run.outcome = said == 0 ? CORRUPT : FAILED;
    }
    if (run.outcome == WHOLE || run.outcome == FAILED) fs::remove_all(work);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_reliability [--rate BPS] [--size BYTES] [--seeds N] [--jobs N] [--limit S] "
                 "[--profiles NAME,...] [--emulated] [--check]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--check") {
            s.check = true;
        } else if (a == "--emulated") {
            s.emulated = true;
        } else if ((a == "--rate" || a == "--size" || a == "--seeds" || a == "--jobs" || a == "--limit" ||
                    a == "--profiles") && (v = value())) {
            if (a == "--rate") s.rate = std::atof(v);
            if (a == "--size") s.size = static_cast<size_t>(std::atol(v));
            if (a == "--seeds") s.seeds = std::atoi(v);
            if (a == "--jobs") s.jobs = std::atoi(v);
            if (a == "--limit") s.limit = std::atoi(v);
            if (a == "--profiles") {
                std::string list = v;
                for (size_t at = 0; at <= list.size();) {
                    size_t comma = list.find(',', at);
                    if (comma == std::string::npos) comma = list.size();
                    std::string one = list.substr(at, comma - at);
                    const Profile* found = nullptr;
                    for (const Profile& p : profiles)
                        if (one == p.name) found = &p;
                    if (!found) {
                        std::fprintf(stderr, "bench_reliability: no profile %s\n", one.c_str());
                        return 2;
                    }
                    s.chosen.push_back(found);
                    at = comma + 1;
                }
            }
        } else {
            return usage();
        }
    }
    if (s.seeds < 1 || s.jobs < 1 || s.size == 0 || s.limit < 1) return usage();
    if (s.chosen.empty())
        for (const Profile& p : profiles) s.chosen.push_back(&p);

    char tmpl[] = "/tmp/mailterm-bench-reliability-XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    fs::path root = tmpl;

    // Pairs alternate within each profile and seed, so that the machine's
    // load falls on all of them alike.
    std::vector<Run> runs;
    for (const Profile* p : s.chosen)
        for (int seed = 1; seed <= s.seeds; ++seed)
            for (const Pair& pair : pairs) runs.push_back(Run{&pair, p, seed});
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < s.jobs; ++w)
        pool.emplace_back([&] {
            for (size_t i; (i = next++) < runs.size();) {
                one_run(runs[i], s, root / ("run" + std::to_string(i)));
                const Run& r = runs[i];
                static const char* const words[] = {"whole", "failed cleanly", "CORRUPT", "hung"};
                std::fprintf(stderr, "bench_reliability: %s, %s, seed %d: %s (status %d) stored %.1f s, ended %.1f s\n",
                             r.profile->name, r.pair->name, r.seed, words[r.outcome], r.status, r.stored, r.ended);
            }
        });
    for (auto& t : pool) t.join();

    std::printf("| profile | linesim | pair | whole | failed cleanly | corrupt | hung | s to whole (median) | ratio to sz -> rz | longest run s |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    bool missed = false;
    for (const Profile* p : s.chosen) {
        int base_whole = 0;
        double base_time = 0;
        for (const Pair& pair : pairs) {
            int n[4] = {0, 0, 0, 0};
            std::vector<double> times;
            double longest = 0;
            for (const Run& r : runs) {
                if (r.profile != p || r.pair != &pair) continue;
                ++n[r.outcome];
                if (r.outcome == WHOLE) times.push_back(r.stored);
                longest = std::max(longest, r.ended);
            }
            double t = median(times);
            if (&pair == &pairs[0]) {
                base_whole = n[WHOLE];
                base_time = t;
            }
            char ratio[32] = "-";
            if (!times.empty() && base_time > 0) std::snprintf(ratio, sizeof ratio, "%.2f", t / base_time);
            char when[32] = "-";
            if (!times.empty()) std::snprintf(when, sizeof when, "%.1f", t);
            std::printf("| %s | `%s` | %s | %d | %d | %d | %d | %s | %s | %.0f |\n", p->name, p->options, pair.name,
                        n[WHOLE], n[FAILED], n[CORRUPT], n[HUNG], when, ratio, longest);
            if (n[CORRUPT] > 0 || n[HUNG] > 0 || n[WHOLE] < base_whole) {
                if (&pair != &pairs[0] || n[CORRUPT] > 0) missed = true;
                if (&pair != &pairs[0])
                    std::fprintf(stderr, "bench_reliability: %s, %s: whole %d (sz -> rz %d), corrupt %d, hung %d\n",
                                 p->name, pair.name, n[WHOLE], base_whole, n[CORRUPT], n[HUNG]);
            }
        }
    }
    std::fflush(stdout);
    // The corrupt and hung runs are kept to look into, but not by a check
    // (a test leaves nothing behind) unless MAILTERM_TEST_KEEP asks.
    bool keep = false;
    for (const Run& r : runs) keep = keep || r.outcome == CORRUPT || r.outcome == HUNG;
    const char* keep_asked = std::getenv("MAILTERM_TEST_KEEP");
    if (s.check && !(keep_asked && *keep_asked && *keep_asked != '0')) keep = false;
    if (keep)
        std::fprintf(stderr, "bench_reliability: the corrupt and hung runs are kept in %s\n", root.c_str());
    else
        fs::remove_all(root);
    return s.check && missed ? 1 : 0;
}
