// Faults of the host during a transfer: the peer killed, the line's pty closed
// under us, SIGTERM and SIGHUP. Ours (mailterm-zmodem) and an lrzsz peer each
// run on a pty of their own, joined by a relay in this test that injects the
// fault once a given number of bytes has gone from sender to receiver. Ours
// must end (with failure status, or by the signal), and a file already stored
// must stay whole; the file cut off must hold only bytes of its original.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/helpers.h"
#include "support/temp_dir.h"
#include "support/case_names.h"
#include "support/tool_paths.h"

namespace fs = std::filesystem;

namespace {

const std::string bin = MAILTERM_BIN_DIR;

struct Child {
    pid_t pid = -1;
    int master = -1;
    int slave = -1;   // kept open here, so the line's settings can be read after the child ends
};

// Runs argv on a new raw pty with the given environment additions, in the
// folder `cwd` when one is given; stderr goes to a file.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& err,
            const fs::path& cwd = {}) {
    Child c;
    int slave = -1;
    if (openpty(&c.master, &slave, nullptr, nullptr, nullptr) != 0) return c;
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    fcntl(c.master, F_SETFD, FD_CLOEXEC);
    c.pid = fork();
    if (c.pid == 0) {
        setsid();
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        dup2(slave, 0);
        dup2(slave, 1);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (e >= 0) dup2(e, 2);
        for (int fd = 3; fd < 256; ++fd) close(fd);
        for (auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    c.slave = slave;
    fcntl(c.slave, F_SETFD, FD_CLOEXEC);
    fcntl(c.master, F_SETFL, O_NONBLOCK);
    return c;
}

enum class Fault { kill_peer, close_our_line, sigterm, sighup };

struct FaultCase {
    const char* what;
    bool ours_receive;   // ours receives from sz, else ours sends to rz
    Fault fault;
    size_t after;        // bytes from sender to receiver before the fault
};

const FaultCase cases[] = {
    {"sz killed while ours receives", true, Fault::kill_peer, 1u << 20},
    {"rz killed while ours sends", false, Fault::kill_peer, 1u << 20},
    {"our pty closed while receiving", true, Fault::close_our_line, 1u << 20},
    {"our pty closed while sending", false, Fault::close_our_line, 1u << 20},
    {"SIGTERM while receiving", true, Fault::sigterm, 1u << 20},
    {"SIGHUP while receiving", true, Fault::sighup, 1u << 20},
    {"SIGTERM while sending", false, Fault::sigterm, 1u << 20},
    {"SIGHUP while sending", false, Fault::sighup, 1u << 20},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.what; }

// Every fault on each of the tool's paths.
class HostFault : public ::testing::TestWithParam<std::tuple<FaultCase, ToolPath>> {
protected:
    void SetUp() override {
        fs::create_directories(work / "src");
        fs::create_directories(work / "rx");
        fs::create_directories(work / "rz");
        std::mt19937 gen(7);
        small.resize(3000);
        for (auto& ch : small) ch = static_cast<char>(gen());
        big.resize(8u << 20);
        for (auto& ch : big) ch = static_cast<char>(gen());
        std::ofstream(work / "src" / "small.bin", std::ios::binary) << small;
        std::ofstream(work / "src" / "big.bin", std::ios::binary) << big;
    }
    TempDir scratch{"mailterm-hostfault"};
    fs::path work = scratch.path();
    std::string small, big;
};

TEST_P(HostFault, OursEndsAndKeepsWhatWasStored) {
    const FaultCase& c = std::get<0>(GetParam());
    const ToolPath& path = std::get<1>(GetParam());
    ASSERT_TRUE(fs::exists(bin + "/mailterm-zmodem"));
    // A dead line's time-outs pass quickly; a live one keeps real time.
    // Without MAILTERM_DRIVE_C a receive stores into the folder it runs in.
    unsetenv("MAILTERM_DRIVE_C");
    std::vector<std::string> our_env = {"MAILTERM_SKIP_IDLE=300:30000"};
    std::vector<std::string> ours_argv = {bin + "/mailterm-zmodem"};
    if (*path.option) ours_argv.push_back(path.option);
    std::string small_path = (work / "src" / "small.bin").string(), big_path = (work / "src" / "big.bin").string();
    Child ours, peer;
    if (c.ours_receive) {
        ours_argv.push_back("receive");
        ours = spawn(ours_argv, our_env, work / "ours.err", work / "rx");
        peer = spawn({"sz", "-b", small_path, big_path}, {}, work / "peer.err");
    } else {
        for (auto& a : {std::string("send"), small_path, big_path}) ours_argv.push_back(a);
        ours = spawn(ours_argv, our_env, work / "ours.err");
        std::string cd = "cd '" + (work / "rz").string() + "' && exec rz -b -y";
        peer = spawn({"/bin/sh", "-c", cd}, {}, work / "peer.err");
    }
    ASSERT_GT(ours.pid, 0);
    ASSERT_GT(peer.pid, 0);
    termios line_before{};
    ASSERT_EQ(tcgetattr(ours.slave, &line_before), 0);
    int sender = c.ours_receive ? peer.master : ours.master;

    // Relay until the fault, then keep draining our line until ours ends. The
    // limit only keeps a hang from stopping the suite.
    size_t carried = 0;
    bool faulted = false;
    int status = 0;
    bool ended = false;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    char buffer[65536];
    while (std::chrono::steady_clock::now() < limit) {
        pid_t r = waitpid(ours.pid, &status, WNOHANG);
        if (r == ours.pid) {
            ended = true;
            break;
        }
        pollfd fds[2];
        int n = 0;
        if (ours.master >= 0) fds[n++] = pollfd{ours.master, POLLIN, 0};
        if (!faulted || c.fault != Fault::kill_peer) fds[n++] = pollfd{peer.master, POLLIN, 0};
        poll(fds, static_cast<nfds_t>(n), 20);
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) continue;
            if (faulted) continue;   // after the fault nothing more reaches the peer
            int to = fds[i].fd == ours.master ? peer.master : ours.master;
            for (ssize_t off = 0; off < got;) {
                ssize_t w = write(to, buffer + off, static_cast<size_t>(got - off));
                if (w > 0) {
                    off += w;
                } else {
                    pollfd out{to, POLLOUT, 0};
                    poll(&out, 1, 20);
                }
            }
            if (fds[i].fd == sender) carried += static_cast<size_t>(got);
        }
        if (!faulted && carried >= c.after) {
            faulted = true;
            switch (c.fault) {
            case Fault::kill_peer: kill(peer.pid, SIGKILL); break;
            case Fault::close_our_line:
                close(ours.master);
                ours.master = -1;
                break;
            case Fault::sigterm: kill(ours.pid, SIGTERM); break;
            case Fault::sighup: kill(ours.pid, SIGHUP); break;
            }
        }
    }
    if (!ended) {
        kill(ours.pid, SIGKILL);
        waitpid(ours.pid, &status, 0);
    }
    kill(peer.pid, SIGKILL);
    waitpid(peer.pid, nullptr, 0);
    // Ours gives its line back as it found it (a closed line has nothing left to give).
    if (c.fault != Fault::close_our_line) {
        termios line_after{};
        ASSERT_EQ(tcgetattr(ours.slave, &line_after), 0);
        EXPECT_EQ(line_after.c_iflag, line_before.c_iflag) << c.what;
        EXPECT_EQ(line_after.c_oflag, line_before.c_oflag) << c.what;
        EXPECT_EQ(line_after.c_cflag, line_before.c_cflag) << c.what;
        EXPECT_EQ(line_after.c_lflag, line_before.c_lflag) << c.what;
        EXPECT_EQ(cfgetospeed(&line_after), cfgetospeed(&line_before)) << c.what;
    }
    if (ours.master >= 0) close(ours.master);
    close(ours.slave);
    close(peer.master);
    close(peer.slave);

    std::string err = read_file(work / "ours.err");
    ASSERT_TRUE(faulted) << "the transfer ended before the fault; carried " << carried << "\n" << err;
    ASSERT_TRUE(ended) << c.what << ": ours did not end\n" << err;
    if (c.fault == Fault::sigterm) {
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << err;
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
    } else if (c.fault == Fault::sighup) {
        // A hang-up is a transfer that did not end whole: its outcome line, then 1.
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << err;
        EXPECT_EQ(WEXITSTATUS(status), 1) << err;
        // The cut file's outcome names its bytes ("kept N of M" received,
        // "at N of M" sent), whether the hang-up or the line's end was seen first.
        EXPECT_TRUE(err.find("big.bin: the line hung up") != std::string::npos ||
                    err.find(c.ours_receive ? "big.bin: the sender has gone" : "big.bin: the receiver has gone") !=
                        std::string::npos)
            << err;
        EXPECT_NE(err.find(c.ours_receive ? " kept " : " at "), std::string::npos) << err;
        EXPECT_NE(err.find(" of 8388608 bytes"), std::string::npos) << err;
        EXPECT_NE(err.find(c.ours_receive ? "1 of 2 files received" : "1 of 2 files sent"), std::string::npos) << err;
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << err;
        EXPECT_EQ(WEXITSTATUS(status), 1) << err;
        // The status lines say why it failed: a lost carrier, or what the
        // header reader got instead of an answer.
        EXPECT_TRUE(err.find("Carrier lost") != std::string::npos || err.find("Got ") != std::string::npos) << err;
    }

    // The whole small file arrived before the fault and stays whole; the big
    // one, cut off, holds only its own first bytes.
    fs::path into = c.ours_receive ? work / "rx" : work / "rz";
    EXPECT_EQ(read_file(into / "small.bin"), small) << c.what;
    if (fs::exists(into / "big.bin")) {
        std::string part = read_file(into / "big.bin");
        EXPECT_LT(part.size(), big.size()) << c.what;
        EXPECT_TRUE(part.size() <= big.size() && big.compare(0, part.size(), part) == 0)
            << c.what << ": the partial file holds bytes that were not sent";
    }
    // A sender's own files are never touched.
    EXPECT_EQ(read_file(work / "src" / "small.bin"), small);
    EXPECT_EQ(read_file(work / "src" / "big.bin"), big);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostFault, ::testing::Combine(::testing::ValuesIn(cases), ::testing::ValuesIn(tool_paths)),
                         [](const ::testing::TestParamInfo<std::tuple<FaultCase, ToolPath>>& i) {
                             return case_words(std::string(std::get<0>(i.param).what) + " " + std::get<1>(i.param).words);
                         });

}  // namespace
