// The program in a real terminal, on a copy of the sample drive C:, as a user sees it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace {

// Runs mailterm-com1 in the harness's terminal and checks what a user would see, from the first
// screen to the exit status and the messages left behind. The fixture gives each test a copy of
// the sample drive, options() describes the run, and start() returns once the three windows are
// drawn and the output is quiet. Focus is read from the colour of a window's title, and the Help
// window's highlight from the colour of its text. Since the program answers keys in its own time,
// tests wait for the effect of one key before a next one that depends on it.
constexpr int LIGHT_RED = 9;
// These are terminal palette indices, whose red and blue bits are swapped against a PC attribute:
// light red is 12 there and 9 here, while 7 and 15 are the same in both.
constexpr int LIGHT_GREY = 7;
constexpr int WHITE = 15;

// Screen positions of the three windows' titles (one column right of the top-left corner).
struct Title {
    const char* text;
    int row, col;
};
// A title follows the corner and one cell of frame: Destination's corner is in column 39, so its
// title begins in column 41.
constexpr Title BODY{"Email body", 2, 2};
constexpr Title SOURCE{"Source", 0, 2};
constexpr Title DEST{"Destination", 0, 41};

// The colour of the title's first letter stands for the whole title.
int title_colour(const e2e::Terminal& t, const Title& title) { return t.cell_fg(title.row, title.col).index; }

class Mailterm : public ::testing::Test {
protected:
    void SetUp() override {
        // The program works on a copy, so whatever it writes to drive C: stays out of the sample
        // and out of the other tests.
        drive = e2e::copy_of_sample_drive(dir.path());
        ASSERT_FALSE(drive.empty());
    }
    e2e::Options options() {
        e2e::Options o;
        o.program = e2e::program_path("mailterm-com1");
        o.drive_c = drive;
        o.cwd = dir.path();
        // Port settings in the environment of whoever runs the tests would otherwise reach the
        // program and change what it opens.
        o.unset_env = {"MAILTERM_COM1", "MAILTERM_COM2", "MAILTERM_COM3", "MAILTERM_COM4"};
        return o;
    }
    bool start(e2e::Terminal& t, const e2e::Options& o) {
        // The titles can be on the screen before the rest is drawn, so the wait for quiet comes
        // last; a test that reads cells straight after start() relies on it.
        return t.start(o) && t.wait_for_text(BODY.text) && t.wait_for_text(DEST.text) &&
               t.wait_for_text(SOURCE.text) && t.wait_quiet();
    }
    // Looks at this one title only; titles_are() also checks that the other two are grey.
    static bool focused(e2e::Terminal& t, const Title& title) {
        return t.wait_until([&] { return title_colour(t, title) == LIGHT_RED; }, 3000);
    }
    e2e::TempDir dir;
    std::string drive;
};

TEST_F(Mailterm, ShowsTheThreeWindowsWithDoubleFramesAndTheFocusedTitleInLightRed) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options())) << t.screen();
    // Source: left and top edges; Destination: left, top and right; Email body: all four.
    EXPECT_EQ(t.row(0).substr(0, 3 + 3 + 6), "╔═Source") << t.row(0);
    EXPECT_EQ(t.cell_char(0, 39), U'╔');
    EXPECT_EQ(t.cell_char(0, 79), U'╗');
    EXPECT_EQ(t.cell_char(0, 38), U'═');
    // Only row 1 shows the sides of the two upper windows, because the Email body's top edge
    // already lies on row 2.
    EXPECT_EQ(t.cell_char(1, 0), U'║');
    EXPECT_EQ(t.cell_char(1, 39), U'║');
    EXPECT_EQ(t.cell_char(1, 79), U'║');
    EXPECT_EQ(t.cell_char(2, 0), U'╔');
    EXPECT_EQ(t.cell_char(2, 79), U'╗');
    EXPECT_EQ(t.cell_char(2, 1), U'═');
    for (int r = 3; r <= 23; ++r) {
        EXPECT_EQ(t.cell_char(r, 0), U'║') << r;
        EXPECT_EQ(t.cell_char(r, 79), U'║') << r;
    }
    EXPECT_EQ(t.cell_char(24, 0), U'╚');
    EXPECT_EQ(t.cell_char(24, 40), U'═');
    EXPECT_EQ(t.cell_char(24, 79), U'╝');
    for (const Title& title : {BODY, SOURCE, DEST}) {
        int r = -1, c = -1;
        EXPECT_TRUE(t.find(title.text, r, c)) << title.text;
        EXPECT_EQ(r, title.row) << title.text;
        EXPECT_EQ(c, title.col) << title.text;
    }
    EXPECT_EQ(title_colour(t, BODY), LIGHT_RED);
    EXPECT_EQ(title_colour(t, SOURCE), LIGHT_GREY);
    EXPECT_EQ(title_colour(t, DEST), LIGHT_GREY);
    t.key(e2e::Key::Esc);
    ASSERT_TRUE(t.wait_exit());
}

// The Help window (F1) holds the introductory document: rows 19..23, title on row 18.
constexpr int HELP_TOP = 19;
constexpr int HELP_ROWS = 5;

// The row whose text is drawn bright white (the highlight), or -1; only cells with
// text count, since a terminal may keep any colour for blanks.
int highlighted_help_row(const e2e::Terminal& t) {
    // A result below zero is never a row: -1 means no highlight, -2 two of them, -3 text in some
    // other colour. A wait for a certain row therefore simply goes on through a half-drawn window.
    int found = -1;
    for (int r = HELP_TOP; r < HELP_TOP + HELP_ROWS; ++r) {
        if (t.cell_char(r, 1) == U' ') continue;
        int fg = t.cell_fg(r, 1).index;
        if (fg == WHITE) {
            if (found >= 0) return -2;   // two highlights
            found = r;
        } else if (fg != LIGHT_GREY) {
            return -3;
        }
    }
    return found;
}

class HelpWindow : public Mailterm {
protected:
    bool open_help(e2e::Terminal& t) {
        if (!start(t, options())) return false;
        t.key(e2e::Key::F1);
        // Title and highlight must both be there, so each Help test begins with the window open
        // and the highlight on its top row, 19.
        return t.wait_until([&] { return t.row(HELP_TOP - 1).find("Help") != std::string::npos &&
                                         highlighted_help_row(t) == HELP_TOP; }) &&
               t.wait_quiet();
    }
};

TEST_F(HelpWindow, UpAndDownMoveTheHighlight) {
    e2e::Terminal t;
    ASSERT_TRUE(open_help(t)) << t.screen();
    // The highlight goes from 19 to 20, 21, 20, 19, stays on 19 and ends on 20. The second Up at
    // the top finds its condition already true, so it is the Down after it that shows the
    // highlight had not left row 19.
    struct {
        e2e::Key key;
        int row;
    } steps[] = {{e2e::Key::Down, 20}, {e2e::Key::Down, 21}, {e2e::Key::Up, 20}, {e2e::Key::Up, 19},
                 {e2e::Key::Up, 19},   // the top row stops it
                 {e2e::Key::Down, 20}};
    for (const auto& s : steps) {
        std::string before = t.screen();
        t.key(s.key);
        EXPECT_TRUE(t.wait_until([&] { return highlighted_help_row(t) == s.row; }) && t.wait_quiet())
            << "expected the highlight on row " << s.row << ", is on " << highlighted_help_row(t) << "\n" << t.screen();
    }
}

TEST_F(HelpWindow, ShiftDownScrollsUnderAFixedHighlight) {
    e2e::Terminal t;
    ASSERT_TRUE(open_help(t)) << t.screen();
    std::string second = t.row(HELP_TOP + 1);
    std::string third = t.row(HELP_TOP + 2);
    // If the first two lines were equal, a scroll by one line could not be told from no scroll at
    // all.
    ASSERT_NE(second, t.row(HELP_TOP));
    t.key(e2e::Key::Down, e2e::SHIFT);
    // One line of scrolling brings the texts of rows 20 and 21 to rows 19 and 20.
    ASSERT_TRUE(t.wait_until([&] { return t.row(HELP_TOP) == second && t.row(HELP_TOP + 1) == third; }))
        << t.screen();
    t.wait_quiet();
    EXPECT_EQ(highlighted_help_row(t), HELP_TOP);
    t.key(e2e::Key::Up, e2e::SHIFT);
    ASSERT_TRUE(t.wait_until([&] { return t.row(HELP_TOP + 1) == second; })) << t.screen();
}

TEST_F(HelpWindow, PageKeysMoveTheView) {
    e2e::Terminal t;
    ASSERT_TRUE(open_help(t)) << t.screen();
    std::string first = t.row(HELP_TOP);
    t.key(e2e::Key::PgDn);
    ASSERT_TRUE(t.wait_until([&] { return t.row(HELP_TOP) != first; })) << t.screen();
    // The page must be fully drawn before its top row is taken as the reference that PgUp has to
    // change.
    t.wait_quiet();
    std::string paged = t.row(HELP_TOP);
    t.key(e2e::Key::PgUp);
    ASSERT_TRUE(t.wait_until([&] { return t.row(HELP_TOP) != paged; })) << t.screen();
}

TEST_F(HelpWindow, EscClosesItAndEscInTheBodyEndsTheProgram) {
    e2e::Terminal t;
    ASSERT_TRUE(open_help(t)) << t.screen();
    t.key(e2e::Key::Esc);
    // The second Esc may only be sent once the body has the focus again, since it is the body that
    // ends the program on Esc.
    ASSERT_TRUE(focused(t, BODY)) << t.screen();
    t.wait_quiet();
    t.key(e2e::Key::Esc);
    ASSERT_TRUE(t.wait_exit());
    EXPECT_EQ(t.exit_status(), 0);
}

bool titles_are(e2e::Terminal& t, const Title& focus) {
    // Exactly the focused window's title is light red.
    return t.wait_until([&] {
        // Titles are told apart by the address of their text, not by its letters, so the focus
        // passed in has to be one of the three constants or a copy of one.
        for (const Title& w : {BODY, SOURCE, DEST})
            if (title_colour(t, w) != (w.text == focus.text ? LIGHT_RED : LIGHT_GREY)) return false;
        return true;
    });
}

TEST_F(Mailterm, ShiftTabMovesTheFocusFromTheBodyToSource) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    ASSERT_TRUE(titles_are(t, BODY));
    t.key(e2e::Key::ShiftTab);
    ASSERT_TRUE(titles_are(t, SOURCE)) << "title colours: body " << title_colour(t, BODY) << ", source "
                                        << title_colour(t, SOURCE) << ", destination " << title_colour(t, DEST);
}

TEST_F(Mailterm, SourceTakesShiftTabAsAnyKeyAndF1ShiftTabLeadsBackToTheBody) {
    // Source's own procedure prints for every key and its default procedure
    // handles nothing, so the focus stays; the Help window's list navigation
    // moves it on to the next open window, the Email body.
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    t.key(e2e::Key::ShiftTab);
    ASSERT_TRUE(titles_are(t, SOURCE));
    t.wait_quiet();
    t.key(e2e::Key::ShiftTab);
    // The message proves that the key has been handled; without it the check for an unchanged
    // focus could pass before the program had read the key.
    ASSERT_TRUE(t.wait_for_text("Message Wnoop")) << t.screen();
    t.wait_quiet();
    EXPECT_EQ(title_colour(t, SOURCE), LIGHT_RED);
    EXPECT_EQ(title_colour(t, BODY), LIGHT_GREY);
    t.key(e2e::Key::F1);
    ASSERT_TRUE(t.wait_for_row_text(HELP_TOP - 1, "Help")) << t.screen();
    t.wait_quiet();
    t.key(e2e::Key::ShiftTab);
    ASSERT_TRUE(focused(t, BODY)) << t.screen();
    t.wait_quiet();
    t.key(e2e::Key::Esc);
    ASSERT_TRUE(t.wait_exit());
    EXPECT_EQ(t.exit_status(), 0);
}

TEST_F(Mailterm, AKeyInSourcePrintsMessageWnoop) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    // The message must be absent first, or finding it later would not show that the key printed
    // it.
    EXPECT_FALSE(t.contains("Message Wnoop"));
    t.key(e2e::Key::ShiftTab);
    // Typed too early, the x would go to the Email body instead.
    ASSERT_TRUE(focused(t, SOURCE));
    t.type("x");
    EXPECT_TRUE(t.wait_for_text("Message Wnoop")) << t.screen();
}

TEST_F(Mailterm, EscInTheEmailBodyEndsWithStatusZeroAndTheTerminalBack) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    // Shows that the program really took the alternate screen, so there is something to give back
    // at the end.
    EXPECT_TRUE(t.alt_screen());
    t.key(e2e::Key::Esc);
    ASSERT_TRUE(t.wait_exit());
    EXPECT_EQ(t.exit_status(), 0);
    std::string why;
    EXPECT_TRUE(t.terminal_given_back(&why)) << why;
}

TEST_F(Mailterm, EscThroughTheCtrlAPrefixEndsItToo) {
    e2e::Options o = options();
    o.term = "vt100";   // no function keys, eight colours at most
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    // The literal is split because a hex escape takes in every hex digit that follows: "\x01e"
    // would be the single byte 1E, not Ctrl+A and the letter e.
    t.send("\x01" "e");
    ASSERT_TRUE(t.wait_exit());
    EXPECT_EQ(t.exit_status(), 0);
}

class Signals : public Mailterm, public ::testing::WithParamInterface<int> {};

TEST_P(Signals, EndTheProgramByThatSignalWithTheTerminalBack) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    t.signal(GetParam());
    ASSERT_TRUE(t.wait_exit());
    // The program has to die by the signal itself; cleaning up and then leaving through exit()
    // would report signal 0 here.
    EXPECT_EQ(t.term_signal(), GetParam());
    std::string why;
    EXPECT_TRUE(t.terminal_given_back(&why)) << why;
}

// The abbreviated signal names, such as TERM and HUP, become the last part of the test names.
INSTANTIATE_TEST_SUITE_P(Each, Signals, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const auto& i) { return std::string(sigabbrev_np(i.param)); });

TEST_F(Mailterm, ADriveCWithoutKorvaneEndsWith255AndTheTerminalBack) {
    e2e::TempDir empty;
    e2e::Options o = options();
    o.drive_c = empty.path();
    e2e::Terminal t;
    // The harness's own start() is used here, since the fixture's would wait for windows while
    // this program ends by itself.
    ASSERT_TRUE(t.start(o));
    ASSERT_TRUE(t.wait_exit());
    EXPECT_EQ(t.exit_status(), 255);
    std::string why;
    EXPECT_TRUE(t.terminal_given_back(&why)) << why;
    // The failed start must not leave a KORVANE folder behind on the drive.
    EXPECT_FALSE(std::filesystem::exists(empty.path() + "/KORVANE"));
}

TEST_F(Mailterm, AMissingDriveCFolderIsNamedAndEndsWith255) {
    e2e::Options o = options();
    o.drive_c = dir / "no-such-drive";
    e2e::Terminal t;
    ASSERT_TRUE(t.start(o));
    ASSERT_TRUE(t.wait_exit());
    EXPECT_EQ(t.exit_status(), 255);
    // This searches everything the program wrote, not just the cells of the final screen.
    EXPECT_NE(t.output().find("MAILTERM_DRIVE_C=" + (dir / "no-such-drive") + ": no such folder"), std::string::npos)
        << t.output();
}

// Why the program could not start, or what it could not use, read on the
// terminal once the program has given it back: the screen hid these lines.
struct ReasonCase {
    const char* name;
    std::vector<std::string> args;
    const char* drive;            // "sample", "empty" (no KORVANE) or "file"
    const char* com1;             // MAILTERM_COM1, "" for unset
    int status;                   // 0: the program starts and Esc ends it
    std::vector<std::string> lines;   // after the terminal is back; "{C}" is drive C:'s folder
};
// GoogleTest finds this function by its name and argument type and prints the case's name with it,
// in place of the raw bytes of the struct.
void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

// Each line is a piece of text to find, not a whole line: the two port cases stop after the colon,
// so the system's own wording of the error may vary. A port that cannot be opened is reported but
// does not keep the program from starting, hence their status 0.
const ReasonCase REASON_CASES[] = {
    {"KorvaneMissing", {"baud=9600", "parity=x"}, "empty", "", 255,
     {"mailterm: baud=9600", "mailterm: Baud rate returns: Success", "mailterm: parity=x",
      "mailterm: Parity returns: Illegal parity setting",
      "mailterm: c:\\Korvane does not exist on drive C: (folder {C})"}},
    {"DriveCIsAFile", {}, "file", "", 255,
     {"mailterm: MAILTERM_DRIVE_C={C}: not a folder; drive C: does not exist",
      "mailterm: drive C: does not exist, so c:\\Korvane cannot be found"}},
    {"PortAbove3", {"COM=4"}, "sample", "", 255,
     {"mailterm: COM=4", "mailterm: COM=4: no such port (COM= takes 0 to 3)"}},
    {"ValueWithTextAfterIt", {"BITS=7", "BAUD=96x"}, "sample", "", 255,
     {"mailterm: BITS=7", "mailterm: Word length returns: Success", "mailterm: BAUD=96x",
      "mailterm: BAUD=96x: not a valid value (\"x\" is left over)"}},
    {"UnknownOption", {"FOO"}, "sample", "", 255, {"mailterm: FOO", "mailterm: Not a valid option: FOO"}},
    {"TtyThatIsNotThere", {}, "sample", "/dev/ttyS99", 0, {"mailterm: MAILTERM_COM1=/dev/ttyS99: "}},
    {"TcpRefused", {}, "sample", "tcp:127.0.0.1:1", 0, {"mailterm: MAILTERM_COM1=tcp:127.0.0.1:1: "}},
};

class Reasons : public Mailterm, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(Reasons, AreWrittenOnStderrAfterTheTerminalIsBack) {
    const ReasonCase& c = GetParam();
    e2e::Options o = options();
    o.args = c.args;
    // "sample" matches neither branch below and keeps the fixture's copy of the drive.
    std::string folder = drive;
    if (std::string(c.drive) == "empty") {
        folder = dir / "empty-drive";
        std::filesystem::create_directories(folder);
    } else if (std::string(c.drive) == "file") {
        folder = dir / "drive-file";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the program starts.
        std::ofstream(folder) << "not a folder";
    }
    o.drive_c = folder;
    if (*c.com1) {
        o.env.emplace_back("MAILTERM_COM1", c.com1);
        // The name must also leave the list of variables to unset, or the two lists would
        // contradict each other.
        std::erase(o.unset_env, std::string("MAILTERM_COM1"));
    }
    e2e::Terminal t;
    if (c.status == 0) {
        ASSERT_TRUE(start(t, o)) << t.screen();
        t.key(e2e::Key::Esc);
    } else {
        ASSERT_TRUE(t.start(o));
    }
    ASSERT_TRUE(t.wait_exit());
    EXPECT_EQ(t.exit_status(), c.status);
    std::string why;
    EXPECT_TRUE(t.terminal_given_back(&why)) << why;
    // What came after the screen was left, one line per reason, in order.
    const std::string& out = t.output();
    // This is the sequence that leaves the alternate screen. The search runs from the end, so only
    // output after the last time the screen was left counts.
    size_t back = out.rfind("\x1b[?1049l");
    ASSERT_NE(back, std::string::npos) << "the screen was never left";
    std::string after = out.substr(back);
    size_t at = 0;
    for (const std::string& line : c.lines) {
        std::string want = line;
        // Every {C} is replaced in turn; the loop ends because the folder's path does not itself
        // contain that mark.
        for (size_t p; (p = want.find("{C}")) != std::string::npos;) want.replace(p, 3, folder);
        size_t found = after.find(want, at);
        ASSERT_NE(found, std::string::npos) << want << "\nafter the screen:\n" << after;
        // Searching on from behind the last hit enforces the order and keeps one line from serving
        // twice: "mailterm: BAUD=96x" is also the start of the error line after it, which then
        // would no longer be found if the first line were missing.
        at = found + want.size();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Reasons, ::testing::ValuesIn(REASON_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(Mailterm, ATerminalSmallerThan80x25ShowsTheHint) {
    e2e::Options o = options();
    // Both sides are too small, and the hint goes on the last row there is, 23. It names columns
    // before rows, while resize() takes rows first.
    o.rows = 24;
    o.cols = 70;
    e2e::Terminal t;
    ASSERT_TRUE(t.start(o));
    ASSERT_TRUE(t.wait_for_row_text(23, "mailterm needs 80 x 25; this terminal is 70 x 24")) << t.screen();
    EXPECT_TRUE(t.wait_for_text("Source")) << t.screen();
    EXPECT_TRUE(t.wait_for_text("╔═Email body")) << t.screen();
    t.resize(25, 80);
    // Row 24 exists only after the resize, and the corner on it shows that the program has redrawn
    // the Email body down to its bottom edge.
    EXPECT_TRUE(t.wait_for_row_text(24, "╚")) << t.screen();
    t.key(e2e::Key::Esc);
    ASSERT_TRUE(t.wait_exit());
    EXPECT_EQ(t.exit_status(), 0);
}

}  // namespace
