// What mailterm-zmodem tells a person, against real sz through linesim: its
// exit status for a transfer that did not end whole, SIGINT cancelling a
// receive (sz told, the part kept), the progress line updated in place when
// stderr is a terminal, and --quiet printing only the outcomes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "support/helpers.h"
#include "support/temp_dir.h"
#include "support/tool_paths.h"

namespace fs = std::filesystem;

namespace {

// A status noted by a shell in a file; -1000 while it is not there.
int status_in(const fs::path& p) {
    std::string s = read_file(p);
    return s.empty() ? -1000 : std::atoi(s.c_str());
}

// On each of the tool's paths; received files go to the folder it runs in.
class ToolView : public ::testing::TestWithParam<ToolPath> {
protected:
    TempDir scratch{"mt_toolview"};
    fs::path dir = scratch.path();
    void SetUp() override { fs::create_directories(dir / "rx"); }
    fs::path received(const std::string& name) const { return dir / "rx" / name; }
    std::string tool_in_rx(const std::string& args) const {
        return "cd " + quote((dir / "rx").string()) + " && env -u MAILTERM_DRIVE_C " +
               tool_command(quote(bin_path("mailterm-zmodem")), GetParam(), args);
    }
    // sz on one end of linesim, the tool on the other; each side's status and
    // stderr in files; `tool_err` may name another place for the tool's stderr.
    std::string session(const std::string& linesim_options, const std::string& file, const std::string& tool_args,
                        const std::string& tool_err = "") const {
        // Each shell outlives its line's hang-up to note the status.
        std::string sz = "trap '' HUP; sz -b " + quote(file) + " 2>" + quote((dir / "sz.err").string()) +
                         "; echo $? >" + quote((dir / "sz.rc").string());
        std::string run = "echo $$ >" + quote((dir / "tool.pid").string()) + "; cd " + quote((dir / "rx").string()) +
                          " && exec " + tool_command(quote(bin_path("mailterm-zmodem")), GetParam(), tool_args);
        std::string tool = "trap '' HUP INT; env -u MAILTERM_DRIVE_C sh -c " + quote(run) + " 2>" + quote(tool_err.empty() ? (dir / "tool.err").string() : tool_err) +
                           "; echo $? >" + quote((dir / "tool.rc").string());
        return "timeout 120 " + quote(bin_path("linesim")) + " " + linesim_options + " -- " + quote(sz) + " -- " +
               quote(tool) + " 2>/dev/null";
    }
};

// A line cut in mid-file (its end closed, as a pipe or a socket ends): the
// part is kept, the tool says so and exits 1.
TEST_P(ToolView, ACutLineIsNoSuccess) {
    write_file(dir / "cut.bin", random_bytes(60000, 1));
    auto script = [&](const std::string& name, const std::string& body) {
        fs::path p = dir / name;
        write_file(p, "#!/bin/sh\n" + body + "\n");
        fs::permissions(p, fs::perms::owner_all);
        return "EXEC:" + p.string();
    };
    std::string sender = script("send.sh", "sz -b " + quote((dir / "cut.bin").string()) +
                                               " 2>/dev/null | dd bs=4096 count=20000 iflag=count_bytes 2>/dev/null");
    std::string receiver = script("recv.sh", "trap '' HUP TERM\n" + tool_in_rx("receive") + " 2>" +
                                                 quote((dir / "tool.err").string()) + "; echo $? >" +
                                                 quote((dir / "tool.rc").string()));
    std::system(("timeout 60 socat -t 10 " + sender + " " + receiver + " 2>/dev/null").c_str());
    for (int i = 0; i < 200 && status_in(dir / "tool.rc") == -1000; ++i) usleep(50000);
    std::string err = read_file(dir / "tool.err");
    EXPECT_EQ(status_in(dir / "tool.rc"), 1) << err;
    EXPECT_NE(err.find("cut.bin: the sender has gone, kept "), std::string::npos) << err;
    EXPECT_NE(err.find("Receive incomplete: 0 of 1 files received"), std::string::npos) << err;
    ASSERT_TRUE(fs::exists(received("cut.bin")));
    EXPECT_LT(fs::file_size(received("cut.bin")), 60000u);
}

// SIGINT while a file comes in: sz gets the abort sequence and exits with a
// failure, the part received is kept, the tool exits 1.
TEST_P(ToolView, SigintCancelsAReceive) {
    write_file(dir / "long.bin", random_bytes(400000, 2));
    std::string cmd = session("--rate 115200", (dir / "long.bin").string(), "receive");
    std::thread run([&] { std::system(cmd.c_str()); });
    pid_t tool = 0;
    for (int i = 0; i < 400 && !(fs::exists(received("long.bin")) && fs::file_size(received("long.bin")) > 20000);
         ++i)
        usleep(25000);
    tool = status_in(dir / "tool.pid");
    ASSERT_GT(tool, 0);
    kill(tool, SIGINT);
    run.join();
    std::string err = read_file(dir / "tool.err");
    EXPECT_EQ(status_in(dir / "tool.rc"), 1) << err;
    EXPECT_NE(err.find("long.bin: cancelled by the user, kept "), std::string::npos) << err;
    EXPECT_NE(err.find("Receive cancelled: 0 of 1 files received"), std::string::npos) << err;
    EXPECT_NE(status_in(dir / "sz.rc"), 0);
    EXPECT_NE(read_file(dir / "sz.err").find("ZCAN"), std::string::npos) << "sz is told the other side cancelled";
    ASSERT_TRUE(fs::exists(received("long.bin")));
    EXPECT_GT(fs::file_size(received("long.bin")), 20000u);
    EXPECT_LT(fs::file_size(received("long.bin")), 400000u);
}

// SIGHUP while a file comes in: the file's outcome line says how much was
// kept, and the tool exits 1.
TEST_P(ToolView, SighupEndsAReceiveWithItsOutcome) {
    write_file(dir / "long.bin", random_bytes(400000, 5));
    std::string cmd = session("--rate 115200", (dir / "long.bin").string(), "receive");
    std::thread run([&] { std::system(cmd.c_str()); });
    for (int i = 0; i < 400 && !(fs::exists(received("long.bin")) && fs::file_size(received("long.bin")) > 20000);
         ++i)
        usleep(25000);
    pid_t tool = status_in(dir / "tool.pid");
    ASSERT_GT(tool, 0);
    kill(tool, SIGHUP);
    run.join();
    std::string err = read_file(dir / "tool.err");
    EXPECT_EQ(status_in(dir / "tool.rc"), 1) << err;
    size_t at = err.find("long.bin: the line hung up, kept ");
    ASSERT_NE(at, std::string::npos) << err;
    // The line names as many bytes as the file holds: nothing written was lost.
    unsigned long kept = std::strtoul(err.c_str() + at + std::strlen("long.bin: the line hung up, kept "), nullptr, 10);
    ASSERT_TRUE(fs::exists(received("long.bin")));
    EXPECT_EQ(fs::file_size(received("long.bin")), kept) << err;
    EXPECT_EQ(read_file(received("long.bin")), read_file(dir / "long.bin").substr(0, kept));
    EXPECT_NE(err.find(" of 400000 bytes"), std::string::npos) << err;
}

// With stderr on a terminal, the progress is one line drawn again in place
// (carriage return, the line, erase to its end); the outcome ends it.
TEST_P(ToolView, OnATerminalTheProgressIsOneLineInPlace) {
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    write_file(dir / "paced.bin", random_bytes(40000, 3));
    std::string cmd = session("--rate 115200", (dir / "paced.bin").string(), "receive", name);
    std::thread run([&] { std::system(cmd.c_str()); });
    std::string seen;
    fcntl(master, F_SETFL, O_NONBLOCK);
    for (int i = 0; i < 1200 && status_in(dir / "tool.rc") == -1000; ++i) {
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<size_t>(n));
        else usleep(10000);
    }
    run.join();
    for (;;) {
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<size_t>(n));
    }
    close(master);
    close(slave);
    EXPECT_EQ(status_in(dir / "tool.rc"), 0) << seen;
    // Several drawings of the one line, none of them ended by a newline.
    size_t drawings = 0;
    for (size_t at = 0; (at = seen.find("\rpaced.bin  ", at)) != std::string::npos; ++at) {
        ++drawings;
        size_t end = seen.find("\033[K", at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(seen.substr(at, end - at).find('\n'), std::string::npos);
    }
    EXPECT_GE(drawings, 3u) << seen;
    EXPECT_NE(seen.find("Received paced.bin: 40000 bytes in "), std::string::npos) << seen;
}

// --quiet: the outcome lines only, none of the status lines.
TEST_P(ToolView, QuietPrintsOnlyTheOutcomes) {
    write_file(dir / "q.bin", random_bytes(5000, 4));
    std::system(session("", (dir / "q.bin").string(), "--quiet receive").c_str());
    std::string err = read_file(dir / "tool.err");
    EXPECT_EQ(status_in(dir / "tool.rc"), 0) << err;
    EXPECT_NE(err.find("Received q.bin: 5000 bytes in "), std::string::npos) << err;
    EXPECT_NE(err.find("Receive complete"), std::string::npos) << err;
    EXPECT_EQ(err.find("origin from:"), std::string::npos) << err;
    EXPECT_EQ(err.find("Trying to wakeup sender"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Paths, ToolView, ::testing::ValuesIn(tool_paths),
                         [](const ::testing::TestParamInfo<ToolPath>& i) { return std::string(i.param.words); });

}  // namespace
