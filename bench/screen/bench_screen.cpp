// Runs the program in a pty on a copy of the sample drive C: and prints
//   - the processor time it uses while idle (no key), as a share of one core, without
//     a COM1 line and with COM1 on a pty that nobody opens
//   - the time from a key written to the terminal to the first byte of the screen's answer
// Usage: bench_screen [program [idle seconds]]   (default build/bin/mailterm-com1, 5 s)
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reads what the program writes for `seconds`; returns when the first byte came (or -1).
double drain(int fd, double seconds, bool stop_at_first = false) {
    double end = now_s() + seconds;
    double first = -1;
    char buffer[65536];
    for (double left; (left = end - now_s()) > 0;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return first;
        if (first < 0) first = now_s();
        if (stop_at_first) return first;
    }
    return first;
}

long cpu_ticks(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return -1;
    char text[1024];
    size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    // Fields after the command name, which may hold blanks: utime is the 14th, stime the 15th.
    char* p = std::strrchr(text, ')');
    if (!p) return -1;
    long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2) return -1;
    return utime + stime;
}

struct Result {
    double share = -1;
    std::vector<double> latency;
};

// One run of the program: idle, then keys.
bool run(const std::string& program, const std::string& drive, const std::string& folder, const char* com,
         double idle_seconds, Result& r) {
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    int master;
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return false;
    if (pid == 0) {
        setenv("TERM", "xterm-256color", 1);
        setenv("MAILTERM_DRIVE_C", drive.c_str(), 1);
        unsetenv("MAILTERM_SCREEN");
        for (const char* var : {"MAILTERM_COM1", "MAILTERM_COM2", "MAILTERM_COM3", "MAILTERM_COM4"}) unsetenv(var);
        if (*com) setenv("MAILTERM_COM1", com, 1);
        if (chdir(folder.c_str()) != 0) _exit(126);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }

    drain(master, 1.5);   // start-up and the first screen
    int early = 0;
    if (waitpid(pid, &early, WNOHANG) == pid) {
        std::fprintf(stderr, "bench_screen: %s ended at start (status %d)\n", program.c_str(), early);
        return false;
    }
    long before = cpu_ticks(pid);
    double t0 = now_s();
    drain(master, idle_seconds);
    long after = cpu_ticks(pid);
    double t1 = now_s();
    r.share = before < 0 || after < 0 ? -1
                                           : 100.0 * static_cast<double>(after - before) /
                                                 static_cast<double>(sysconf(_SC_CLK_TCK)) / (t1 - t0);

    // The program's Help window (F1) has lines, so Down and Up move a highlight there.
    if (program.find("mailterm-com") != std::string::npos) {
        if (write(master, "\x1bOP", 3) < 0) return false;
        drain(master, 0.3);
    }
    // Down and Up in turn: each moves the highlight, so each has an answer on the screen.
    for (int i = 0; i < 40; ++i) {
        const char* key = i % 2 ? "\x1b[A" : "\x1b[B";
        double sent = now_s();
        if (write(master, key, std::strlen(key)) < 0) break;
        double first = drain(master, 1.0, true);
        if (first >= 0) r.latency.push_back((first - sent) * 1000);
        drain(master, 0.05);
    }
    std::sort(r.latency.begin(), r.latency.end());

    if (write(master, "\x1b", 1) < 0) {
    }
    drain(master, 0.3);
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
    close(master);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = argc > 1 ? argv[1] : std::string(MAILTERM_BIN_DIR) + "/mailterm-com1";
    double idle_seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    char resolved[4096];
    if (access(program.c_str(), X_OK) != 0 || !realpath(program.c_str(), resolved)) {
        std::fprintf(stderr, "bench_screen: %s is not built\n", program.c_str());
        return 1;
    }
    program = resolved;   // the program starts in a folder of its own
    char folder[] = "/tmp/mailterm-bench-screen-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    std::string drive = std::string(folder) + "/drive-c";
    std::string copy = "cp -r '" + std::string(MAILTERM_SOURCE_DIR) + "/share/drive-c' '" + drive + "'";
    if (std::system(copy.c_str()) != 0) return 1;

    const char* name = std::strrchr(program.c_str(), '/');
    name = name ? name + 1 : program.c_str();
    std::printf("| program | COM1 | idle CPU, %% of one core (%.0f s) | key to screen, ms: min / median / max |\n",
                idle_seconds);
    std::printf("|---|---|---|---|\n");
    for (const char* com : {"", "pty"}) {
        Result r;
        if (!run(program, drive, folder, com, idle_seconds, r)) return 1;
        if (r.latency.empty())
            std::printf("| %s | %s | %.2f | no answer |\n", name, *com ? com : "none", r.share);
        else
            std::printf("| %s | %s | %.2f | %.2f / %.2f / %.2f (%zu keys) |\n", name, *com ? com : "none", r.share,
                        r.latency.front(), r.latency[r.latency.size() / 2], r.latency.back(), r.latency.size());
        std::fflush(stdout);
    }
    std::string remove = std::string("rm -rf '") + folder + "'";
    if (std::system(remove.c_str()) != 0) {
    }

    return 0;
}
