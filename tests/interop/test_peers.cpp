// Whole transfers between real programs: lrzsz's sz and rz and
// mailterm-zmodem, over ptys and over plain stdio, each way, in batches.
// Every file must arrive byte for byte and both sides must exit as they should.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "support/helpers.h"
#include "support/temp_dir.h"
#include "support/tool_paths.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<char>;

std::string tool() {
    const char* t = std::getenv("MAILTERM_ZMODEM_TOOL");
    return t ? t : std::string(MAILTERM_BIN_DIR) + "/mailterm-zmodem";
}

Bytes random_bytes(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<char>(g());
    return b;
}

Bytes every_byte_repeated() {
    Bytes b;
    for (int r = 0; r < 40; ++r)
        for (int v = 0; v < 256; ++v) b.insert(b.end(), 3, static_cast<char>(v));
    return b;
}

Bytes text_with_cr() {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "line @\r\nmail@\rat@@\r\r\n\x18\x11\x13 end\r\n";
    return Bytes(s.begin(), s.end());
}

struct Sample {
    std::string name;
    Bytes data;
};

std::vector<Sample> samples(bool large) {
    std::vector<Sample> v = {
        {"empty.bin", {}},
        {"one.bin", random_bytes(1, 1)},
        {"f1023.bin", random_bytes(1023, 2)},
        {"f1024.bin", random_bytes(1024, 3)},
        {"f1025.bin", random_bytes(1025, 4)},
        {"f2048.bin", random_bytes(2048, 5)},
        {"f70000.bin", random_bytes(70000, 6)},
        {"bytes.bin", every_byte_repeated()},
        {"mail.txt", text_with_cr()},
    };
    if (large) v.push_back({"random8m.bin", random_bytes(8u << 20, 7)});
    return v;
}

// The script that notes a side's status may outlive socat (it ignores the
// hang-up that ends socat), so its status can land a moment after socat has
// returned: it is waited for, up to 20 s.
// Runs a socat session. Each side's own exit status is in its rc file; socat's
// own status is not asked, as socat may report a write to a side that has
// already closed (its last bytes of a session) as an error. Only the time
// limit running out fails here.
void run_session(const std::string& cmd) {
    int status = std::system(cmd.c_str());
    ASSERT_NE(status, -1) << cmd;
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 124) << "timed out: " << cmd;
    ASSERT_FALSE(WIFSIGNALED(status)) << cmd;
}

int read_rc(const fs::path& p) {
    for (int i = 0; i < 400; ++i) {
        std::ifstream f(p);
        int rc = -1000;
        if (f >> rc) return rc;
        usleep(50000);
    }
    return -1000;
}

enum class Side { Lrzsz, Ours };

struct PeerCase {
    const char* what;
    Side sender;
    Side receiver;
    bool pty;
    const char* sz_options;   // for sz senders
    bool large;
    const char* rz_options = "";   // for rz receivers
};
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.what; }


// Every session runs with each of the tool's paths.
template <typename Param>
class SessionTest : public ::testing::TestWithParam<Param> {
protected:
    TempDir scratch{"mt_interop"};
    fs::path dir = scratch.path();
    void SetUp() override {
        fs::create_directories(dir / "src");
        fs::create_directories(dir / "drive-c");
        fs::create_directories(dir / "rz");
        fs::create_directories(dir / "rx");
    }
    void write(const Sample& s) {
        std::ofstream(dir / "src" / s.name, std::ios::binary).write(s.data.data(), static_cast<std::streamsize>(s.data.size()));
    }
    // One side as a socat address: a script running the command and keeping
    // its exit status in a file (socat limits the length of an address).
    std::string address(const std::string& command, const std::string& rc, bool pty) {
        fs::path script = dir / (rc + ".sh");
        // The shell outlives the line's hang-up and socat's end, so that it can
        // note the status.
        std::ofstream(script) << "#!/bin/sh\ntrap '' HUP TERM\n"
                              << command << " 2>>" << (dir / (rc + ".err")).string() << "\necho $? >"
                              << (dir / rc).string() << "\n";
        fs::permissions(script, fs::perms::owner_all);
        return "EXEC:" + script.string() + (pty ? ",pty,raw,echo=0" : "");
    }
};

class Peers : public SessionTest<std::tuple<PeerCase, ToolPath>> {};

TEST_P(Peers, BatchArrivesWhole) {
    const PeerCase& c = std::get<0>(GetParam());
    const ToolPath& path = std::get<1>(GetParam());
    auto files = samples(c.large);
    std::string list;
    // An odd second a while ago: what sz announces and our receiver keeps.
    const time_t sent_time = 1620284889;
    for (auto& s : files) {
        write(s);
        std::string path = (dir / "src" / s.name).string();
        struct timespec times[2] = {{sent_time, 0}, {sent_time, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        list += " " + path;
    }
    // Without MAILTERM_DRIVE_C both paths store into the current folder.
    // Our side traces, to tell how often its clock slept.
    fs::path trace = dir / "trace";
    std::string ours_env = "env -u MAILTERM_DRIVE_C MAILTERM_ZMODEM_TRACE=" + quote(trace.string()) + " ";
    std::string env = "cd " + quote((dir / "rx").string()) + " && " + ours_env;
    std::string send = c.sender == Side::Lrzsz ? std::string("sz ") + c.sz_options + list
                                               : ours_env + tool_command(tool(), path, "send" + list);
    std::string receive = c.receiver == Side::Lrzsz ? "cd " + (dir / "rz").string() + " && rz -b -y " + c.rz_options
                                                    : env + tool_command(tool(), path, "receive");
    // -t 10: when one side has ended, the other gets time to finish its own end.
    std::string cmd = "timeout 240 socat -t 10 " + address(send, "send.rc", c.pty) + " " + address(receive, "recv.rc", c.pty);
    ASSERT_NO_FATAL_FAILURE(run_session(cmd));
    EXPECT_EQ(read_rc(dir / "send.rc"), 0) << read_file(dir / "send.rc.err");
    EXPECT_EQ(read_rc(dir / "recv.rc"), 0);
    fs::path where = c.receiver == Side::Lrzsz ? dir / "rz" : dir / "rx";
    for (auto& s : files) {
        ASSERT_TRUE(fs::exists(where / s.name)) << s.name;
        EXPECT_TRUE(read_file<Bytes>(where / s.name) == s.data) << s.name << " differs";
        // sz gives the file's time and rz keeps it; so does our receiver. Our
        // sender gives none.
        struct stat st{};
        ASSERT_EQ(stat((where / s.name).c_str(), &st), 0);
        if (c.sender == Side::Lrzsz) {
            EXPECT_EQ(st.st_mtime, sent_time) << s.name;
        } else {
            EXPECT_NE(st.st_mtime, sent_time) << s.name;
        }
    }
    if (c.receiver == Side::Ours) {
        // The tool says where the files went.
        std::string text = read_file(dir / "recv.rc.err");
        EXPECT_NE(text.find("received files go to the current folder (" + (dir / "rx").string() + ")"),
                  std::string::npos) << text;
        EXPECT_NE(text.find("origin from:mail.txt saved as:.\\mail.txt<<"), std::string::npos) << text;
        // A clean line: every subpacket is taken as it comes, 8 KiB ones too.
        EXPECT_EQ(text.find("Data subpacket too long"), std::string::npos) << text;
    }
    if (c.sender == Side::Ours) {
        std::string text = read_file(dir / "send.rc.err");
        EXPECT_NE(text.find("Sending:: "), std::string::npos) << text;
    }
    // On the host descriptors the tool waits in poll on the line, never in
    // the clock: a clock that takes the busy transfer for a program waiting
    // sleeps to the next hundredth at every read, hundreds of times a MiB,
    // and the transfer crawls.
    if (*path.option == '\0') {
        std::string text = read_file(trace);
        size_t lines = 0;
        for (size_t at = text.find("the clock slept "); at != std::string::npos;
             at = text.find("the clock slept ", at + 1)) {
            ++lines;
            EXPECT_LT(std::atol(text.c_str() + at + 16), 64) << text.substr(at, 40);
        }
        EXPECT_EQ(lines, (c.sender == Side::Ours) + (c.receiver == Side::Ours)) << "sides that told their clock's sleeps";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, Peers,
    ::testing::Combine(::testing::Values(PeerCase{"sz_to_ours_pty", Side::Lrzsz, Side::Ours, true, "-b", true},
                      PeerCase{"sz_to_ours_stdio", Side::Lrzsz, Side::Ours, false, "-b", true},
                      PeerCase{"ours_to_rz_pty", Side::Ours, Side::Lrzsz, true, "", true},
                      PeerCase{"ours_to_rz_stdio", Side::Ours, Side::Lrzsz, false, "", true},
                      PeerCase{"ours_to_ours_pty", Side::Ours, Side::Ours, true, "", true},
                      PeerCase{"ours_to_ours_stdio", Side::Ours, Side::Ours, false, "", true},
                      PeerCase{"sz_escape_all_to_ours", Side::Lrzsz, Side::Ours, true, "-b -e", false},
                      PeerCase{"sz_crc16_to_ours", Side::Lrzsz, Side::Ours, true, "-b -o", false},
                      PeerCase{"sz_crc16_escape_all_to_ours", Side::Lrzsz, Side::Ours, false, "-b -o -e", false},
                      PeerCase{"sz_8k_subpackets_to_ours_pty", Side::Lrzsz, Side::Ours, true, "-b -8", false},
                      PeerCase{"sz_8k_subpackets_to_ours_stdio", Side::Lrzsz, Side::Ours, false, "-b -8", false},
                      PeerCase{"ours_to_rz_escape_all_pty", Side::Ours, Side::Lrzsz, true, "", false, "-e"},
                      PeerCase{"ours_to_rz_escape_all_stdio", Side::Ours, Side::Lrzsz, false, "", false, "-e"}),
                       ::testing::ValuesIn(tool_paths)),
    [](const ::testing::TestParamInfo<std::tuple<PeerCase, ToolPath>>& i) {
        return std::string(std::get<0>(i.param).what) + "_" + std::get<1>(i.param).words;
    });

// Failures end with status 1 (2 for a command line not understood) and say why.
struct FailCase {
    const char* what;
    const char* args;     // after the tool
    const char* peer;     // the other end, a shell command
    const char* says;     // in the tool's stderr
    int status;
};

class ToolFails : public SessionTest<ToolPath> {};

const FailCase fail_cases[] = {
    {"missing_file", "send /nonexistent/x.bin", "cat >/dev/null", "x.bin: no such file, not sent", 1},
    {"cancelling_receiver", "send SRC", "while :; do printf '\\030\\030\\030\\030\\030\\030'; sleep 0.2; done",
     "Got ZCAN", 1},
    {"cancelling_sender", "receive", "while :; do printf '\\030\\030\\030\\030\\030\\030'; sleep 0.2; done",
     "Got ZCAN", 1},
    {"no_arguments", "", "cat >/dev/null", "usage", 2},
    {"unknown_option", "--bogus receive", "cat >/dev/null", "unknown option: --bogus", 2},
    {"refused_name", "receive", "sz -b SRCDIR/a:b", "origin from:a:b refused: not a file name", 1},
    // A fifo nobody writes would hold the open for ever.
    {"fifo_to_send", "send FIFO", "cat >/dev/null", "cannot be read (not a regular file), not sent", 1},
};

TEST_P(ToolFails, ExitsWithOneAndSaysWhy) {
    for (const FailCase& f : fail_cases) {
        write({"x.bin", random_bytes(5000, 9)});
        write({"a:b", random_bytes(100, 10)});
        std::string args = f.args;
        auto at = args.find("SRC");
        if (at != std::string::npos) args.replace(at, 3, (dir / "src" / "x.bin").string());
        at = args.find("FIFO");
        if (at != std::string::npos) {
            if (!fs::exists(dir / "src" / "pipe")) {
                ASSERT_EQ(mkfifo((dir / "src" / "pipe").c_str(), 0600), 0);
            }
            args.replace(at, 4, (dir / "src" / "pipe").string());
        }
        std::string peer = f.peer;
        at = peer.find("SRCDIR");
        if (at != std::string::npos) peer.replace(at, 6, (dir / "src").string());
        fs::remove(dir / "tool.rc.err");
        std::string env = "cd " + quote((dir / "rx").string()) + " && env -u MAILTERM_DRIVE_C ";
        std::string cmd = "timeout 60 socat -t 10 " + address(env + tool_command(tool(), GetParam(), args), "tool.rc", true) + " " +
                          address(std::string("timeout 3 sh -c \"") + peer + "\"", "peer.rc", true);
        ASSERT_NO_FATAL_FAILURE(run_session(cmd));
        std::string text = read_file(dir / "tool.rc.err");
        EXPECT_EQ(read_rc(dir / "tool.rc"), f.status) << f.what << "\n" << text;
        EXPECT_NE(text.find(f.says), std::string::npos) << f.what << "\n" << text;
    }
    // Nothing was stored for the refused name.
    EXPECT_FALSE(fs::exists(dir / "rx" / "a:b"));
}

// send a missing b: a and b are sent, the missing one is named, and the
// status is 1.
TEST_P(ToolFails, SendsWhatItCanAndNamesTheRest) {
    write({"a.bin", random_bytes(3000, 11)});
    write({"b.bin", random_bytes(5000, 12)});
    std::string list = " " + (dir / "src" / "a.bin").string() + " " + (dir / "src" / "missing.bin").string() + " " +
                       (dir / "src" / "b.bin").string();
    std::string cmd = "timeout 60 socat -t 10 " +
                      address("env -u MAILTERM_DRIVE_C " + tool_command(tool(), GetParam(), "send" + list), "tool.rc", false) +
                      " " + address("cd " + quote((dir / "rz").string()) + " && rz -b -y", "rz.rc", false);
    ASSERT_NO_FATAL_FAILURE(run_session(cmd));
    std::string text = read_file(dir / "tool.rc.err");
    EXPECT_EQ(read_rc(dir / "tool.rc"), 1) << text;
    EXPECT_EQ(read_rc(dir / "rz.rc"), 0);
    EXPECT_NE(text.find("missing.bin: no such file, not sent"), std::string::npos) << text;
    // The closing line counts the file that was not there: no "complete".
    EXPECT_NE(text.find("Send incomplete: 2 of 3 files sent"), std::string::npos) << text;
    EXPECT_EQ(text.find("Send complete"), std::string::npos) << text;
    EXPECT_TRUE(read_file<Bytes>(dir / "rz" / "a.bin") == random_bytes(3000, 11));
    EXPECT_TRUE(read_file<Bytes>(dir / "rz" / "b.bin") == random_bytes(5000, 12));
}

INSTANTIATE_TEST_SUITE_P(Paths, ToolFails, ::testing::ValuesIn(tool_paths),
                         [](const ::testing::TestParamInfo<ToolPath>& i) { return std::string(i.param.words); });

}  // namespace
