// Every transfer through a faulty line either completes byte-identical or is
// reported as failed by a non-zero status; a transfer that reports success
// with a missing or different file is a silent corruption and fails the suite.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/helpers.h"
#include "support/temp_dir.h"
#include "support/tool_paths.h"
#include "run_limited.h"

namespace fs = std::filesystem;

namespace {

// Builds a list of transfers, one per combination of direction, fault and seed, and runs each as a
// sender and a receiver command joined by the linesim program. transfer() gives every run its own
// folder and a time limit, then turns the exit status and the received file into an Outcome.
// Threads run the transfers side by side, each writing only to its own element of the list, and
// the results are read after all threads have been joined. The first test accepts failures that
// were reported, while the second requires completion.
const std::string bin = MAILTERM_BIN_DIR;

// A false flag means an lrzsz program (sz or rz) takes that end. Transfers point at these elements
// and the result table compares the pointers, so the array must stay in place.
struct Direction {
    const char* name;
    bool ours_send;
    bool ours_receive;
};

const Direction directions[] = {
    {"sz -> ours", false, true},
    {"ours -> rz", true, false},
    {"ours -> ours", true, true},
};

// The options go into the shell command unquoted, so they split into separate arguments, and an
// empty string adds none.
struct Fault {
    const char* name;
    const char* options;
};

const Fault faults[] = {
    {"bit errors 1e-5", "--bit-errors 1e-5"},
    {"bit errors 1e-4", "--bit-errors 1e-4"},
    {"bit errors 1e-3", "--bit-errors 1e-3"},
    {"lost bytes 1e-4", "--drop 1e-4"},
    {"inserted bytes 1e-4", "--insert 1e-4"},
    {"bursts 8000:48", "--burst 8000:48"},
    {"hang-up after 12000", "--hangup-after 12000"},
};

// Each seed picks the payload's bytes and size and is also passed to linesim.
const int seeds[] = {1, 2, 3};

// The order matters: the values index the four counters of the result table, where n[2] is read as
// corrupted.
enum class Outcome { completed, failed_cleanly, corrupted, hung };

// Finds a received file whatever letter case the receiver's folders have.
fs::path find_file(const fs::path& root, const std::string& name) {
    std::error_code ec;
    if (!fs::exists(root, ec)) return {};
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        // The letter case of the file name itself must match; the first match in the tree is
        // taken.
        if (it->is_regular_file(ec) && it->path().filename() == name) return it->path();
    }
    return {};
}

struct Transfer {
    const Direction* direction;
    const Fault* fault;
    int seed;
    const ToolPath* path;   // ours runs on its host descriptors or through the emulated PC
    Outcome outcome = Outcome::hung;
    int status = 0;
};

void transfer(Transfer& run, const fs::path& work) {
    fs::create_directories(work);
    const std::string name = "payload.bin";
    // Random bytes of a size that differs per seed, so block boundaries vary.
    std::mt19937 gen(static_cast<unsigned>(run.seed * 7919));
    std::string data(24 * 1024 + static_cast<size_t>(run.seed) * 1537, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    fs::path source = work / "out" / name;
    fs::create_directories(source.parent_path());
    std::ofstream(source, std::ios::binary) << data;

    fs::path into = work / "in";
    fs::create_directories(into);

    // Without MAILTERM_DRIVE_C ours stores into the folder it runs in, as rz does.
    // Run by exec, so that linesim waits for the tool itself.
    std::string ours = "exec env -u MAILTERM_DRIVE_C " + tool_command(quote(bin + "/mailterm-zmodem"), *run.path, "");
    std::string sender = run.direction->ours_send ? ours + "send " + quote(source.string())
                                                  : "sz -b -q " + quote(source.string());
    std::string receiver = "cd " + quote(into.string()) + " && " +
                           (run.direction->ours_receive ? ours + "receive" : std::string("rz -b -y -q"));
    std::string command = quote(bin + "/linesim") + " " + run.fault->options + " --seed " + std::to_string(run.seed) +
                          " -- " + quote(sender) + " -- " + quote(receiver) + " 2>" + quote((work / "linesim.log").string());
    run.status = run_limited(command, 150);
    if (run.status < 0) {
        run.outcome = Outcome::hung;
        return;
    }
    if (run.status != 0) {
        run.outcome = Outcome::failed_cleanly;
        return;
    }
    fs::path got = find_file(into, name);
    run.outcome = (!got.empty() && read_file(got) == data) ? Outcome::completed : Outcome::corrupted;
}

TEST(Reliability, NoTransferIsSilentlyCorrupted) {
    ASSERT_TRUE(fs::exists(bin + "/linesim"));
    ASSERT_TRUE(fs::exists(bin + "/mailterm-zmodem"));
    TempDir scratch("mailterm-reliability");
    fs::path root = scratch.path();

    std::vector<Transfer> runs;
    for (auto& p : tool_paths)
        for (auto& d : directions)
            for (auto& f : faults)
                for (int s : seeds) runs.push_back(Transfer{&d, &f, s, &p});

    std::atomic<size_t> next{0};
    unsigned workers = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers; ++w) {
        pool.emplace_back([&] {
            for (size_t i; (i = next++) < runs.size();) transfer(runs[i], root / ("run" + std::to_string(i)));
        });
    }
    for (auto& t : pool) t.join();

    // The table of outcomes, one row per path, direction and fault, seeds summed.
    std::printf("%-24s %-14s %-22s %9s %14s %9s %5s\n", "path", "direction", "fault", "completed", "failed cleanly",
                "corrupted", "hung");
    int corrupted = 0;
    for (auto& p : tool_paths) {
        for (auto& d : directions) {
            for (auto& f : faults) {
                int n[4] = {0, 0, 0, 0};
                for (auto& r : runs)
                    if (r.path == &p && r.direction == &d && r.fault == &f) ++n[static_cast<int>(r.outcome)];
                corrupted += n[2];
                std::printf("%-24s %-14s %-22s %9d %14d %9d %5d\n", p.words, d.name, f.name, n[0], n[1], n[2], n[3]);
            }
        }
    }
    for (auto& r : runs) {
        EXPECT_NE(r.outcome, Outcome::corrupted)
            << r.path->words << ", " << r.direction->name << ", " << r.fault->name << ", seed " << r.seed
            << ": reported success, file differs";
    }
    EXPECT_EQ(corrupted, 0);
}

// A clean line, and a slow one: at 19200 bit/s the host's buffers in front
// of the cable hold more than ten seconds of what the sender wrote, so the
// answer to its ZEOF comes later than one time-out.
TEST(Reliability, CleanLinesCompleteEveryDirection) {
    TempDir scratch("mailterm-reliability");
    fs::path root = scratch.path();
    static const Fault lines[] = {{"clean", ""}, {"paced 19200", "--rate 19200"}};
    std::vector<Transfer> runs;
    for (auto& p : tool_paths)
        for (auto& l : lines)
            for (auto& d : directions) runs.push_back(Transfer{&d, &l, 1, &p});
    std::vector<std::thread> pool;
    for (size_t i = 0; i < runs.size(); ++i)
        pool.emplace_back([&, i] { transfer(runs[i], root / ("clean" + std::to_string(i))); });
    for (auto& t : pool) t.join();
    for (auto& r : runs)
        EXPECT_EQ(r.outcome, Outcome::completed)
            << r.path->words << ", " << r.direction->name << ", " << r.fault->name << ": status " << r.status;
}

}  // namespace
