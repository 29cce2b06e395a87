// mailterm-zmodem's command line as sz and rz users expect it: the usage on
// stdout with 0 when asked for, on stderr with 2 when the line is not
// understood, the version, and -q as --quiet; and --emulated reaching the
// program that carries that path, beside the tool itself.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs the tool (the one built, unless another command is given) with its stdin
// and stdout on /dev/null-like ends; stdout and stderr go to files in a
// folder of this test's own.
Outcome run_tool(const std::string& args, const fs::path& dir,
                 const std::string& tool = "'" + std::string(MAILTERM_BIN_DIR) + "/mailterm-zmodem'") {
    // The case's own redirections come last, so they win.
    std::string cmd = "cd '" + dir.string() + "' && " + tool + " >out 2>err </dev/null " + args;
    int s = std::system(cmd.c_str());
    Outcome o;
    o.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    auto slurp = [](const fs::path& p) {
        std::string t;
        if (FILE* f = std::fopen(p.c_str(), "rb")) {
            char b[4096];
            size_t n;
            while ((n = std::fread(b, 1, sizeof b, f)) > 0) t.append(b, n);
            std::fclose(f);
        }
        return t;
    };
    o.out = slurp(dir / "out");
    o.err = slurp(dir / "err");
    return o;
}

struct LineCase {
    const char* words;
    const char* args;
    int status;
    const char* out;   // in stdout ("" : stdout empty)
    const char* err;   // in stderr ("" : stderr empty)
};

const LineCase line_cases[] = {
    {"long_help", "--help", 0, "usage: mailterm-zmodem", ""},
    {"short_help", "-h", 0, "usage: mailterm-zmodem", ""},
    {"help_after_a_command", "receive --help", 0, "usage: mailterm-zmodem", ""},
    {"version", "--version", 0, "mailterm-zmodem 1.0", ""},
    {"unknown_option", "--frobnicate receive", 2, "", "unknown option: --frobnicate"},
    {"unknown_short_option", "-x send a", 2, "", "unknown option: -x"},
    {"no_command", "", 2, "", "no command (send or receive)"},
    {"unknown_command", "fetch", 2, "", "unknown command: fetch"},
    {"send_without_files", "send", 2, "", "send: no file named"},
    {"receive_with_a_file", "receive x", 2, "", "receive takes no file"},
    // A descriptor that is no line: a quiet refusal is still a clear one.
    {"quiet_receive_from_a_file", "-q receive <in", 1, "", "standard input is a regular file, not a line to a peer"},
    {"receive_from_a_closed_input", "receive <&-", 1, "", "standard input is not open"},
    // The emulated PC's line is the same pair of descriptors, refused alike.
    {"emulated_receive_into_a_file", "--emulated -q receive", 1, "",
     "standard output is a regular file, not a line to a peer"},
    {"emulated_receive_from_a_closed_input", "--emulated receive <&-", 1, "", "standard input is not open"},
    {"emulated_send_from_a_folder", "--emulated send in <.", 1, "", "standard input is a folder"},
};

class CommandLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommandLine, GivesItsStatusAndSaysWhereItShould) {
    const LineCase& c = GetParam();
    TempDir scratch("mt_cmdline");
    fs::path dir = scratch.path();
    // stdin is /dev/null and stdout a file unless the case says otherwise:
    // only the cases that get as far as the line see them.
    // "in" is a plain file the cases may read from or name.
    std::FILE* f = std::fopen((dir / "in").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    Outcome o = run_tool(c.args, dir);
    EXPECT_EQ(o.status, c.status) << o.err;
    if (*c.out) {
        EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
    } else {
        EXPECT_EQ(o.out, "");
    }
    if (*c.err) {
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    } else {
        EXPECT_EQ(o.err, "");
    }
    // A line not understood shows the usage where the user looks for the error.
    if (c.status == 2) {
        EXPECT_NE(o.err.find("usage: mailterm-zmodem"), std::string::npos) << o.err;
    }
    // Nothing is stored or left in the folder it ran in.
    for (auto& e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        EXPECT_TRUE(n == "out" || n == "err" || n == "in") << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, CommandLine, ::testing::ValuesIn(line_cases),
                         [](const ::testing::TestParamInfo<LineCase>& i) { return std::string(i.param.words); });

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.words; }

// --emulated runs mailterm-zmodem-emulated from the folder the tool's own
// file lies in, whatever name or folder the tool was started by, and says so
// when it is not there. The emulated path shows itself by refusing a drive C:
// that is no folder, which the host path never looks at.
struct BesideCase {
    const char* words;
    bool alone;         // a copy of the tool in a folder without its companion; else a link to the built one
    int status;
    const char* err;
};

const BesideCase beside_cases[] = {
    {"through_a_link_found_beside_the_tool_s_file", false, 1, "MAILTERM_DRIVE_C is no folder to receive into"},
    {"missing_beside_the_tool_named", true, 1, "--emulated needs "},
};

class EmulatedProgram : public ::testing::TestWithParam<BesideCase> {};

TEST_P(EmulatedProgram, IsRunOrNamed) {
    const BesideCase& c = GetParam();
    TempDir scratch("mt_beside");
    fs::path dir = scratch.path();
    fs::path tool = dir / "zm";
    fs::path built = fs::path(MAILTERM_BIN_DIR) / "mailterm-zmodem";
    if (c.alone) {
        fs::copy_file(built, tool);
    } else {
        fs::create_symlink(built, tool);
    }
    // Both ends may be a line (no file), so the emulated program goes on to the drive.
    std::string command = "env MAILTERM_DRIVE_C='" + (dir / "none").string() + "' '" + tool.string() + "'";
    Outcome o = run_tool("--emulated receive >/dev/null", dir, command);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    if (c.alone) {
        // The path it looked at: beside the tool's file, not on PATH.
        EXPECT_NE(o.err.find((dir / "mailterm-zmodem-emulated").string()), std::string::npos) << o.err;
    }
    EXPECT_EQ(o.out, "");
}

INSTANTIATE_TEST_SUITE_P(Beside, EmulatedProgram, ::testing::ValuesIn(beside_cases),
                         [](const ::testing::TestParamInfo<BesideCase>& i) { return std::string(i.param.words); });

void PrintTo(const BesideCase& c, std::ostream* os) { *os << c.words; }

}  // namespace
