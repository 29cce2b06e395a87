// mailterm-zmodem on descriptors that are no good line: a pipe whose reader
// has gone (SIGPIPE), an input that ends at once, a peer that stops reading
// (a full pipe), a terminal nobody answers on. Each ends with a clear line
// on stderr and status 1, never by a signal, and the sender's file and the
// terminal's settings are as they were.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "support/helpers.h"
#include "support/temp_dir.h"
#include "support/tool_paths.h"

namespace fs = std::filesystem;

namespace {

std::string tool() { return std::string(MAILTERM_BIN_DIR) + "/mailterm-zmodem"; }

struct BadCase {
    const char* what;
    // The shell command around the tool: TOOL is replaced by its command
    // line, FILE by a 2 MB file to send, HOLD by a peer that holds its end of
    // the pipe open, reading and writing nothing, until the tool has ended.
    const char* shell;
    // Lines any one of which says clearly what happened.
    const char* says[3];
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.what; }

const BadCase bad_cases[] = {
    // The reader of our output is gone before we write: EPIPE, not SIGPIPE.
    {"reader_gone_before_a_send", "HOLD | TOOL send FILE | true",
     {"the receiver has gone", "no answer from the receiver", "Carrier lost"}},
    {"reader_gone_before_a_receive", "HOLD | TOOL receive | true",
     {"Carrier lost", "sender doesn't answer", "the sender has gone"}},
    // Our input ends at once: the peer closed its end.
    {"input_ends_at_once_on_a_receive", "TOOL receive </dev/null | cat >/dev/null", {"Carrier lost", "Nothing received", "sender doesn't answer"}},
    // The peer never reads: the pipe and our queue fill, and the held line ends the send.
    {"peer_that_stops_reading", "HOLD | TOOL send FILE | HOLD",
     {"Line held for 30 s", "no answer from the receiver", "the line is held"}},
};

class BadInput : public ::testing::TestWithParam<std::tuple<BadCase, ToolPath>> {
protected:
    TempDir scratch{"mt_badinput"};
    fs::path dir = scratch.path();
};

TEST_P(BadInput, EndsWithAClearLineAndStatusOne) {
    const BadCase& c = std::get<0>(GetParam());
    const ToolPath& path = std::get<1>(GetParam());
    std::mt19937 g(3);
    std::string data(2u << 20, '\0');
    for (auto& ch : data) ch = static_cast<char>(g());
    write_file(dir / "big.bin", data);
    fs::create_directories(dir / "rx");
    std::string cmd = c.shell;
    // A silent line's time-outs pass quickly; the cases end on what the line does.
    std::string run = "env -u MAILTERM_DRIVE_C MAILTERM_SKIP_IDLE=300:30000 " + tool_command(quote(tool()), path, "") + " ";
    // The tool's status, from inside the pipeline.
    size_t at = cmd.find("TOOL ");
    ASSERT_NE(at, std::string::npos);
    size_t end = cmd.find(" |", at);
    if (end == std::string::npos) end = cmd.size();
    std::string args = cmd.substr(at + 5, end - at - 5);
    size_t f = args.find("FILE");
    if (f != std::string::npos) args.replace(f, 4, quote((dir / "big.bin").string()));
    std::string part = "{ " + run + args + " 2>" + quote((dir / "tool.err").string()) + "; echo $? >" +
                       quote((dir / "tool.rc").string()) + "; }";
    cmd.replace(at, end - at, part);
    const std::string hold = "{ while [ ! -e " + quote((dir / "tool.rc").string()) + " ]; do sleep 0.05; done; }";
    for (size_t h; (h = cmd.find("HOLD")) != std::string::npos;) cmd.replace(h, 4, hold);
    std::string full = "cd " + quote((dir / "rx").string()) + " && timeout 120 sh -c " + quote(cmd) + " 2>/dev/null";
    std::system(full.c_str());
    std::string err = read_file(dir / "tool.err");
    std::string rc = read_file(dir / "tool.rc");
    ASSERT_FALSE(rc.empty()) << "the tool never ended: " << err;
    // 1, not 128 + a signal: nothing ended it from outside.
    EXPECT_EQ(std::atoi(rc.c_str()), 1) << err;
    bool clear = false;
    for (const char* s : c.says)
        if (s && err.find(s) != std::string::npos) clear = true;
    EXPECT_TRUE(clear) << err;
    EXPECT_TRUE(read_file(dir / "big.bin") == data) << "the file sent is left as it was";
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInput, ::testing::Combine(::testing::ValuesIn(bad_cases), ::testing::ValuesIn(tool_paths)),
                         [](const ::testing::TestParamInfo<std::tuple<BadCase, ToolPath>>& i) {
                             return std::string(std::get<0>(i.param).what) + "_" + std::get<1>(i.param).words;
                         });

// A terminal nobody answers on: the send gives up with a clear line and the
// terminal gets its settings back.
TEST(BadInputTerminal, ASendNobodyAnswersEndsAndGivesTheTerminalBack) {
    TempDir scratch("mt_badinput");
    fs::path dir = scratch.path();
    write_file(dir / "a.bin", std::string(5000, 'a'));
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        dup2(slave, 0);
        dup2(slave, 1);
        int e = open((dir / "tool.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(e, 2);
        for (int fd = 3; fd < 64; ++fd) close(fd);
        unsetenv("MAILTERM_DRIVE_C");
        execl(tool().c_str(), "mailterm-zmodem", "send", (dir / "a.bin").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // What the tool writes to the terminal is read and dropped, as a terminal would show it.
    int status = 0;
    fcntl(master, F_SETFL, O_NONBLOCK);
    for (;;) {
        char buf[4096];
        while (read(master, buf, sizeof buf) > 0) {
        }
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        usleep(20000);
    }
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    close(master);
    close(slave);
    std::string err = read_file(dir / "tool.err");
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_NE(err.find("no answer from the receiver"), std::string::npos) << err;
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
}

}  // namespace
