// How long a cancel takes to reach the peer: mailterm-zmodem sends a file to
// rz over linesim paced at 20000 bit/s (2000 characters a second), gets
// SIGINT once its progress line has passed 30000 bytes, and the time until
// rz has exited (saying the sender cancelled) is taken. Rounds alternate the
// tool's two paths (its port on the host descriptors, --emulated).
//
//   bench_cancel [ROUNDS]     (default 5)
//
// The harness's own part: the status file rz's shell writes after rz exits
// is looked for every 5 ms, and the SIGINT is sent once a progress line
// (one a second) shows the file under way.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/helpers.h"

namespace fs = std::filesystem;

namespace {

const std::string bin = MAILTERM_BIN_DIR;

long number_after(const std::string& text, const std::string& label) {
    size_t at = text.rfind(label);
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + label.size());
}

// One cancel; seconds from SIGINT to rz's exit, or a negative number when
// the round went wrong (said on stderr).
double one_round(const fs::path& dir, const std::string& option) {
    fs::remove_all(dir);
    fs::create_directories(dir / "rx");
    {
        std::mt19937 g(22);
        std::string data(300000, '\0');
        for (auto& c : data) c = static_cast<char>(g());
        std::ofstream(dir / "big.bin", std::ios::binary) << data;
    }
    auto at = [&](const char* name) { return quote((dir / name).string()); };
    std::string tool = "trap '' HUP INT; sh -c " +
                       quote("echo $$ >" + at("tool.pid") + "; exec " + quote(bin + "/mailterm-zmodem") + " " + option +
                             " send " + at("big.bin")) +
                       " 2>" + at("tool.err");
    std::string rz = "trap '' HUP; cd " + at("rx") + " && rz -b 2>" + at("rz.err") + "; echo $? >" + at("rz.rc");
    std::string cmd = "timeout 120 " + quote(bin + "/linesim") + " --rate 20000 -- " + quote(tool) + " -- " + quote(rz) +
                      " 2>" + at("linesim.err");
    std::thread run([&] { std::system(cmd.c_str()); });
    long before = -1;
    for (int i = 0; i < 6000 && before < 30000; ++i) {
        before = number_after(read_file(dir / "tool.err"), "big.bin  ");
        usleep(5000);
    }
    pid_t pid = std::atoi(read_file(dir / "tool.pid").c_str());
    if (before < 30000 || pid <= 0) {
        run.join();
        std::fprintf(stderr, "bench_cancel: the send never got going: %s\n", read_file(dir / "tool.err").c_str());
        return -1;
    }
    auto signalled = std::chrono::steady_clock::now();
    kill(pid, SIGINT);
    for (int i = 0; i < 24000 && read_file(dir / "rz.rc").empty(); ++i) usleep(5000);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    run.join();
    if (read_file(dir / "rz.err").find("Sender Canceled") == std::string::npos) {
        std::fprintf(stderr, "bench_cancel: rz did not say the sender cancelled: %s\n", read_file(dir / "rz.err").c_str());
        return -1;
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    if (rounds < 1) rounds = 1;
    char tmpl[] = "/tmp/mailterm-bench-cancel-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    fs::path work = tmpl;
    const std::pair<const char*, std::string> paths[] = {{"ours (host descriptors)", ""}, {"ours --emulated", "--emulated"}};
    std::vector<double> times[2];
    int failed[2] = {0, 0};
    for (int r = 0; r < rounds; ++r)
        for (int p = 0; p < 2; ++p) {
            double s = one_round(work / "round", paths[p].second);
            if (s < 0)
                ++failed[p];
            else
                times[p].push_back(s);
        }
    fs::remove_all(work);
    std::printf("SIGINT to rz's exit (\"Sender Canceled\"), rz on linesim --rate 20000, %d rounds alternated;\n"
                "median [min-max] seconds.\n\n",
                rounds);
    std::printf("| path | seconds | rounds | failed |\n|---|---|---|---|\n");
    bool met = true;
    for (int p = 0; p < 2; ++p) {
        std::vector<double>& t = times[p];
        std::sort(t.begin(), t.end());
        if (t.empty()) {
            std::printf("| %s | - | 0 | %d |\n", paths[p].first, failed[p]);
            met = false;
            continue;
        }
        double median = t[t.size() / 2];
        std::printf("| %s | %.2f [%.2f-%.2f] | %zu | %d |\n", paths[p].first, median, t.front(), t.back(), t.size(),
                    failed[p]);
        if (t.back() > 2.0 || failed[p]) met = false;
    }
    std::printf("\ngoal: every round within 2 s: %s\n", met ? "met" : "MISSED");
    return 0;
}
