// The machine's start from the environment: drives, the start directory, the screen.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "pc/dos/dos.h"
#include "pc/dos/dos_clock_watch.h"
#include "pc/host/recording_display.h"
#include "pc/host/terminal.h"
#include "pc/hw/keyboard.h"
#include "pc/hw/video.h"
#include "pc/machine.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Environment variables and the working directory, put back after each test.
class MachineStart : public ::testing::Test {
protected:
    // The order matters: the variables are recorded before any is cleared, so TearDown can restore
    // what the shell had. Clearing all 26 drive variables keeps a developer's own drives out of
    // the expectations.
    void SetUp() override {
        machine_reset_for_test();
        char buffer[PATH_MAX];
        ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
        old_cwd_ = buffer;
        // getcwd reports a path without symbolic links, so the root is resolved too; a temporary
        // folder reached through a link would otherwise not compare equal to it.
        root_ = fs::canonical(scratch_.path());
        for (char d = 'A'; d <= 'Z'; ++d) save(std::string("MAILTERM_DRIVE_") + d);
        save("XDG_DATA_HOME");
        save("HOME");
        save("MAILTERM_SCREEN");
        for (int n = 1; n <= 4; ++n) save("MAILTERM_COM" + std::to_string(n));
        for (char d = 'A'; d <= 'Z'; ++d) unsetenv((std::string("MAILTERM_DRIVE_") + d).c_str());
        chdir_to(root_);
    }
    void TearDown() override {
        // A failed chdir is only recorded, not fatal, so the variables below are still restored.
        if (chdir(old_cwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << old_cwd_;
        for (const auto& v : saved_) {
            // The flag tells a variable that was unset from one set to an empty string; only the
            // former is removed.
            if (v.second.first)
                setenv(v.first.c_str(), v.second.second.c_str(), 1);
            else
                unsetenv(v.first.c_str());
        }
        machine_reset_for_test();
    }
    void save(const std::string& name) {
        const char* v = getenv(name.c_str());
        // The value is copied into a string because a later setenv may invalidate the pointer
        // getenv returned.
        saved_.push_back({name, {v != nullptr, v ? v : ""}});
    }
    // Makes the folder with any missing parents and returns its host path; an existing folder is
    // fine.
    std::string folder(const std::string& relative) {
        fs::path p = root_ / relative;
        fs::create_directories(p);
        return p.string();
    }
    static void chdir_to(const fs::path& p) { ASSERT_EQ(chdir(p.c_str()), 0) << p; }
    // Starts the machine headless and returns what it printed on stderr.
    static std::string start() {
        // Passing the screen as an option lets the start succeed whatever MAILTERM_SCREEN holds,
        // since SetUp saves that variable but does not clear it.
        MachineOptions o;
        o.screen = "none";
        o.host_exit_handlers = false;
        testing::internal::CaptureStderr();
        bool ok = machine_start(o);
        std::string err = testing::internal::GetCapturedStderr();
        // An ASSERT cannot be used in a function that returns a value, so a failed start is
        // recorded and the captured text still goes back to the caller.
        EXPECT_TRUE(ok);
        return err;
    }
    static std::string cwd() {
        // Starts empty, so a call that writes nothing yields an empty string and not stray bytes.
        char buffer[128] = "";
        dos_getcwd(buffer, sizeof buffer);
        return buffer;
    }
    // Destroyed with the fixture, hence after TearDown has moved the working directory out of it.
    TempDir scratch_{"mailterm-machine"};
    fs::path root_;

private:
    std::string old_cwd_;
    // Name, then whether it was set, then its value.
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

TEST_F(MachineStart, DrivesComeFromTheEnvironment) {
    setenv("MAILTERM_DRIVE_C", folder("c").c_str(), 1);
    setenv("MAILTERM_DRIVE_A", folder("a").c_str(), 1);
    setenv("MAILTERM_DRIVE_Z", folder("z").c_str(), 1);
    EXPECT_EQ(start(), "");
    // Drives count from zero, so A is 0, C is 2 and Z is 25; the other 23 letters must stay
    // unmapped.
    for (int d = 0; d < 26; ++d) EXPECT_EQ(dos_drive_mapped(d), d == 0 || d == 2 || d == 25) << char('A' + d);
    std::string host;
    // The file does not exist: resolving gives the host path a new file would get, with the name's
    // case kept.
    ASSERT_TRUE(dos_resolve("Z:\\NEW.TXT", host));
    EXPECT_EQ(host, (root_ / "z" / "NEW.TXT").string());
}

TEST_F(MachineStart, AMissingFolderIsOneLineAndNoDrive) {
    // C gets a real folder so that D is the only drive there is to complain about, and the exact
    // comparison below can demand a single line.
    setenv("MAILTERM_DRIVE_C", folder("c").c_str(), 1);
    std::string missing = (root_ / "gone").string();
    setenv("MAILTERM_DRIVE_D", missing.c_str(), 1);
    std::string err = start();
    EXPECT_EQ(err, "mailterm: MAILTERM_DRIVE_D=" + missing + ": no such folder; drive D: does not exist\n");
    EXPECT_FALSE(dos_drive_mapped(3));
    EXPECT_TRUE(dos_drive_mapped(2));
}

TEST_F(MachineStart, AFileIsNoDriveFolder) {
    // The path exists but is a plain file, so a check for existence alone would wrongly map it.
    std::string file = (root_ / "plain.txt").string();
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    setenv("MAILTERM_DRIVE_C", file.c_str(), 1);
    std::string err = start();
    EXPECT_NE(err.find("MAILTERM_DRIVE_C=" + file), std::string::npos) << err;
    EXPECT_FALSE(dos_drive_mapped(2));
}

struct DefaultCase {
    const char* name;
    bool xdg;            // XDG_DATA_HOME set (else only HOME)
    const char* made;    // folder made under the temporary root, or null
    // When true, made must not be null, because the test joins it to the root to build the
    // expected path.
    bool mapped;
};
void PrintTo(const DefaultCase& c, std::ostream* os) { *os << c.name; }

class DefaultDriveC : public MachineStart, public ::testing::WithParamInterface<DefaultCase> {};

TEST_P(DefaultDriveC, FollowsXdgDataHomeThenHome) {
    const DefaultCase& c = GetParam();
    if (c.xdg)
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    // HOME is set in every case, so the XDG cases also show which of the two is followed.
    setenv("HOME", (root_ / "home").c_str(), 1);
    if (c.made) folder(c.made);
    std::string err = start();
    EXPECT_EQ(dos_drive_mapped(2), c.mapped);
    if (c.mapped) {
        EXPECT_EQ(err, "");
        std::string host;
        ASSERT_TRUE(dos_resolve("C:\\X", host));
        EXPECT_EQ(host, (root_ / c.made / "X").string());
    } else {
        EXPECT_NE(err.find("drive C:"), std::string::npos) << err;
        // Counting line ends proves the missing default folder is reported once, while start()
        // checks that the machine runs all the same.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

// In xdg_wins_over_home the folder exists only under HOME while XDG_DATA_HOME points to data, so C
// stays unmapped: there is no falling back to HOME.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultDriveC,
    ::testing::Values(DefaultCase{"xdg", true, "data/mailterm/drive-c", true},
                      DefaultCase{"home", false, "home/.local/share/mailterm/drive-c", true},
                      DefaultCase{"xdg_wins_over_home", true, "home/.local/share/mailterm/drive-c", false},
                      DefaultCase{"missing", false, nullptr, false}),
    [](const auto& i) { return std::string(i.param.name); });

struct StartDirCase {
    const char* name;
    const char* cwd;        // host working directory under the temporary root
    int drive;
    const char* dos_cwd;
};
void PrintTo(const StartDirCase& c, std::ostream* os) { *os << c.name; }

class StartDirectory : public MachineStart, public ::testing::WithParamInterface<StartDirCase> {};

TEST_P(StartDirectory, IsTheDriveAndDirectoryHoldingTheWorkingDirectory) {
    const StartDirCase& c = GetParam();
    folder("c/KORVANE/MAILS");
    folder("d/SUB");
    folder("outside");
    folder("c/NESTED/DEEP");
    setenv("MAILTERM_DRIVE_C", (root_ / "c").c_str(), 1);
    setenv("MAILTERM_DRIVE_D", (root_ / "d").c_str(), 1);
    // E lies inside C, so c/NESTED/DEEP could be C:\NESTED\DEEP or E:\DEEP; the drive with the
    // deeper folder must win.
    setenv("MAILTERM_DRIVE_E", (root_ / "c/NESTED").c_str(), 1);
    // Must come before start(), which derives the DOS drive and directory from the host's working
    // directory.
    chdir_to(root_ / c.cwd);
    EXPECT_EQ(start(), "");
    EXPECT_EQ(dos_getdisk(), c.drive);
    EXPECT_EQ(cwd(), c.dos_cwd);
}

// A working directory in no drive, including the root that merely contains them, starts at C:\.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartDirectory,
    ::testing::Values(StartDirCase{"drive_root", "c", 2, "C:\\"},
                      StartDirCase{"subfolder", "c/KORVANE", 2, "C:\\KORVANE"},
                      StartDirCase{"deeper", "c/KORVANE/MAILS", 2, "C:\\KORVANE\\MAILS"},
                      StartDirCase{"other_drive", "d/SUB", 3, "D:\\SUB"},
                      StartDirCase{"deepest_drive_wins", "c/NESTED/DEEP", 4, "E:\\DEEP"},
                      StartDirCase{"outside_every_drive", "outside", 2, "C:\\"},
                      StartDirCase{"parent_of_the_drives", ".", 2, "C:\\"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(MachineStart, AFolderBesideTheDriveWithTheSamePrefixIsOutside) {
    folder("c");
    // As text, the path of c2 begins with the path of c, so a comparison that ignores the
    // separator would take this folder for part of drive C.
    folder("c2/INSIDE");
    setenv("MAILTERM_DRIVE_C", (root_ / "c").c_str(), 1);
    chdir_to(root_ / "c2/INSIDE");
    EXPECT_EQ(start(), "");
    EXPECT_EQ(cwd(), "C:\\");
}

TEST_F(MachineStart, TheScreenComesFromTheOptionOrTheEnvironment) {
    setenv("MAILTERM_DRIVE_C", folder("c").c_str(), 1);
    setenv("MAILTERM_SCREEN", "test", 1);
    // The screen option is left at its default here, so MAILTERM_SCREEN decides.
    MachineOptions o;
    o.host_exit_handlers = false;
    ASSERT_TRUE(machine_start(o));
    ASSERT_NE(terminal_recorder(), nullptr);
    // The machine's first refresh has painted the blank screen.
    EXPECT_EQ(terminal_recorder()->puts.size(), size_t(VIDEO_ROWS * VIDEO_COLS));
    machine_stop();
    EXPECT_EQ(terminal_recorder(), nullptr);
    setenv("MAILTERM_SCREEN", "bogus", 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(machine_start(o));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "mailterm: MAILTERM_SCREEN=bogus is not a screen (use none, or leave it unset)\n");
    // The variable still says bogus: the option overrides it, and the refused start does not
    // prevent a later one.
    o.screen = "none";
    EXPECT_TRUE(machine_start(o));
}

// A program that uses the DOS layer alone (the tool on its host descriptors)
// starts no devices; the DOS clock must still see the host I/O it notes, or
// every clock read of a busy transfer looks like a program waiting and sleeps.
TEST_F(MachineStart, WithoutDevicesTheClockSeesTheHostIoOfAProgramAtWork) {
    dos_clock_watch(nullptr, nullptr);   // as in a new process: nothing has wired the clock yet
    MachineOptions o;
    o.from_environment = false;
    o.host_exit_handlers = false;
    o.devices = false;
    ASSERT_TRUE(machine_start(o));
    // The count is compared with this baseline, not with zero.
    uint32_t before = dos_idle_waits();
    DosTime t;
    // 500 reads are far more than the 60 that suffice below to make the clock sleep, so an
    // unchanged count shows that the noted I/O prevents it.
    for (int i = 0; i < 500; ++i) {
        machine_note_host_io();
        dos_gettime(&t);
    }
    EXPECT_EQ(dos_idle_waits(), before);
    // Reads with nothing between them are a program waiting: the clock sleeps.
    for (int i = 0; i < 60; ++i) dos_gettime(&t);
    EXPECT_GT(dos_idle_waits(), before);
}

TEST_F(MachineStart, ResetForTestPutsEveryDeviceBack) {
    setenv("MAILTERM_DRIVE_C", folder("c").c_str(), 1);
    start();
    keyboard_push(0x1E61, 0);
    bios_set_cursor(3, 3);
    bios_write_cells('x', 0x4F, 10);
    machine_reset_for_test();
    EXPECT_FALSE(bios_key_waiting());
    // A cell holds the attribute in its high byte and the character in its low one: 0x0720 is a
    // blank in attribute 0x07, where the write above had put 0x4F78.
    EXPECT_EQ(video_cell(3, 3), 0x0720);
    int r, c;
    bios_get_cursor(r, c);
    // Checks row and column at once: the old position 3, 3 would give 303, and only 0, 0 gives 0.
    EXPECT_EQ(r * 100 + c, 0);
    // MAILTERM_DRIVE_C is still set, so the reset drops the drive without reading the environment
    // again.
    EXPECT_FALSE(dos_drive_mapped(2));
    EXPECT_FALSE(dos_test_clock());
}

}  // namespace
