// Start-up checks of the shell: the disk steps and the command-line options.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pc/dos/dos.h"
#include "pc/machine.h"
#include "serial/pc8250.h"
#include "shell/shell.h"
#include "shell/startup.h"
#include "support/case_names.h"
#include "support/helpers.h"
#include "support/temp_dir.h"
#include "ui/window.h"

namespace fs = std::filesystem;

namespace {

// Runs the shell's start-up steps against temporary host folders that stand in for DOS drives A:
// and C:. The fixture only resets the machine, the windows and the collected exit notes; each disk
// test builds its folder tree, maps the drives it needs and then calls shell_disk_setup, which is
// judged by its return value, the current drive and folder, and the note it leaves. The option
// tests hand shell_options a writable argv and compare its result with the lines in WIN_BODY and
// the exit notes. Options that end the program run in a child process, where stderr and the exit
// status are checked instead.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine_reset_for_test();
        ui_init();
        shell_clear_exit_notes();
    }
    // Nothing is mapped here, so that a case can leave drive C: out. The tests map these folders
    // by drive number, 0 for A: and 2 for C:.
    TempDir drive_c{"mailterm-shell"}, drive_a{"mailterm-shell"};
};

// One state of the host folder before start-up. make_mails creates KORVANE as well, since
// create_directories makes the parents; ini_before needs make_mails, because an ofstream creates
// no folder.
struct DiskCase {
    const char* what;
    bool map_c;
    bool make_korvane;
    bool make_mails;
    const char* ini_before;  // null: no settings file
    int expected;
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of DiskCase; without it a failing case would be printed as raw bytes.
void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.what; }

class DiskSetup : public ShellTest, public ::testing::WithParamInterface<DiskCase> {};

TEST_P(DiskSetup, SelectsDriveEntersMailDirectoryAndKeepsSettingsFile) {
    const DiskCase& c = GetParam();
    if (c.make_korvane) fs::create_directories(drive_c.path() / "KORVANE");
    if (c.make_mails) fs::create_directories(drive_c.path() / "KORVANE" / "MAILS");
    // The unnamed stream is closed at the end of this statement, so the bytes are on disk before
    // the set-up looks at the file.
    if (c.ini_before) std::ofstream(drive_c.path() / "KORVANE" / "MAILS" / "QUILBEX.INI") << c.ini_before;
    if (c.map_c) {
        ASSERT_TRUE(dos_map_drive(2, drive_c.path().string()));
    }
    ASSERT_TRUE(dos_map_drive(0, drive_a.path().string()));
    // Starting on A: makes the outcomes tell apart: the current drive is 2 when C: was selected
    // and 0 when the set-up went back.
    dos_setdisk(0);

    EXPECT_EQ(shell_disk_setup(), c.expected);

    if (!c.map_c) {
        // The drive that was current at start is selected again.
        EXPECT_EQ(dos_getdisk(), 0);
        return;
    }
    EXPECT_EQ(dos_getdisk(), 2) << "drive C: stays selected";
    if (c.expected != 0) {
        EXPECT_FALSE(fs::exists(drive_c.path() / "Korvane")) << "only the last level is created";
        return;
    }
    char cwd[64];
    ASSERT_EQ(dos_getcwd(cwd, sizeof cwd), 0);
    std::string dir(cwd);
    // The path is compared without regard to letter case. The cast to unsigned char is needed
    // because toupper is undefined for a negative char.
    for (auto& ch : dir) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(dir, "C:\\KORVANE\\MAILS");
    // The settings file is found in any letter case and left as it was.
    bool found = false;
    // The host may tell letter case apart, so the folder is looked up as it was made: MAILS by
    // this test, Mails by the set-up itself.
    for (auto& e : fs::directory_iterator(drive_c.path() / "KORVANE" / (c.make_mails ? "MAILS" : "Mails"))) {
        std::string n = e.path().filename().string();
        for (auto& ch : n) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (n == "QUILBEX.INI") {
            found = true;
            // Where no file existed before, the one just created must be empty; otherwise the old
            // bytes must still be there.
            EXPECT_EQ(read_file(e.path()), c.ini_before ? c.ini_before : "");
        }
    }
    EXPECT_TRUE(found);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiskSetup,
    ::testing::Values(DiskCase{"korvane_missing", true, false, false, nullptr, -1},
                      DiskCase{"mails_missing_is_created", true, true, false, nullptr, 0},
                      DiskCase{"settings_file_created", true, true, true, nullptr, 0},
                      DiskCase{"settings_file_left_untouched", true, true, true, "keep=me\r\n", 0},
                      DiskCase{"drive_c_missing", false, false, false, nullptr, -1}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(ShellTest, ASettingsFileThatIsNoRegularFileIsLeftAloneWithALine) {
    // A fifo nobody writes would hold an open for reading for ever.
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "fifo" : "folder");
        fs::path mails = drive_c.path() / "KORVANE" / "MAILS";
        // Removes what the round before left, so the folder round does not meet the regular file
        // that ended the fifo round.
        fs::remove_all(drive_c.path() / "KORVANE");
        fs::create_directories(mails);
        if (fifo) {
            ASSERT_EQ(mkfifo((mails / "Quilbex.ini").c_str(), 0600), 0);
        } else {
            fs::create_directories(mails / "Quilbex.ini");
        }
        ASSERT_TRUE(dos_map_drive(2, drive_c.path().string()));
        EXPECT_EQ(shell_disk_setup(), 0);
        EXPECT_STREQ(shell_settings_note(), "Quilbex.ini is not a regular file: left alone");
        EXPECT_EQ(fs::status(mails / "Quilbex.ini").type(), fifo ? fs::file_type::fifo : fs::file_type::directory);
        // Made a regular file again, it is kept without a word.
        fs::remove(mails / "Quilbex.ini");
        // The second run finds no entry and creates a regular file. Its empty note also shows that
        // the note of the run before does not linger.
        EXPECT_EQ(shell_disk_setup(), 0);
        EXPECT_STREQ(shell_settings_note(), "");
        EXPECT_TRUE(fs::is_regular_file(mails / "Quilbex.ini"));
        dos_unmap_drives();
    }
}

// A settings file that is there but cannot be read is neither emptied nor
// replaced. Run in a child without root's rights, which read any file.
TEST_F(ShellTest, AnUnreadableSettingsFileKeepsItsBytes) {
    fs::path mails = drive_c.path() / "KORVANE" / "MAILS";
    fs::create_directories(mails);
    std::ofstream(mails / "QUILBEX.INI") << "keep=me\r\n";
    fs::permissions(drive_c.path(), fs::perms::all);
    fs::permissions(drive_c.path() / "KORVANE", fs::perms::all);
    fs::permissions(mails, fs::perms::all);
    // Write bits without a read bit: the child can open the file for writing but not for reading,
    // so a set-up that truncated it would succeed and show up in the byte comparison.
    fs::permissions(mails / "QUILBEX.INI", fs::perms::others_write | fs::perms::owner_write);
    // Empties the stdio buffers before the fork, so the child holds no copy of pending output that
    // could be written twice.
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid the process would no longer have the right to
        // change it. A run that is not root skips both calls.
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        if (!dos_map_drive(2, drive_c.path().string()) || shell_disk_setup() != 0) _exit(4);
        // _exit ends the child without running destructors or exit handlers, so the temporary
        // folders are left for the parent to remove. The drive mapping made in the child does not
        // reach the parent.
        _exit(std::string(shell_settings_note()) == "Quilbex.ini cannot be read (access denied): left alone" ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no unprivileged user, 4: start-up failed, 5: another note";
    EXPECT_EQ(read_file(mails / "QUILBEX.INI"), "keep=me\r\n");
}

// What the disk steps could not do, in one line each; "{C}" stands for the
// host folder of drive C:.
struct DiskNoteCase {
    const char* what;
    // Builds the host side before the drive is mapped. It is a plain function pointer, so the
    // lambdas in the table cannot capture anything.
    void (*prepare)(const fs::path& c);
    bool map_c;
    int expected;
    const char* note;
};
void PrintTo(const DiskNoteCase& c, std::ostream* os) { *os << c.what; }

// Replaces every {C}, for example "(folder {C})" with /tmp/x becomes "(folder /tmp/x)". Each
// search starts again at the front, so the replacement must not contain {C} itself or the loop
// would not end.
std::string filled(std::string text, const std::string& c) {
    for (size_t at; (at = text.find("{C}")) != std::string::npos;) text.replace(at, 3, c);
    return text;
}

class DiskNotes : public ShellTest, public ::testing::WithParamInterface<DiskNoteCase> {};

TEST_P(DiskNotes, SayWhyInOneLine) {
    const DiskNoteCase& c = GetParam();
    c.prepare(drive_c.path());
    if (c.map_c) {
        ASSERT_TRUE(dos_map_drive(2, drive_c.path().string()));
    }
    ASSERT_TRUE(dos_map_drive(0, drive_a.path().string()));
    dos_setdisk(0);
    EXPECT_EQ(shell_disk_setup(), c.expected);
    // A failure is told by the disk note, what the settings step met by its own.
    std::string note = c.expected == 0 ? shell_settings_note() : shell_disk_note();
    // The notes name the resolved host path, so symbolic links in the temporary folder's path are
    // resolved here too.
    EXPECT_EQ(note, filled(c.note, fs::canonical(drive_c.path()).string()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiskNotes,
    ::testing::Values(
        DiskNoteCase{"all_well", [](const fs::path& c) { fs::create_directories(c / "KORVANE"); }, true, 0, ""},
        DiskNoteCase{"drive_c_missing", [](const fs::path&) {}, false, -1,
                     "drive C: does not exist, so c:\\Korvane cannot be found"},
        DiskNoteCase{"korvane_missing", [](const fs::path&) {}, true, -1,
                     "c:\\Korvane does not exist on drive C: (folder {C})"},
        DiskNoteCase{"korvane_is_a_file", [](const fs::path& c) { std::ofstream(c / "KORVANE") << "x"; }, true, -1,
                     "c:\\Korvane is not a folder on drive C: ({C}/KORVANE)"},
        DiskNoteCase{"mails_is_a_file",
                     [](const fs::path& c) {
                         // Mixed spelling on purpose: the expected note gives the DOS path as
                         // c:\Korvane\Mails but the host path as found on disk, Korvane/mails.
                         fs::create_directories(c / "Korvane");
                         std::ofstream(c / "Korvane" / "mails") << "x";
                     },
                     true, -1, "c:\\Korvane\\Mails is not a folder ({C}/Korvane/mails)"},
        DiskNoteCase{"settings_file_cannot_be_created",
                     [](const fs::path& c) {
                         fs::create_directories(c / "KORVANE" / "MAILS");
                         // The link exists but its target's folder does not, so creating the file
                         // through it fails with "No such file or directory". The set-up still
                         // returns 0, and only the settings note tells of it.
                         fs::create_symlink("/nonexistent-folder/quilbex", c / "KORVANE" / "MAILS" / "QUILBEX.INI");
                     },
                     true, 0, "Quilbex.ini cannot be created in c:\\Korvane\\Mails (No such file or directory)"}),
    [](const auto& info) { return std::string(info.param.what); });

struct OptionCase {
    const char* argument;
    int result;
    std::vector<std::string> lines;   // what WIN_BODY holds afterwards
};
void PrintTo(const OptionCase& c, std::ostream* os) { *os << case_quoted(c.argument); }

class Options : public ShellTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(Options, EchoesAndShowsThePortsVerdict) {
    const OptionCase& c = GetParam();
    char program[] = "mailterm-com1";
    std::string arg = c.argument;
    // argv needs writable, zero-terminated text, so the argument is copied into a vector and the
    // terminator added by hand.
    std::vector<char> text(arg.begin(), arg.end());
    text.push_back('\0');
    char* argv[] = {program, text.data(), nullptr};
    EXPECT_EQ(shell_options(2, argv), c.result);
    EXPECT_EQ(texts_of(WIN_BODY), c.lines);
    // An option that ends the start-up leaves the body's lines for stderr.
    EXPECT_EQ(shell_exit_notes(), c.result == 0 ? std::vector<std::string>{} : c.lines);
}

// A known keyword with a value the port rejects still returns 0; only an unknown keyword gives -1.
// The echo keeps leading blanks while the error line drops them, as with "  XYZ=1". In 32 bits
// 12345678901 becomes 12345678901 - 3 * 4294967296 = -539222987. Tests are named by index because
// the arguments hold characters that test names may not.
INSTANTIATE_TEST_SUITE_P(
    Cases, Options,
    ::testing::Values(
        OptionCase{"BAUD=", 0, {"BAUD=", "Baud rate returns: Illegal baud rate"}},
        OptionCase{"baud=9600", 0, {"baud=9600", "Baud rate returns: Success"}},
        OptionCase{"  BAUD=  19200", 0, {"  BAUD=  19200", "Baud rate returns: Success"}},
        OptionCase{"BAUD=76800", 0, {"BAUD=76800", "Baud rate returns: Illegal baud rate"}},
        // 12345678901 wraps to a negative 32-bit rate, which the port corrects.
        OptionCase{"BAUD=12345678901", 0, {"BAUD=12345678901", "Baud rate returns: Illegal baud rate"}},
        OptionCase{"parity=even", 0, {"parity=even", "Parity returns: Success"}},
        OptionCase{"PARITY=X", 0, {"PARITY=X", "Parity returns: Illegal parity setting"}},
        OptionCase{"PARITY=", 0, {"PARITY=", "Parity returns: Illegal parity setting"}},
        OptionCase{"BITS=9", 0, {"BITS=9", "Word length returns: Illegal word length"}},
        OptionCase{"BITS=7", 0, {"BITS=7", "Word length returns: Success"}},
        OptionCase{"STOP=2", 0, {"STOP=2", "Stop bits returns: Success"}},
        OptionCase{"STOP=3", 0, {"STOP=3", "Stop bits returns: Illegal stop bits"}},
        OptionCase{"COM=3", 0, {"COM=3"}},
        OptionCase{"INI=quilbex.ini", 0, {"INI=quilbex.ini"}},
        OptionCase{"BATCH=yes", 0, {"BATCH=yes"}},
        OptionCase{"   ", 0, {"   "}},
        OptionCase{"FOO", -1, {"FOO", "Not a valid option: FOO"}},
        OptionCase{"BAUDRATE=9600", -1, {"BAUDRATE=9600", "Not a valid option: BAUDRATE=9600"}},
        OptionCase{"  XYZ=1", -1, {"  XYZ=1", "Not a valid option: XYZ=1"}}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

struct FatalCase {
    const char* argument;
    const char* stderr_pattern;   // what the user reads once the program has ended
};
void PrintTo(const FatalCase& c, std::ostream* os) { *os << case_quoted(c.argument); }

class FatalOptions : public ShellTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalOptions, EndTheProgramWithStatus255) {
    std::string arg = GetParam().argument;
    std::vector<char> text(arg.begin(), arg.end());
    text.push_back('\0');
    char program[] = "mailterm-com1";
    char* argv[] = {program, text.data(), nullptr};
    // The exit notes are registered before the options are read, because shell_options is expected
    // not to return here.
    auto run = [&] {
        shell_register_exit_notes();
        shell_options(2, argv);
    };
    // EXPECT_EXIT runs the lambda in a child process, so the exit does not end the test program.
    // The pattern may match any part of stderr unless ^ and $ tie it down.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(255), GetParam().stderr_pattern);
}

// Unlike a value that is read whole and then rejected, text left over after the value ends the
// program. The long PARITY value has 36 letters and FGHIJ is left over, so 31 were taken. A
// carriage return is shown as ^M.
INSTANTIATE_TEST_SUITE_P(
    Cases, FatalOptions,
    ::testing::Values(FatalCase{"COM=4", "^mailterm: COM=4\nmailterm: COM=4: no such port \\(COM= takes 0 to 3\\)\n$"},
                      FatalCase{"BAUD=9600x", "mailterm: BAUD=9600x: not a valid value \\(\"x\" is left over\\)\n$"},
                      FatalCase{"BITS=8 ", "mailterm: BITS=8 : not a valid value \\(\" \" is left over\\)\n$"},
                      FatalCase{"PARITY=EVEN\rX", "mailterm: PARITY=EVEN\\^MX: not a valid value \\(\"\\^MX\" is left over"},
                      FatalCase{"PARITY=ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJ",
                                "not a valid value \\(\"FGHIJ\" is left over\\)"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// An accepted rate is kept in serial_port.line while the port itself stays closed.
TEST_F(ShellTest, OptionsLeaveNoSettingBehindOnceThePortIsOpened) {
    char program[] = "mailterm-com1";
    char arg[] = "BAUD=9600";
    char* argv[] = {program, arg, nullptr};
    ASSERT_EQ(shell_options(2, argv), 0);
    EXPECT_EQ(serial_port.line.rate, 9600);
    // The port is not open: the option showed a verdict and programmed nothing.
    EXPECT_FALSE(serial_port.is_open());
}

}  // namespace
