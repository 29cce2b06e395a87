// A hang-up at every phase of a batch of two files (the invitation, the first
// file header, its data, its end, the second file, the closing exchange):
// each transfer ends in bounded time, says by its exit status whether every
// file came whole, and leaves in the receiving folder only the batch's files,
// each of them a true beginning of the file sent.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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

const std::string bin = MAILTERM_BIN_DIR;

struct Pair {
    const char* name;
    bool ours_send;
    bool ours_receive;
};

const Pair pairs[] = {
    {"sz -> ours", false, true},
    {"ours -> rz", true, false},
    {"ours -> ours", true, true},
};

// Bytes the sender's side has put on the line when the line goes: within
// the greeting, the first file header, the first file's data, about its end
// (3000 bytes), the second file's header and data, and past the end.
const long hangups[] = {1, 40, 120, 1500, 3100, 3300, 6000, 20000};

struct HangupRun {
    const Pair* pair;
    long hangup;
    const ToolPath* path;
    int status = 0;
    bool killed = false;
    std::string fault;   // what is wrong with the outcome, empty when nothing
};

void one_run(HangupRun& run, const fs::path& work) {
    const std::string names[2] = {"first.bin", "second.bin"};
    const std::string data[2] = {random_bytes(3000, 1), random_bytes(5000, 2)};
    fs::create_directories(work / "out");
    fs::create_directories(work / "in");
    for (int i = 0; i < 2; ++i) std::ofstream(work / "out" / names[i], std::ios::binary) << data[i];
    std::string ours = "exec env -u MAILTERM_DRIVE_C " + tool_command(quote(bin + "/mailterm-zmodem"), *run.path, "--quiet ");
    std::string files = quote((work / "out" / names[0]).string()) + " " + quote((work / "out" / names[1]).string());
    std::string sender = run.pair->ours_send ? ours + "send " + files : "exec sz -b -q " + files;
    std::string receiver = "cd " + quote((work / "in").string()) + " && " +
                           (run.pair->ours_receive ? ours + "receive" : std::string("exec rz -b -y -q"));
    std::string command = quote(bin + "/linesim") + " --hangup-after " + std::to_string(run.hangup) + " -- " +
                          quote(sender) + " -- " + quote(receiver) + " 2>/dev/null";
    run.status = run_limited(command, 90, run.killed);
    if (run.killed) {
        run.fault = "still running after 90 s";
        return;
    }
    // The tool notes its partial file after a hang-up; give it the moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int whole = 0;
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(work / "in", ec)) {
        std::string name = entry.path().filename().string();
        if (name == ".partial") continue;
        int i = name == names[0] ? 0 : name == names[1] ? 1 : -1;
        if (i < 0) {
            run.fault = "a file that is none of the batch's: " + name;
            return;
        }
        std::string got = read_file(entry.path());
        if (got.size() > data[i].size() || data[i].compare(0, got.size(), got) != 0) {
            run.fault = name + " is no beginning of the file sent";
            return;
        }
        whole += got == data[i];
    }
    for (int i = 0; i < 2; ++i)
        if (read_file(work / "out" / names[i]) != data[i]) run.fault = "the sent " + names[i] + " changed";
    if (run.status == 0 && whole < 2) run.fault = "status 0 with " + std::to_string(whole) + " of 2 files whole";
}

TEST(HangUp, EveryPhaseOfABatchEndsCleanly) {
    ASSERT_TRUE(fs::exists(bin + "/linesim"));
    TempDir scratch("mailterm-hangup");
    std::vector<HangupRun> runs;
    for (auto& p : tool_paths)
        for (auto& pair : pairs)
            for (long h : hangups) runs.push_back(HangupRun{&pair, h, &p, 0, false, {}});
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < 6; ++w)
        pool.emplace_back([&] {
            for (size_t i; (i = next++) < runs.size();) one_run(runs[i], scratch / ("run" + std::to_string(i)));
        });
    for (auto& t : pool) t.join();
    for (auto& r : runs) {
        // Past the batch's end the line never goes: both files come whole.
        if (r.hangup == hangups[std::size(hangups) - 1]) {
            EXPECT_EQ(r.status, 0) << r.pair->name << " " << r.path->words << ": the batch on a line that stays";
        }
        EXPECT_TRUE(r.fault.empty()) << r.pair->name << " " << r.path->words << ", hang-up after " << r.hangup
                                     << " bytes (status " << r.status << "): " << r.fault;
    }
}

}  // namespace
