// Unpaced ZMODEM throughput over ptys (socat), each pair of peers moving one
// file of random bytes, checked byte for byte, the pairs alternated over
// several rounds:
//
//   bench_zmodem [MiB, default 20] [rounds, default 5]
//
// Prints a Markdown table: the median MB/s of each pair and its ratio to
// sz -> rz. The goal is a ratio of at least 1.0 for both directions of ours.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string tool() {
    const char* t = std::getenv("MAILTERM_ZMODEM_TOOL");
    return t ? t : std::string(MAILTERM_BIN_DIR) + "/mailterm-zmodem";
}

struct Pair {
    const char* name;
    bool our_sender;
    bool our_receiver;
    std::vector<double> rates;
};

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

std::string script(const fs::path& dir, const std::string& name, const std::string& command) {
    fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << command << " 2>/dev/null\n";
    fs::permissions(p, fs::perms::owner_all);
    return "EXEC:" + p.string() + ",pty,raw,echo=0";
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    long mib = argc > 1 ? std::atol(argv[1]) : 20;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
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
    double bytes = static_cast<double>(mib) * (1 << 20);

    std::vector<Pair> pairs = {{"sz -> rz", false, false, {}},
                               {"sz -> mailterm-zmodem receive", false, true, {}},
                               {"mailterm-zmodem send -> rz", true, false, {}},
                               {"mailterm-zmodem send -> mailterm-zmodem receive", true, true, {}}};
    bool all_ok = true;
    for (int r = 0; r < rounds; ++r) {
        for (auto& p : pairs) {
            fs::path run = dir / "run";
            fs::remove_all(run);
            fs::create_directories(run / "rz");
            fs::create_directories(run / "c");
            std::string send = p.our_sender ? tool() + " send " + payload.string() : "sz -b " + payload.string();
            std::string receive = p.our_receiver ? "MAILTERM_DRIVE_C=" + (run / "c").string() + " " + tool() + " receive"
                                                 : "cd " + (run / "rz").string() + " && rz -b -y";
            std::string cmd = "timeout 600 socat -t 10 " + script(run, "send.sh", send) + " " +
                              script(run, "recv.sh", receive);
            auto start = std::chrono::steady_clock::now();
            int status = std::system(cmd.c_str());
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            fs::path got = p.our_receiver ? run / "c" / "Korvane" / "Mails" / "Received" / "payload.bin"
                                          : run / "rz" / "payload.bin";
            if (status != 0 || !same_file(got, payload)) {
                std::fprintf(stderr, "bench_zmodem: %s, round %d: the file did not arrive whole\n", p.name, r + 1);
                all_ok = false;
                continue;
            }
            p.rates.push_back(bytes / seconds / 1e6);
            std::fprintf(stderr, "bench_zmodem: round %d, %s: %.1f MB/s\n", r + 1, p.name, p.rates.back());
        }
    }
    fs::remove_all(dir);

    double base = median(pairs[0].rates);
    std::printf("%ld MiB of random bytes over unpaced ptys (socat), median of %d rounds, pairs alternated.\n\n", mib,
                rounds);
    std::printf("| pair | MB/s (median) | runs | ratio to sz -> rz |\n|---|---|---|---|\n");
    for (auto& p : pairs) {
        double m = median(p.rates);
        std::printf("| %s | %.1f | %zu | %.2f |\n", p.name, m, p.rates.size(), base > 0 ? m / base : 0.0);
    }
    return all_ok ? 0 : 1;
}
