// A cancel reaches the peer first: SIGINT on mailterm-zmodem sending to rz
// over a paced linesim cable drops what was queued for the line, so rz gets
// the abort sequence before the data the sender had already handed over.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "support/helpers.h"
#include "support/temp_dir.h"
#include "support/tool_paths.h"

namespace fs = std::filesystem;

namespace {

// A number that follows `label` in `text`; -1 when it is not there.
long number_after(const std::string& text, const std::string& label) {
    size_t at = text.rfind(label);
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + label.size());
}

// On each of the tool's paths.
class CancelFirst : public ::testing::TestWithParam<ToolPath> {
protected:
    TempDir scratch{"mt-cancel"};
    fs::path dir = scratch.path();
    void SetUp() override { fs::create_directories(dir / "rx"); }
    fs::path at(const std::string& name) const { return dir / name; }
};

TEST_P(CancelFirst, SigintOnASendReachesRzBeforeTheQueuedData) {
    const size_t size = 300000;
    write_file(at("big.bin"), random_bytes(size, 22));
    // Each shell outlives its line's hang-up to note its status.
    std::string tool = "trap '' HUP INT; sh -c " +
                       quote("echo $$ >" + quote(at("tool.pid").string()) + "; exec " +
                             tool_command(quote(bin_path("mailterm-zmodem")), GetParam(), "send " + quote(at("big.bin").string()))) +
                       " 2>" + quote(at("tool.err").string()) + "; echo $? >" + quote(at("tool.rc").string());
    std::string rz = "trap '' HUP; cd " + quote(at("rx").string()) + " && rz -b 2>" + quote(at("rz.err").string()) +
                     "; echo $? >" + quote(at("rz.rc").string());
    // 2000 characters a second: the sender gets well ahead of the line.
    std::string cmd = "timeout 120 " + quote(bin_path("linesim")) + " --rate 20000 -- " + quote(tool) + " -- " + quote(rz) +
                      " 2>" + quote(at("linesim.err").string());
    std::thread run([&] { std::system(cmd.c_str()); });

    // The plain progress lines (one a second) say how far the sender is.
    long before = -1;
    for (int i = 0; i < 1200 && before < 30000; ++i) {
        before = number_after(read_file(at("tool.err")), "big.bin  ");
        usleep(25000);
    }
    pid_t pid = std::atoi(read_file(at("tool.pid")).c_str());
    if (before < 30000 || pid <= 0) {
        run.join();
        FAIL() << "the send never got going: " << read_file(at("tool.err"));
    }
    auto signalled = std::chrono::steady_clock::now();
    kill(pid, SIGINT);
    for (int i = 0; i < 2400 && read_file(at("rz.rc")).empty(); ++i) usleep(25000);
    auto rz_done = std::chrono::steady_clock::now();
    run.join();

    std::string tool_err = read_file(at("tool.err"));
    std::string rz_err = read_file(at("rz.err"));
    std::string line = read_file(at("linesim.err"));
    EXPECT_EQ(std::atoi(read_file(at("tool.rc")).c_str()), 1) << tool_err;
    EXPECT_NE(tool_err.find("Send cancelled: 0 of 1 files sent"), std::string::npos) << tool_err;
    ASSERT_FALSE(read_file(at("rz.rc")).empty()) << "rz never ended: " << rz_err;
    EXPECT_NE(std::atoi(read_file(at("rz.rc")).c_str()), 0) << rz_err;
    EXPECT_NE(rz_err.find("Sender Canceled"), std::string::npos) << "rz's verdict: " << rz_err;

    // The abort came before the line had carried what the sender had given
    // it: all the cable delivered, the abort included, is less than the data
    // that had left the sender's port.
    long handed = number_after(tool_err, "big.bin: cancelled by the user, at most ");
    size_t a_to_b = line.find("A->B:");
    long delivered = a_to_b == std::string::npos ? -1 : number_after(line.substr(a_to_b, line.find('\n', a_to_b) - a_to_b), "delivered ");
    ASSERT_GT(handed, 0) << tool_err;
    ASSERT_GT(delivered, 0) << line;
    // Through the emulated PC the port's queue is the driver's ring, which
    // the progress line has not counted past; the host port's queue holds
    // tens of KiB that the progress line counted and the cancel dropped.
    // The ring is about as long as the line's own bytes (headers, escapes)
    // that the count delivered holds beside the data, so only the host
    // port's drop shows in it.
    if (*GetParam().option) {
        EXPECT_GE(handed, before) << tool_err;
    } else {
        EXPECT_LT(handed, static_cast<long>(size)) << tool_err;
        EXPECT_LT(delivered, handed) << "the abort waited behind the queued data\n" << line << tool_err;
    }
    // On either path bytes the sender had written to its line before the
    // abort never reached rz: the flush dropped them from the cable.
    long flushed = a_to_b == std::string::npos ? -1 : number_after(line.substr(a_to_b, line.find('\n', a_to_b) - a_to_b), "flushed by the sender ");
    EXPECT_GT(flushed, 0) << "the abort waited behind the queued data\n" << line << tool_err;
    double seconds = std::chrono::duration<double>(rz_done - signalled).count();
    RecordProperty("rz_saw_the_cancel_after_ms", static_cast<int>(seconds * 1000));
    std::printf("rz saw the cancel %.2f s after SIGINT; the line carried %ld bytes of the %ld handed over\n", seconds,
                delivered, handed);
}

INSTANTIATE_TEST_SUITE_P(Paths, CancelFirst, ::testing::ValuesIn(tool_paths),
                         [](const ::testing::TestParamInfo<ToolPath>& i) { return std::string(i.param.words); });

}  // namespace
