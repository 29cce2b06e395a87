// Received files are never lost: two files of one name from lrzsz's sz are
// both kept, and a transfer cut by a hang-up on linesim is continued from
// where it stopped, by our receiver for sz and by rz for our sender.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/helpers.h"
#include "support/temp_dir.h"
#include "support/tool_paths.h"

namespace fs = std::filesystem;

namespace {

const std::string bin = MAILTERM_BIN_DIR;

// The line bytes linesim says it read from both sides.
unsigned long long line_bytes(const std::string& err, const char* way) {
    std::string key = std::string("linesim: ") + way + ": read ";
    size_t at = err.find(key);
    if (at == std::string::npos) return ~0ull;
    return std::strtoull(err.c_str() + at + key.size(), nullptr, 10);
}

class KeepAndResume : public ::testing::Test {
protected:
    TempDir scratch{"mt-resume"};
    fs::path dir = scratch.path();
    std::string err;
    // The tool's path; null: through the emulated PC onto MAILTERM_DRIVE_C,
    // whose c:\Korvane\Mails\Received takes the files. On a path, the files
    // go to the folder the tool runs in.
    const ToolPath* path = nullptr;
    fs::path received() const { return path ? dir / "rx" : dir / "drive-c" / "Korvane" / "Mails" / "Received"; }
    void SetUp() override {
        fs::create_directories(dir / "drive-c");
        fs::create_directories(dir / "rx");
        fs::create_directories(dir / "rz");
    }
    // Run by exec, so that linesim waits for the tool itself: after a hang-up
    // it still notes its partial file before it ends.
    std::string ours(const std::string& args) const {
        if (!path)
            return "exec env MAILTERM_DRIVE_C=" + quote((dir / "drive-c").string()) + " " +
                   quote(bin + "/mailterm-zmodem") + " --emulated " + args;
        return "exec env -u MAILTERM_DRIVE_C " + tool_command(quote(bin + "/mailterm-zmodem"), *path, args);
    }
    std::string put(const std::string& where, const std::string& name, const std::string& data) {
        fs::create_directories(dir / where);
        std::ofstream(dir / where / name, std::ios::binary) << data;
        return (dir / where / name).string();
    }
    std::string receive() const {
        return (path ? "cd rx && " : "") + ours("receive") + " 2>>" + quote((dir / "tool.err").string());
    }
    std::string send(const std::string& file) const {
        return ours("send " + quote(file)) + " 2>>" + quote((dir / "tool.err").string());
    }
    // Runs one session through linesim; its summary lands in `err`.
    int session(const std::string& options, const std::string& a, const std::string& b) {
        std::string cmd = "cd " + quote(dir.string()) + " && timeout 120 " + quote(bin + "/linesim") + " " + options +
                          " -- " + quote(a) + " -- " + quote(b) + " 2>" + quote((dir / "linesim.err").string());
        int status = std::system(cmd.c_str());
        err = read_file(dir / "linesim.err");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// The same on each of the tool's paths.
class KeepAndResumeOnPath : public KeepAndResume, public ::testing::WithParamInterface<ToolPath> {
protected:
    void SetUp() override {
        path = &GetParam();
        KeepAndResume::SetUp();
    }
};

TEST_P(KeepAndResumeOnPath, TwoFilesOfOneNameAreBothKept) {
    const std::string first = random_bytes(30000, 1), second = random_bytes(20000, 2);
    std::string a = put("one", "report.txt", first);
    std::string b = put("two", "report.txt", second);
    EXPECT_EQ(session("", "sz -q -b " + quote(a), receive()), 0) << err << read_file(dir / "tool.err");
    EXPECT_EQ(session("", "sz -q -b " + quote(b), receive()), 0) << err << read_file(dir / "tool.err");
    EXPECT_EQ(read_file(received() / "report.txt"), first);
    EXPECT_EQ(read_file(received() / "report-1.txt"), second);
    EXPECT_NE(read_file(dir / "tool.err").find("saved as:.\\report-1.txt<<"), std::string::npos)
        << read_file(dir / "tool.err");
}

TEST_P(KeepAndResumeOnPath, CutReceiveFromSzIsContinued) {
    const size_t size = 400000, cut = 150000;
    const std::string data = random_bytes(size, 3);
    std::string f = put("src", "big.bin", data);
    // Paced, so that what is lost in flight at the hang-up stays small
    // whatever the machine's load: the cut falls where the bytes are.
    session("--rate 1000000 --hangup-after " + std::to_string(cut), "sz -q -b " + quote(f), receive());
    ASSERT_NE(err.find("linesim: hang-up after"), std::string::npos) << err;
    ASSERT_TRUE(fs::exists(received() / "big.bin"));
    uintmax_t kept = fs::file_size(received() / "big.bin");
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, size);

    // lrzsz takes the last conversion option given: -r after -b asks for recovery.
    EXPECT_EQ(session("", "sz -q -b -r " + quote(f), receive()), 0) << err << read_file(dir / "tool.err");
    EXPECT_TRUE(read_file(received() / "big.bin") == data) << "the file completes as it was sent";
    EXPECT_FALSE(fs::exists(received() / "big-1.bin"));
    unsigned long long moved = line_bytes(err, "A->B") + line_bytes(err, "B->A");
    EXPECT_LT(moved, size - cut / 2) << err;
    std::string tool = read_file(dir / "tool.err");
    EXPECT_NE(tool.find("Resuming at " + std::to_string(kept) + " of 400000 bytes"), std::string::npos) << tool;
    EXPECT_FALSE(fs::exists(received() / ".partial"));
}

TEST_P(KeepAndResumeOnPath, CutSendIsContinuedByRz) {
    const size_t size = 400000, cut = 150000;
    const std::string data = random_bytes(size, 4);
    std::string f = put("src", "out.bin", data);
    // rz removes a file it could not finish when it sees the line fail before
    // the hang-up's signal ends it; only a cut that left rz a partial file
    // can be continued, so the cut is made again until one does.
    uintmax_t kept = 0;
    for (int cuts = 0; cuts < 5 && kept == 0; ++cuts) {
        session("--rate 1000000 --hangup-after " + std::to_string(cut), send(f), "cd rz && rz -q -b");
        ASSERT_NE(err.find("linesim: hang-up after"), std::string::npos) << err;
        if (fs::exists(dir / "rz" / "out.bin")) kept = fs::file_size(dir / "rz" / "out.bin");
    }
    ASSERT_GT(kept, 0u) << err;
    ASSERT_LT(kept, size);

    EXPECT_EQ(session("", send(f), "cd rz && rz -q -r -b"), 0) << err << read_file(dir / "tool.err");
    EXPECT_TRUE(read_file(dir / "rz" / "out.bin") == data);
    // Only what was missing crossed the line, with its escapes and frames.
    unsigned long long moved = line_bytes(err, "A->B");
    uintmax_t missing = size - kept;
    EXPECT_GE(moved, missing) << err;
    EXPECT_LT(moved, missing + missing / 16 + 2048) << err;
}

INSTANTIATE_TEST_SUITE_P(Paths, KeepAndResumeOnPath, ::testing::ValuesIn(tool_paths),
                         [](const ::testing::TestParamInfo<ToolPath>& i) { return std::string(i.param.words); });

// After a cut, what lies under the partial's name is no longer the file the
// receiver left: sz's crash recovery then gets a new file, and nothing else
// on the drive changes.
struct Meddling {
    const char* what;
    void (*meddle)(const fs::path& received);
    const char* line;
};
void PrintTo(const Meddling& c, std::ostream* os) { *os << c.what; }

class ResumeGuard : public KeepAndResume, public ::testing::WithParamInterface<Meddling> {};

TEST_P(ResumeGuard, SzRecoveryStoresANewFile) {
    const size_t size = 300000, cut = 120000;
    const std::string data = random_bytes(size, 5);
    const std::string welcome(421, 'w');
    std::string f = put("src", "big.bin", data);
    put("drive-c/Korvane/Samples", "WELCOME.QLH", welcome);
    session("--rate 1000000 --hangup-after " + std::to_string(cut), "sz -q -b " + quote(f), receive());
    ASSERT_NE(err.find("linesim: hang-up after"), std::string::npos) << err;
    ASSERT_TRUE(fs::exists(received() / "big.bin"));
    GetParam().meddle(received());
    const std::string left = fs::is_symlink(received() / "big.bin") ? "" : read_file(received() / "big.bin");

    EXPECT_EQ(session("", "sz -q -b -r " + quote(f), receive()), 0) << err << read_file(dir / "tool.err");
    EXPECT_TRUE(read_file(received() / "big-1.bin") == data) << "the file is stored whole, anew";
    EXPECT_EQ(read_file(dir / "drive-c/Korvane/Samples/WELCOME.QLH"), welcome);
    if (!fs::is_symlink(received() / "big.bin")) {
        EXPECT_TRUE(read_file(received() / "big.bin") == left);
    }
    std::string tool = read_file(dir / "tool.err");
    EXPECT_NE(tool.find(GetParam().line), std::string::npos) << tool;
    EXPECT_EQ(tool.find("Resuming at"), std::string::npos) << tool;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeGuard,
    ::testing::Values(Meddling{"partial_became_a_link_out_of_received",
                               [](const fs::path& r) {
                                   fs::remove(r / "big.bin");
                                   fs::create_symlink("../../Samples/WELCOME.QLH", r / "big.bin");
                               },
                               "Not resumed: .\\big.bin is now a symbolic link"},
                      Meddling{"partial_grew",
                               [](const fs::path& r) {
                                   std::ofstream(r / "big.bin", std::ios::app) << std::string(1000, 'g');
                               },
                               "Not resumed: .\\big.bin grew since it was cut"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
