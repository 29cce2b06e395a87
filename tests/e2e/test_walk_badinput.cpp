// Bad input met on the walks: directories that cannot be entered or listed,
// files that vanish, names with blanks and names too long for a path.
#include "support/case_names.h"
#include "test_walk_fixture.h"

namespace walk {
namespace {

class BadInput : public FilesWalk {
protected:
    void SetUp() override {
        FilesWalk::SetUp();
        fs::create_directories(mails);
    }
    // The frames of the three home windows and their titles are drawn.
    static bool frames_intact(const e2e::Terminal& t) {
        return t.row(0).rfind("╔═Source", 0) == 0 && t.cell_char(0, 79) == U'╗' && t.cell_char(2, 0) == U'╔' &&
               t.cell_char(24, 0) == U'╚' && t.cell_char(24, 79) == U'╝';
    }
};

TEST_F(BadInput, ADirectoryThatVanishedIsNotEnteredAndTheListingIsRenewed) {
    fs::create_directory(mails + "/GONE");
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    ASSERT_TRUE(open_files(t));
    ASSERT_TRUE(t.wait_for_text(" GONE <dir>")) << t.screen();
    fs::remove(mails + "/GONE");
    ASSERT_TRUE(enter_on(t, "GONE")) << t.screen();
    ASSERT_TRUE(t.wait_for_no_text("GONE")) << t.screen();
    ASSERT_TRUE(t.wait_quiet());
    // Still in the mail directory, listed afresh.
    EXPECT_EQ(inner(t, FIRST_ROW), listing_line(mails, ".")) << t.screen();
    EXPECT_EQ(inner(t, FIRST_ROW + 2), listing_line(mails + "/Quilbex.ini", "Quilbex.ini")) << t.screen();
    EXPECT_EQ(inner(t, FIRST_ROW + 3), "") << t.screen();
    EXPECT_TRUE(focused(t, "Files manager"));
    EXPECT_TRUE(frames_intact(t)) << t.screen();
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

// A settings file that cannot be created ends nothing: the Email body says
// so, the program runs, and the line comes again on stderr at the end.
TEST_F(BadInput, ASettingsFileThatCannotBeCreatedIsToldAndNothingElseChanges) {
    fs::create_symlink("/nonexistent-folder/quilbex", mails + "/Quilbex.ini");
    const std::string line = "Quilbex.ini cannot be created in c:\\Korvane\\Mails (No such file or directory)";
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    EXPECT_TRUE(t.wait_for_row_text(FIRST_ROW, line)) << t.screen();
    EXPECT_TRUE(frames_intact(t)) << t.screen();
    EXPECT_TRUE(t.contains("mailterm <help@mailterm.local>")) << t.screen();
    EXPECT_TRUE(quit_from(t, 0)) << t.screen();
    size_t back = t.output().rfind("\x1b[?1049l");
    ASSERT_NE(back, std::string::npos);
    EXPECT_NE(t.output().find("mailterm: " + line, back), std::string::npos) << t.output().substr(back);
    EXPECT_TRUE(fs::is_symlink(mails + "/Quilbex.ini"));
    EXPECT_FALSE(fs::exists("/nonexistent-folder"));
}

// Modes a directory may have that the user cannot walk into or list.
struct ModeCase {
    const char* name;
    fs::perms mode;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class Unreadable : public BadInput, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Unreadable, ADirectoryWithoutAccessLeavesTheListingOfTheCurrentOne) {
    std::string locked = mails + "/LOCKED";
    fs::create_directory(locked);
    write_file(locked + "/INSIDE.TXT", "inside\r\n");
    e2e::Options o = options();
    if (geteuid() == 0) {
        // Permissions do not hold for root: the program runs as nobody, on a
        // drive that nobody owns.
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "root, and no setpriv to run as nobody";
        for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
            ASSERT_EQ(chown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
        ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
        o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", o.program};
        o.program = "/usr/bin/setpriv";
    }
    fs::permissions(locked, GetParam().mode);
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o)) << t.screen();
    ASSERT_TRUE(open_files(t));
    ASSERT_TRUE(enter_on(t, "LOCKED")) << t.screen();
    t.settle(300);
    EXPECT_FALSE(t.contains("INSIDE.TXT")) << t.screen();
    EXPECT_TRUE(t.contains(" Quilbex.ini ")) << "the mail directory is shown still\n" << t.screen();
    EXPECT_TRUE(frames_intact(t)) << t.screen();
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(read_file(locked + "/INSIDE.TXT"), "inside\r\n");
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

INSTANTIATE_TEST_SUITE_P(Modes, Unreadable,
                         ::testing::Values(ModeCase{"NoAccess", fs::perms::none},
                                           ModeCase{"EnterOnly", fs::perms::owner_exec}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(BadInput, AFileThatVanishedBeforeEnterLoadsNothingAndBreaksNothing) {
    std::string samples = drive + "/KORVANE/SAMPLES";
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    ASSERT_TRUE(open_files(t));
    ASSERT_TRUE(enter_on(t, ".."));
    ASSERT_TRUE(enter_on(t, "SAMPLES"));
    ASSERT_TRUE(t.wait_for_text(" REPORT.QLH ")) << t.screen();
    std::string meeting = read_file(samples + "/MEETING.QLH");
    fs::remove(samples + "/REPORT.QLH");
    ASSERT_TRUE(enter_on(t, "REPORT.QLH")) << t.screen();
    t.settle(300);
    EXPECT_TRUE(frames_intact(t)) << t.screen();
    // A document that cannot be opened loads as an empty one, without a message.
    EXPECT_EQ(inner(t, 1, 1, 38), "") << t.screen();
    EXPECT_EQ(inner(t, 1, 40, 39), "") << t.screen();
    for (int r = 3; r < 24; ++r) EXPECT_EQ(inner(t, r), "") << r << "\n" << t.screen();
    EXPECT_EQ(read_file(samples + "/MEETING.QLH"), meeting);
    // The program goes on: F9 lists the directory without the vanished file.
    ASSERT_TRUE(focused(t, "Email body")) << t.screen();
    ASSERT_TRUE(open_files(t));
    EXPECT_TRUE(t.wait_for_text(" MEETING.QLH ")) << t.screen();
    EXPECT_FALSE(t.contains("REPORT.QLH")) << t.screen();
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

TEST_F(BadInput, AFileThatVanishedAfterItWasPickedIsPassedOverAndTheOthersArrive) {
    std::string out = dir / "out";
    fs::create_directory(out);
    write_file(mails + "/A.BIN", random_bytes(4000, 4));
    write_file(mails + "/B.BIN", random_bytes(5000, 5));
    e2e::Options o = options();
    set_env(o, "MAILTERM_COM1", "exec:cd '" + out + "' && exec rz -b -y");
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    ASSERT_TRUE(open_files(t));
    ASSERT_TRUE(pick(t, "A.BIN", "C:\\KORVANE\\Mails\\A.BIN")) << t.screen();
    ASSERT_TRUE(pick(t, "B.BIN", "C:\\KORVANE\\Mails\\B.BIN")) << t.screen();
    std::string b = read_file(mails + "/B.BIN");
    fs::remove(mails + "/A.BIN");
    t.key(e2e::Key::Esc);
    ASSERT_TRUE(focused(t, "Email body"));
    t.key(e2e::Key::F5);
    ASSERT_TRUE(focused(t, "Zmodem"));
    t.key(e2e::Key::F5, e2e::SHIFT);
    ASSERT_TRUE(t.wait_for_text("Send incomplete: 1 of 2 files sent", 20000)) << t.screen();
    EXPECT_TRUE(t.contains("A.BIN: cannot be read, not sent")) << t.screen();
    EXPECT_FALSE(fs::exists(out + "/A.BIN"));
    EXPECT_TRUE(read_file(out + "/B.BIN") == b);
    EXPECT_EQ(read_file(mails + "/B.BIN"), b);
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

// A name with blanks is the whole name, not its first word, even when a file
// named by that first word lies beside it.
struct BlankCase {
    const char* open;                    // the entry Enter is pressed on
    std::vector<const char*> present;    // the files in the directory
};
void PrintTo(const BlankCase& c, std::ostream* os) {
    *os << '"' << c.open << "\" among";
    for (const char* p : c.present) *os << " \"" << p << '"';
}

class Blanks : public BadInput, public ::testing::WithParamInterface<BlankCase> {};

TEST_P(Blanks, ANameWithBlanksOpensAndIsPickedWhole) {
    for (const char* name : GetParam().present)
        write_file(mails + "/" + name, std::string("From: <") + name + ">\r\r" + name + " body\r");
    const std::string name = GetParam().open;
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    ASSERT_TRUE(open_files(t));
    ASSERT_TRUE(pick(t, name, "C:\\KORVANE\\Mails\\" + name)) << t.screen();
    ASSERT_TRUE(enter_on(t, name)) << t.screen();
    EXPECT_TRUE(t.wait_for_row_text(1, "<" + name + ">")) << t.screen();
    EXPECT_TRUE(t.wait_for_text(name + " body")) << t.screen();
    EXPECT_TRUE(quit_from(t, 0)) << t.screen();
}

INSTANTIATE_TEST_SUITE_P(Names, Blanks,
                         ::testing::Values(BlankCase{"my notes.qlh", {"my notes.qlh"}},
                                           BlankCase{"my notes.qlh", {"my", "my notes.qlh"}},
                                           BlankCase{"a b c d.txt", {"a", "a b c d.txt"}},
                                           BlankCase{"my", {"my", "my notes.qlh"}}),
                         [](const auto& i) {
                             std::string name = case_spelled(i.param.open);
                             for (const char* p : i.param.present) name += "_among_" + case_words(p);
                             return name;
                         });

// The full path of a pick holds at most 63 characters: "C:\KORVANE\Mails\"
// takes 17, so a name of 46 fits and a longer one is refused, not cut to
// the name of another file.
struct LongCase {
    size_t length;
    bool pickable;
};
void PrintTo(const LongCase& c, std::ostream* os) {
    *os << "a name of " << c.length << " characters, " << (c.pickable ? "picked" : "refused");
}

class LongNames : public BadInput, public ::testing::WithParamInterface<LongCase> {};

TEST_P(LongNames, ANameTooLongForThePathIsNeitherPickedNorOpened) {
    const LongCase& c = GetParam();
    std::string name = std::string(c.length - 4, 'N') + ".QLH";
    // The name the path would be cut to, with a document of its own.
    std::string cut = name.substr(0, 46);
    write_file(mails + "/" + name, "From: <long>\r\rlong body\r");
    if (cut != name) write_file(mails + "/" + cut, "From: <cut>\r\rcut body\r");
    std::string out = dir / "out";
    fs::create_directory(out);
    e2e::Options o = options();
    set_env(o, "MAILTERM_COM1", "exec:cd '" + out + "' && exec rz -b -y");
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    ASSERT_TRUE(open_files(t));
    // The line shows at most the first 63 characters of the name.
    std::string shown = name.substr(0, 63);
    ASSERT_TRUE(go_to(t, shown)) << t.screen();
    t.key(e2e::Key::Ins);
    ASSERT_TRUE(t.wait_for_text("Files to send")) << t.screen();
    ASSERT_TRUE(t.wait_quiet());
    std::string first = inner(t, FIRST_ROW, 43, 36);
    if (c.pickable) {
        EXPECT_EQ(first, ("C:\\KORVANE\\Mails\\" + name).substr(0, 36)) << t.screen();
    } else {
        EXPECT_EQ(first, "") << t.screen();
    }
    t.key(e2e::Key::Enter);
    t.settle(300);
    EXPECT_FALSE(t.contains("cut body")) << "another document was opened\n" << t.screen();
    if (c.pickable) {
        EXPECT_TRUE(t.wait_for_text("long body")) << t.screen();
    } else {
        EXPECT_FALSE(t.contains("long body")) << t.screen();
        EXPECT_TRUE(focused(t, "Files manager")) << t.screen();
        t.key(e2e::Key::Esc);
    }
    ASSERT_TRUE(focused(t, "Email body")) << t.screen();
    t.key(e2e::Key::F5);
    ASSERT_TRUE(focused(t, "Zmodem"));
    t.key(e2e::Key::F5, e2e::SHIFT);
    // A name that could not be picked leaves nothing to send.
    ASSERT_TRUE(t.wait_for_text(c.pickable ? "Send complete" : "Nothing sent", 20000)) << t.screen();
    EXPECT_FALSE(fs::exists(out + "/" + cut) && cut != name) << "the cut name was sent";
    EXPECT_EQ(fs::exists(out + "/" + name), c.pickable);
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongNames,
                         ::testing::Values(LongCase{46, true}, LongCase{47, false}, LongCase{62, false},
                                           LongCase{63, false}, LongCase{70, false}),
                         [](const auto& i) { return "Length" + std::to_string(i.param.length); });

}  // namespace
}  // namespace walk
