// A host-paced line: what a side of a transfer through `linesim --rate RATE`
// costs while the cable sets the pace. sz sends KIB KiB of random bytes; each
// round runs, alternated, rz and then `mailterm-zmodem --emulated receive` as
// the receiver, and sz and then `mailterm-zmodem --emulated send` as the
// sender (to rz). The measured side runs under this program's own --measure,
// which waits for it with wait4(): its voluntary context switches (every
// thread's: each is one sleep and one wake-up) and its user + system time,
// to the microsecond. Both are counted over the whole run, closing exchange
// included, and given per second of the file's line time (KIB x 1024 x 10 /
// RATE), the same span for every program, so a run that ends later pays for
// its tail rather than diluting it.
//
//   bench_host_paced [KIB, default 32] [ROUNDS, default 3] [RATE, default 19200] [one direction: receive|send]
//
// The file is checked byte for byte after every run.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/helpers.h"

namespace fs = std::filesystem;

namespace {

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// --measure OUT CMD...: runs CMD, writes "wakes cpu_us seconds status" to OUT.
int measure(const char* out, char** argv) {
    double start = now_s();
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv);
        _exit(127);
    }
    // linesim hangs its lines up once a side has ended: the measured command
    // takes that as it would, this one stays to tell what it cost.
    signal(SIGHUP, SIG_IGN);
    int status = 0;
    rusage ru{};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return 127;
    double seconds = now_s() - start;
    long cpu_us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (FILE* f = std::fopen(out, "w")) {
        std::fprintf(f, "%ld %ld %.3f %d\n", ru.ru_nvcsw, cpu_us, seconds, code);
        std::fclose(f);
    }
    return code;
}

struct Sample {
    long wakes = 0;
    long cpu_us = 0;
    double seconds = 0;
    bool whole = false;
};

// Runs linesim in `cwd` with the two commands; the measured one already wraps itself.
Sample run_pair(const std::string& linesim, int rate, const std::string& cwd, const std::string& a,
                const std::string& b, const std::string& measured_out, const std::string& received,
                const std::string& payload) {
    Sample s;
    fs::remove(measured_out);
    fs::remove(received);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        if (!std::getenv("BENCH_SHOW")) dup2(null, 2);
        std::string r = std::to_string(rate);
        execl(linesim.c_str(), "linesim", "--rate", r.c_str(), "--", a.c_str(), "--", b.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    int code = -1;
    if (FILE* f = std::fopen(measured_out.c_str(), "r")) {
        if (std::fscanf(f, "%ld %ld %lf %d", &s.wakes, &s.cpu_us, &s.seconds, &code) != 4) s.seconds = 0;
        std::fclose(f);
    }
    s.whole = s.seconds > 0 && read_file(received) == payload;
    return s;
}

struct Program {
    const char* direction;
    const char* name;
    bool ours;
    std::vector<Sample> samples;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3 && std::strcmp(argv[1], "--measure") == 0) return measure(argv[2], argv + 3);
    size_t kib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    int rate = argc > 3 ? std::atoi(argv[3]) : 19200;
    std::string only = argc > 4 ? argv[4] : "";
    if (kib == 0 || rounds <= 0 || rate <= 0) {
        std::fprintf(stderr, "usage: bench_host_paced [KIB] [ROUNDS] [RATE] [receive|send]\n");
        return 2;
    }
    // The tool stores into the folder it runs in, whatever drive C: the caller has.
    unsetenv("MAILTERM_DRIVE_C");
    std::string self = fs::canonical("/proc/self/exe");
    std::string bin = fs::path(self).parent_path();
    std::string linesim = bin + "/linesim";
    std::string tool = bin + "/mailterm-zmodem";

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_host_paced.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string work = buf.data();
    std::string payload(kib << 10, '\0');
    std::mt19937 gen(static_cast<unsigned>(kib));
    for (char& c : payload) c = static_cast<char>(gen() & 0xFF);
    std::string file = work + "/payload.bin";
    std::ofstream(file, std::ios::binary) << payload;
    std::string in = work + "/in";
    fs::create_directory(in);
    std::string out = work + "/measured";
    std::string received = in + "/payload.bin";
    std::string wrap = quote(self) + " --measure " + quote(out) + " ";
    std::string sz = "sz -q -b " + quote(file);
    std::string rz = "rz -q -b -y";

    std::vector<Program> programs = {{"receive", "rz", false, {}},
                                     {"receive", "mailterm-zmodem --emulated", true, {}},
                                     {"send", "sz", false, {}},
                                     {"send", "mailterm-zmodem --emulated", true, {}}};
    for (int round = 0; round < rounds; ++round) {
        for (Program& p : programs) {
            if (!only.empty() && only != p.direction) continue;
            bool receive = std::strcmp(p.direction, "receive") == 0;
            std::string a, b;
            if (receive) {
                a = sz;
                b = wrap + (p.ours ? quote(tool) + " --emulated --quiet receive" : rz);
            } else {
                // The sender runs where the file is, under its plain name (a DOS name).
                a = wrap + (p.ours ? "sh -c " + quote("cd " + quote(work) + " && exec " + quote(tool) +
                                                      " --emulated --quiet send payload.bin")
                                   : sz);
                b = rz;
            }
            std::fprintf(stderr, "bench_host_paced: round %d, %s %s...\n", round + 1, p.direction, p.name);
            p.samples.push_back(run_pair(linesim, rate, in, a, b, out, received, payload));
        }
    }
    fs::remove_all(work);

    double line_s = static_cast<double>(kib << 10) * 10.0 / rate;
    std::printf("%zu KiB at %d bit/s (line time %.2f s), %d rounds alternated; per second of the line time.\n\n",
                kib, rate, line_s, rounds);
    std::printf("| direction | measured side | seconds | wake-ups/s | CPU of a core | CPU ms | whole |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    bool ok = true;
    for (const Program& p : programs) {
        if (p.samples.empty()) continue;
        double smin = 1e9, smax = 0, wmin = 1e9, wmax = 0, cmin = 1e9, cmax = 0;
        int whole = 0;
        for (const Sample& s : p.samples) {
            smin = std::min(smin, s.seconds);
            smax = std::max(smax, s.seconds);
            double w = static_cast<double>(s.wakes) / line_s;
            double c = static_cast<double>(s.cpu_us) / 1e6 / line_s * 100;
            wmin = std::min(wmin, w);
            wmax = std::max(wmax, w);
            cmin = std::min(cmin, c);
            cmax = std::max(cmax, c);
            whole += s.whole;
        }
        ok = ok && whole == static_cast<int>(p.samples.size());
        std::printf("| %s | %s | %.2f-%.2f | %.0f-%.0f | %.2f-%.2f %% | %.0f-%.0f | %d of %zu |\n", p.direction, p.name,
                    smin, smax, wmin, wmax, cmin, cmax, cmin * line_s * 10, cmax * line_s * 10, whole,
                    p.samples.size());
    }
    return ok ? 0 : 1;
}
