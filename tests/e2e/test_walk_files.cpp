// Walks through the files manager and the send list in a real terminal.
#include "test_walk_fixture.h"

namespace walk {
namespace {

// Row checks below count from here. "." and ".." take the first two lines, so the first entry of a
// directory stands on FIRST_ROW + 2, row 5.
constexpr int FIRST_ROW = 3;   // the files manager's first line

// Expected listings are built with listing_line from the host's files and compared with the rows
// read off the screen. A test therefore sets up its files first, walks with enter_on, and waits
// with wait_listing for the exact lines.
class Files : public FilesWalk {
protected:
    // Enter on the listing line of `name`, the highlight starting at `from`.
    bool enter_on(e2e::Terminal& t, const std::string& name, int from = FIRST_ROW) {
        // The blanks on both sides make the whole name match, so "." is not found inside "..".
        // `from` has to be the row the highlight is on; the default fits a directory just listed.
        if (!highlight(t, " " + name + " ", from)) return false;
        t.key(e2e::Key::Enter);
        // True says only that the key was sent and the screen came to rest, not which directory or
        // document opened. Callers check that themselves with wait_listing or a text they expect.
        return t.wait_quiet();
    }
    // The rows of the listing from the first one, until an empty one.
    static std::vector<std::string> listing(const e2e::Terminal& t, int width = 78) {
        // Reads rows 3 to 23, so at most 21 lines. It stops at the first empty row, which means a
        // stale line below a gap does not show up in the result; tests that care look at the rows
        // underneath separately.
        std::vector<std::string> rows;
        for (int r = FIRST_ROW; r < 24; ++r) {
            std::string s = inner(t, r, 1, width);
            if (s.empty()) break;
            rows.push_back(s);
        }
        return rows;
    }
    bool wait_listing(e2e::Terminal& t, const std::vector<std::string>& want, int width = 78) {
        // The whole vector must match, in order and in number, so an extra, missing or misplaced
        // line fails. Reading the screen anew on each try lets a half-drawn listing pass by
        // without failing the test.
        return t.wait_until([&] { return listing(t, width) == want; }, 5000);
    }
    static std::string dump(const std::vector<std::string>& rows) {
        std::string s;
        for (const auto& r : rows) s += r + "\n";
        return s;
    }
    // These are paths on the host, for listing_line and the file helpers. The program shows the
    // same places as C:\KORVANE and below, and that form is what the screen checks look for.
    std::string korvane() const { return drive + "/KORVANE"; }
    std::string samples() const { return drive + "/KORVANE/SAMPLES"; }
    std::string mails_dir() const { return mails; }
    std::vector<std::string> samples_listing() const {
        // "." is described by the directory itself and ".." by its parent, so each line needs the
        // real path as well as the name shown. The documents follow in the order of their names.
        return {listing_line(samples(), "."), listing_line(korvane(), ".."),
                listing_line(samples() + "/MEETING.QLH", "MEETING.QLH"),
                listing_line(samples() + "/REPORT.QLH", "REPORT.QLH"),
                listing_line(samples() + "/WELCOME.QLH", "WELCOME.QLH")};
    }
    // F9, Enter on "..", Enter on SAMPLES: the samples listed.
    bool to_samples(e2e::Terminal& t) {
        // The order matters: SAMPLES can be highlighted only once the parent's listing is drawn,
        // hence the wait between the two Enters. The chain stops at the first step that fails, and
        // true means the samples are on the screen.
        return open_files(t) && enter_on(t, "..") && t.wait_for_text(" SAMPLES ") && enter_on(t, "SAMPLES") &&
               t.wait_for_text(" MEETING.QLH ");
    }
};

TEST_F(Files, F9ListsTheMailDirectoryInTheLineFormats) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    ASSERT_TRUE(open_files(t)) << t.screen();
    // Quilbex.ini is the only entry expected besides the two directories. As the match is exact,
    // another file put into the mail directory by the fixture would have to be added here.
    std::vector<std::string> want = {listing_line(mails_dir(), "."), listing_line(korvane(), ".."),
                                     listing_line(mails_dir() + "/Quilbex.ini", "Quilbex.ini")};
    EXPECT_TRUE(wait_listing(t, want)) << "want:\n" << dump(want) << "screen:\n" << t.screen();
    // The number is how many Escs lead back to the Email body: 1 from the files manager, 0 when
    // the body already has the focus.
    EXPECT_TRUE(quit_from(t, 1));
}

TEST_F(Files, EnterWalksIntoASubdirectoryAndDotDotBackWithNoStaleLines) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    ASSERT_TRUE(open_files(t));
    ASSERT_TRUE(enter_on(t, ".."));
    std::vector<std::string> up = {listing_line(korvane(), "."), listing_line(drive, ".."),
                                   listing_line(korvane() + "/HOWTO", "HOWTO"),
                                   listing_line(mails_dir(), "Mails"), listing_line(samples(), "SAMPLES")};
    ASSERT_TRUE(wait_listing(t, up)) << "want:\n" << dump(up) << "screen:\n" << t.screen();
    ASSERT_TRUE(enter_on(t, "SAMPLES"));
    ASSERT_TRUE(wait_listing(t, samples_listing())) << t.screen();
    ASSERT_TRUE(enter_on(t, ".."));
    // The parent again, the same lines in the same places, nothing left below them.
    ASSERT_TRUE(wait_listing(t, up)) << t.screen();
    // Needed besides wait_listing, which sees nothing after the first empty row. The listing has
    // five lines on rows 3 to 7, so rows 8 to 23 must be blank.
    for (int r = FIRST_ROW + static_cast<int>(up.size()); r < 24; ++r) EXPECT_EQ(inner(t, r), "") << r;
    EXPECT_TRUE(quit_from(t, 1));
}

TEST_F(Files, EnterOnADocumentLoadsItIntoSourceDestinationAndTheBody) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    ASSERT_TRUE(to_samples(t)) << t.screen();
    ASSERT_TRUE(enter_on(t, "MEETING.QLH"));
    // Source and destination share row 1, so both addresses are looked for there.
    EXPECT_TRUE(t.wait_for_row_text(1, "Bo Lindqvist <bo@korvane.example>")) << t.screen();
    EXPECT_TRUE(t.wait_for_row_text(1, "Ada Quilbex <ada@korvane.example>")) << t.screen();
    EXPECT_TRUE(t.wait_for_no_text("Files manager")) << t.screen();
    EXPECT_TRUE(focused(t, "Email body")) << t.screen();
    // The document shown at the start must be replaced, not just drawn over in the top row.
    EXPECT_FALSE(t.contains("Welcome to mailterm")) << t.screen();
    EXPECT_TRUE(quit_from(t, 0));
}

TEST_F(Files, F2ChoosesWithoutLoadingAndF2InTheBodyLoadsTheChosenOne) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    // F2 in the body before anything was chosen loads nothing.
    t.key(e2e::Key::F2);
    // No change is expected, so there is no text to wait for; the pause gives a wrong load time to
    // appear before the check.
    t.settle(300);
    EXPECT_TRUE(t.contains("mailterm <help@mailterm.local>")) << t.screen();
    ASSERT_TRUE(to_samples(t)) << t.screen();
    ASSERT_TRUE(highlight(t, " REPORT.QLH ", FIRST_ROW));
    t.key(e2e::Key::F2);
    t.settle(300);
    EXPECT_TRUE(t.contains("Files manager")) << "F2 leaves the files manager open\n" << t.screen();
    t.key(e2e::Key::Esc);
    ASSERT_TRUE(focused(t, "Email body")) << t.screen();
    EXPECT_TRUE(t.contains("mailterm <help@mailterm.local>")) << "nothing loaded yet\n" << t.screen();
    std::string report = read_file(samples() + "/REPORT.QLH");
    // Takes the sender from the document's first line, which must begin with "From: " (6
    // characters) and end with a carriage return. With "From: Ann <a@b>\r" the return is at 15, so
    // 9 characters from position 6 give "Ann <a@b>".
    std::string from = report.substr(6, report.find('\r') - 6);
    t.key(e2e::Key::F2);
    EXPECT_TRUE(t.wait_for_row_text(1, from)) << from << "\n" << t.screen();
    EXPECT_TRUE(quit_from(t, 0));
}

// Documents removed on the host between two listings: F9 again, from the
// Email body or from the Zmodem window, lists only what is left.
class Relisting : public Files, public ::testing::WithParamInterface<std::vector<e2e::Key>> {};

// The parameter is the keys that open the files manager again from the Email body: F9 alone, or F5
// and then F9 to come through the Zmodem window.
TEST_P(Relisting, EntriesRemovedOnTheHostLeaveNoLineBehind) {
    std::string six = mails + "/SIX";
    fs::create_directories(six);
    const char* names[] = {"A1.QLH", "A2.QLH", "A3.QLH", "B1.QLH", "B2.QLH", "B3.QLH"};
    for (const char* name : names) write_file(six + "/" + name, "Subject: x\r\rbody\r");
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    ASSERT_TRUE(open_files(t));
    ASSERT_TRUE(enter_on(t, "SIX")) << t.screen();
    std::vector<std::string> all = {listing_line(six, "."), listing_line(mails, "..")};
    for (const char* name : names) all.push_back(listing_line(six + "/" + name, name));
    ASSERT_TRUE(wait_listing(t, all)) << t.screen();
    t.key(e2e::Key::Esc);
    ASSERT_TRUE(focused(t, "Email body")) << t.screen();
    // The files go while the files manager is closed, so only the F9 that follows can notice. It
    // must list SIX again, the directory last shown.
    for (int i = 0; i < 3; ++i) fs::remove(six + "/" + names[i]);
    for (e2e::Key k : GetParam()) t.key(k);
    ASSERT_TRUE(focused(t, "Files manager")) << t.screen();
    std::vector<std::string> left = {listing_line(six, "."), listing_line(mails, "..")};
    for (int i = 3; i < 6; ++i) left.push_back(listing_line(six + "/" + names[i], names[i]));
    EXPECT_TRUE(wait_listing(t, left)) << "want:\n" << dump(left) << "screen:\n" << t.screen();
    // Eight lines have become five, on rows 3 to 7. Rows 8 to 10 held B1 to B3 before and would
    // show leftovers first.
    for (int r = FIRST_ROW + 5; r < 24; ++r) EXPECT_EQ(inner(t, r), "") << r << "\n" << t.screen();
    // Ins on the row where A3 stood picks nothing that is gone.
    for (int i = 0; i < 7; ++i) t.key(e2e::Key::Down);
    // Seven Downs are more than five lines need, so the highlight ends on the last one, B3 on row
    // 7, where A3 stood before. A pick from the old listing would give A3 here, or nothing if the
    // highlight had run past the end.
    t.key(e2e::Key::Ins);
    EXPECT_TRUE(t.wait_for_text("C:\\KORVANE\\Mails\\SIX\\B3.QLH")) << t.screen();
    EXPECT_FALSE(t.contains("A3.QLH")) << t.screen();
    t.key(e2e::Key::Esc);
    // Coming through F5 leaves the Zmodem window under the files manager, so one more Esc is
    // needed to reach the body.
    if (GetParam().size() > 1) {
        ASSERT_TRUE(focused(t, "Zmodem")) << t.screen();
        t.key(e2e::Key::Esc);
    }
    EXPECT_TRUE(quit_from(t, 0));
}

INSTANTIATE_TEST_SUITE_P(From, Relisting,
                         ::testing::Values(std::vector<e2e::Key>{e2e::Key::F9},
                                           std::vector<e2e::Key>{e2e::Key::F5, e2e::Key::F9}),
                         [](const auto& i) { return i.param.size() == 1 ? "EmailBody" : "Zmodem"; });

// F2 in AAA, a walk up to "..", then F2 in the body: the chosen document, not
// the one of the same name in the directory the walk ended in.
TEST_F(Files, F2InTheBodyLoadsTheChosenEntryAfterAWalkElsewhere) {
    fs::create_directories(mails + "/AAA");
    write_file(mails + "/AAA/note1.qlh", "From: Note One <one@here>\rTo: Someone <s@here>\r\rthe note from AAA\r");
    // Same name, other sender and text, so row 1 and the body tell which of the two was loaded.
    write_file(mails + "/note1.qlh", "From: Wrong One <wrong@here>\rTo: Someone <s@here>\r\rthe wrong note\r");
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    ASSERT_TRUE(open_files(t));
    ASSERT_TRUE(enter_on(t, "AAA")) << t.screen();
    ASSERT_TRUE(t.wait_for_text(" note1.qlh ")) << t.screen();
    ASSERT_TRUE(highlight(t, " note1.qlh ", FIRST_ROW));
    t.key(e2e::Key::F2);
    for (int i = 0; i < 4; ++i) t.key(e2e::Key::Up);
    t.wait_quiet();
    // enter_on counts from the first row, which is why the Ups come before it. note1.qlh is on row
    // 5, two above it are enough, and the spare presses stay at the top.
    ASSERT_TRUE(enter_on(t, "..")) << t.screen();
    // AAA listed as an entry proves the walk has reached the mail directory, where the other
    // note1.qlh lies, before the manager is closed.
    ASSERT_TRUE(t.wait_for_text(" AAA <dir>")) << t.screen();
    t.key(e2e::Key::Esc);
    ASSERT_TRUE(focused(t, "Email body")) << t.screen();
    t.key(e2e::Key::F2);
    EXPECT_TRUE(t.wait_for_row_text(1, "Note One <one@here>")) << t.screen();
    EXPECT_TRUE(t.wait_for_text("the note from AAA")) << t.screen();
    EXPECT_FALSE(t.contains("Wrong One")) << t.screen();
    // Removed on the host, F2 says so and the document stays on the screen.
    fs::remove(mails + "/AAA/note1.qlh");
    // The first F2 did not use up the choice: this one goes for the same path again and now finds
    // the file missing.
    t.key(e2e::Key::F2);
    EXPECT_TRUE(t.wait_for_text("F2: C:\\KORVANE\\Mails\\AAA\\note1.qlh is not there any more; nothing loaded"))
        << t.screen();
    EXPECT_TRUE(t.contains("the note from AAA")) << t.screen();
    EXPECT_TRUE(t.wait_for_row_text(1, "Note One <one@here>")) << t.screen();
    EXPECT_TRUE(quit_from(t, 0));
}

// The directory on the screen removed on the host: the next F9 names it and
// lists the nearest one above that is still there.
TEST_F(Files, ADirectoryRemovedBetweenTwoListingsIsNamedAndTheOneAboveListed) {
    fs::create_directories(mails + "/AAA/BBB");
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    ASSERT_TRUE(open_files(t));
    ASSERT_TRUE(enter_on(t, "AAA")) << t.screen();
    ASSERT_TRUE(enter_on(t, "BBB")) << t.screen();
    // An empty directory lists just "." and "..". AAA has three lines because it holds BBB, so two
    // lines mean that BBB is really the one shown.
    ASSERT_TRUE(t.wait_until([&] { return listing(t).size() == 2; }, 5000)) << t.screen();
    t.key(e2e::Key::Esc);
    ASSERT_TRUE(focused(t, "Email body")) << t.screen();
    // Removes BBB and its parent together, so the program has to climb two levels to find a
    // directory that exists.
    fs::remove_all(mails + "/AAA");
    ASSERT_TRUE(open_files(t));
    // The notice takes the first row of the listing and moves the entries down by one, so it is
    // compared as part of it.
    std::vector<std::string> want = {"C:\\KORVANE\\Mails\\AAA\\BBB is gone; this is C:\\KORVANE\\Mails\\",
                                     listing_line(mails, "."), listing_line(korvane(), ".."),
                                     listing_line(mails + "/Quilbex.ini", "Quilbex.ini")};
    EXPECT_TRUE(wait_listing(t, want)) << "want:\n" << dump(want) << "screen:\n" << t.screen();
    EXPECT_TRUE(t.contains("Source")) << t.screen();
    EXPECT_TRUE(fs::exists(mails + "/Quilbex.ini"));
    EXPECT_TRUE(quit_from(t, 1));
}

TEST_F(Files, InsPicksF8ShowsTheFullPathsAndDelRemovesOne) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    ASSERT_TRUE(to_samples(t)) << t.screen();
    const char* picks[] = {"MEETING.QLH", "WELCOME.QLH"};
    int from = FIRST_ROW;
    for (const char* name : picks) {
        int target = row_of(t, std::string(" ") + name + " ");
        ASSERT_TRUE(highlight(t, std::string(" ") + name + " ", from));
        // The highlight stays on the picked line, so the next search starts there: from
        // MEETING.QLH on row 5 to WELCOME.QLH on row 7, not from the top again.
        from = target;
        t.key(e2e::Key::Ins);
        ASSERT_TRUE(t.wait_for_text(std::string("C:\\KORVANE\\SAMPLES\\") + name)) << t.screen();
    }
    ASSERT_TRUE(t.wait_for_text("Files to send")) << t.screen();
    // The list stands beside the narrowed files manager.
    int r = -1, c = -1;
    ASSERT_TRUE(t.find("C:\\KORVANE\\SAMPLES\\MEETING.QLH", r, c));
    EXPECT_EQ(r, FIRST_ROW);
    EXPECT_GT(c, 40);
    // The file lines stay readable in the narrowed window.
    EXPECT_EQ(inner(t, FIRST_ROW + 2, 1, 39), listing_line(samples() + "/MEETING.QLH", "MEETING.QLH").substr(0, 39));
    t.key(e2e::Key::F8);
    ASSERT_TRUE(focused(t, "Files to send")) << t.screen();
    t.key(e2e::Key::Del);
    ASSERT_TRUE(t.wait_for_no_text("SAMPLES\\MEETING.QLH")) << t.screen();
    EXPECT_TRUE(t.wait_for_row_text(FIRST_ROW, "C:\\KORVANE\\SAMPLES\\WELCOME.QLH")) << t.screen();
    // Del on an empty list deletes nothing and breaks nothing.
    t.key(e2e::Key::Del);
    ASSERT_TRUE(t.wait_for_no_text("SAMPLES\\WELCOME.QLH")) << t.screen();
    // This is the press on the empty list; the one before it took out the last entry.
    t.key(e2e::Key::Del);
    t.settle(200);
    EXPECT_TRUE(t.contains("Files to send"));
    // F8 was pressed in the files manager, so Esc goes back there and not to the body.
    t.key(e2e::Key::Esc);
    ASSERT_TRUE(focused(t, "Files manager")) << t.screen();
    EXPECT_TRUE(quit_from(t, 1));
}

// The erase box of Shift-Del, after no box or after the Alt-F10 box was shown
// and closed: Enter must put back the files manager as it was under it.
class EraseBox : public Files, public ::testing::WithParamInterface<bool> {};

TEST_P(EraseBox, ShowsTheBoxThatOnlyEnterClosesErasesNothingAndPutsTheScreenBack) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    if (GetParam()) {
        t.key(e2e::Key::F10, e2e::ALT);
        ASSERT_TRUE(t.wait_for_text("▄▄▄▄▄▄")) << t.screen();
        t.key(e2e::Key::Enter);
        ASSERT_TRUE(t.wait_for_no_text("▄▄▄▄▄▄")) << t.screen();
    }
    ASSERT_TRUE(to_samples(t)) << t.screen();
    ASSERT_TRUE(highlight(t, " REPORT.QLH ", FIRST_ROW));
    t.key(e2e::Key::Ins);
    ASSERT_TRUE(t.wait_for_text("C:\\KORVANE\\SAMPLES\\REPORT.QLH")) << t.screen();
    std::string before = read_file(samples() + "/REPORT.QLH");
    ASSERT_TRUE(t.wait_quiet());
    // The whole screen is compared later, so the picture is taken only after the pick is drawn and
    // the screen is at rest.
    std::string screen_before = t.screen();
    t.key(e2e::Key::Del, e2e::SHIFT);
    ASSERT_TRUE(t.wait_for_text("You shall definitively")) << t.screen();
    EXPECT_TRUE(t.contains("erase this file!"));
    EXPECT_TRUE(t.contains("RET = Yes, ...."));
    // Only Enter closes it.
    for (e2e::Key k : {e2e::Key::Esc, e2e::Key::F9, e2e::Key::Del}) {
        t.key(k);
        t.wait_quiet(150);
    }
    EXPECT_TRUE(t.contains("You shall definitively")) << t.screen();
    t.key(e2e::Key::Enter);
    ASSERT_TRUE(t.wait_for_no_text("You shall definitively")) << t.screen();
    ASSERT_TRUE(t.wait_quiet());
    // Catches more than a box badly wiped away: had Esc, F9 or Del reached the files manager
    // underneath, its listing, the send list or the focus could differ from the picture taken
    // before.
    EXPECT_EQ(t.screen(), screen_before);
    EXPECT_TRUE(focused(t, "Files manager")) << t.screen();
    // The box words its Enter as a yes, yet the file on the host must keep its contents.
    EXPECT_EQ(read_file(samples() + "/REPORT.QLH"), before);
    // Back in the body, F8 shows the picked file's full path.
    t.key(e2e::Key::Esc);
    ASSERT_TRUE(focused(t, "Email body")) << t.screen();
    t.key(e2e::Key::F8);
    ASSERT_TRUE(focused(t, "Files to send")) << t.screen();
    EXPECT_TRUE(t.wait_for_text("C:\\KORVANE\\SAMPLES\\REPORT.QLH")) << t.screen();
    // F8 inside the send list closes it again and returns the focus to the window it was opened
    // from, here the body.
    t.key(e2e::Key::F8);
    ASSERT_TRUE(focused(t, "Email body")) << t.screen();
    EXPECT_TRUE(quit_from(t, 0));
}

INSTANTIATE_TEST_SUITE_P(AfterAltF10, EraseBox, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "BoxShownBefore" : "FirstBox"; });

}  // namespace
}  // namespace walk
