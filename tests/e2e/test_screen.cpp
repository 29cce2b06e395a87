// The emulated PC's screen, keyboard and exit paths in a real terminal, on a
// small program that runs on the machine.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/e2e.h"

namespace {

// Runs a small probe program as a separate process in a terminal and checks what a user would see:
// characters, colours, cursor, key codes and the state left after the end. Tests take the options
// from probe(), change what the case needs, start a local Terminal, send keys or signals, and then
// read cells, raw output or the log. Since the probe runs on its own, a read is only meaningful
// after a wait: for text, for quiet or for the exit. The fixture's temporary directory is shared
// by drive C: and the log, and it outlives the Terminal, which is a local of the test body.
class Screen : public ::testing::Test {
protected:
    e2e::Options probe() {
        e2e::Options o;
        o.program = e2e::program_path("screen_probe");
        o.drive_c = dir.path();
        o.env = {{"PROBE_LOG", log_path()}};
        return o;
    }
    std::string log_path() const { return dir / "probe.log"; }
    // A log that was never written reads as an empty string, so a probe that skipped its exit
    // procedure fails the comparison instead of raising an error here.
    std::string log() const {
        std::ifstream f(log_path());
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // "ready" is drawn last; the rows below it may still be on their way.
    bool start(e2e::Terminal& t, const e2e::Options& o) {
        // The steps short-circuit, so a program that fails to start is not waited for. Programs
        // that never draw "ready" must call t.start() directly.
        return t.start(o) && t.wait_for_text("ready") && t.wait_quiet();
    }
    e2e::TempDir dir;
};

TEST_F(Screen, FramesShowAsBoxDrawingAndTheTitleInLightRed) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, probe())) << t.screen();
    // Row text is UTF-8 and substr counts bytes: each frame character takes 3, so two of them and
    // "Probe" make 11.
    EXPECT_EQ(t.row(0).substr(0, 3 + 3 + 5), "╔═Probe");
    EXPECT_NE(t.row(0).find("═╗"), std::string::npos);
    EXPECT_EQ(t.row(1).substr(0, 3), "║");
    EXPECT_EQ(t.row(2).substr(0, 6), "╚═");
    EXPECT_NE(t.row(2).find("═╝"), std::string::npos);
    EXPECT_EQ(t.row(24).substr(0, 10), "bottom row");
    // Unlike substr on a row, cell_char goes by screen column and gives a code point, so 79 is the
    // last of 80 columns whatever the byte lengths before it.
    EXPECT_EQ(t.cell_char(24, 79), U'╝') << "the last cell of the screen";
    // Column 2 holds the P of "Probe": the corner and one frame character take columns 0 and 1.
    e2e::Colour title = t.cell_fg(0, 2);
    EXPECT_FALSE(title.is_default);
    EXPECT_EQ(title.index, 9) << "light red";
    e2e::Colour frame = t.cell_fg(0, 1);
    EXPECT_EQ(frame.index, 7) << "light grey";
    EXPECT_TRUE(t.alt_screen());
    int r, c;
    t.cursor(r, c);
    // The probe leaves its cursor here; the tests of standard output and of the shrunk terminal
    // rely on row 10.
    EXPECT_EQ(r, 10);
    EXPECT_EQ(c, 0);
}

struct Colours {
    const char* term;
    int title_index;   // -1: the terminal's default colour
    bool title_bold;
};
void PrintTo(const Colours& c, std::ostream* os) { *os << c.term; }

class ColourTerminals : public Screen, public ::testing::WithParamInterface<Colours> {};

TEST_P(ColourTerminals, LightRedAsTheTerminalCanShowIt) {
    e2e::Options o = probe();
    o.term = GetParam().term;
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o)) << t.screen();
    EXPECT_EQ(t.row(0).substr(0, 11), "╔═Probe");
    e2e::Colour title = t.cell_fg(0, 2);
    EXPECT_EQ(title.index, GetParam().title_index);
    EXPECT_EQ(t.cell_bold(0, 2), GetParam().title_bold);
    // Without this check, a screen drawn wholly in bold would pass the title's bold test on the
    // terminals with fewer colours.
    EXPECT_FALSE(t.cell_bold(0, 1)) << "the frame is not bright";
}

// 256 colours show light red itself; 8 colours red in bold; none, bold alone.
INSTANTIATE_TEST_SUITE_P(Terms, ColourTerminals,
                         ::testing::Values(Colours{"xterm-256color", 9, false}, Colours{"tmux-256color", 9, false},
                                           Colours{"screen", 1, true}, Colours{"linux", 1, true},
                                           Colours{"xterm", 1, true}, Colours{"vt100", -1, true}),
                         [](const auto& i) {
                             // GoogleTest allows only letters, digits and underscores in a
                             // parameter name, so "xterm-256color" becomes "xterm_256color".
                             std::string n = i.param.term;
                             for (char& ch : n)
                                 if (ch == '-') ch = '_';
                             return n;
                         });

struct Locale {
    const char* name;
    const char* variable;   // set to `value` after LANG, LC_ALL and LC_CTYPE are removed; null: none set
    const char* value;
};
void PrintTo(const Locale& l, std::ostream* os) { *os << l.name; }

class Locales : public Screen, public ::testing::WithParamInterface<Locale> {};

TEST_P(Locales, FramesShowWhenTheUserChoseNoLocale) {
    e2e::Options o = probe();
    // The locale of the machine running the tests must not leak in: an inherited LC_ALL would
    // override the LANG that some cases set.
    o.unset_env = {"LANG", "LC_ALL", "LC_CTYPE"};
    if (GetParam().variable) o.env.push_back({GetParam().variable, GetParam().value});
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    EXPECT_EQ(t.row(0).substr(0, 11), "╔═Probe");
    EXPECT_EQ(t.cell_char(2, 0), U'╚');
}

INSTANTIATE_TEST_SUITE_P(Cases, Locales,
                         ::testing::Values(Locale{"none", nullptr, nullptr}, Locale{"lang_c", "LANG", "C"},
                                           Locale{"lc_all_posix", "LC_ALL", "POSIX"},
                                           Locale{"c_utf8", "LANG", "C.UTF-8"}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(Screen, KeysArriveAsBiosCodesWithShiftFlags) {
    // The four hex digits are the BIOS scan code and the ASCII code, followed by the shift flags:
    // 02 shift, 04 Ctrl, 08 Alt. "a" is scan 1E with character 61. Byte 01 (Ctrl-A) works as a
    // prefix for keys a terminal may not send: followed by "s5" it gives Shift+F5, and typed twice
    // it gives Ctrl-A itself. The literal before "D" is split because D would otherwise be read as
    // a further hex digit of the escape.
    struct {
        std::string bytes;
        const char* shown;
    } cases[] = {
        {"a", "key 1E61 00"},
        {"A", "key 1E41 02"},
        {"\r", "key 1C0D 00"},
        {e2e::key_bytes(e2e::Key::Up, e2e::SHIFT), "key 4800 02"},
        {e2e::key_bytes(e2e::Key::Down), "key 5000 00"},
        {e2e::key_bytes(e2e::Key::PgDn), "key 5100 00"},
        {e2e::key_bytes(e2e::Key::F1), "key 3B00 00"},
        {e2e::key_bytes(e2e::Key::F5, e2e::SHIFT), "key 5800 02"},
        {e2e::key_bytes(e2e::Key::F2, e2e::CTRL), "key 5F00 04"},
        {e2e::key_bytes(e2e::Key::F3, e2e::ALT), "key 6A00 08"},
        {e2e::key_bytes(e2e::Key::Del, e2e::SHIFT), "key 532E 02"},
        {e2e::key_bytes(e2e::Key::Ins), "key 5200 00"},
        {e2e::key_bytes(e2e::Key::ShiftTab), "key 0F00 02"},
        {e2e::key_bytes(e2e::Key::Esc), "key 011B 00"},
        {"\x01" "s5", "key 5800 02"},
        {"\x01t", "key 0F00 02"},
        {"\x01" "D", "key 532E 02"},
        {"\x01\x01", "key 1E01 04"},
    };
    e2e::Terminal t;
    ASSERT_TRUE(start(t, probe()));
    int n = 0;
    for (const auto& c : cases) {
        t.send(c.bytes);
        // The running number tells a new key from an old one with the same code: 5800 02 is
        // expected as #8 and again as #15. It also means that a lost or doubled key makes the
        // later cases fail too.
        std::string want = std::string(c.shown) + " #" + std::to_string(++n);
        EXPECT_TRUE(t.wait_for_row_text(4, want)) << want << "\n" << t.row(4);
    }
}

TEST_F(Screen, StandardOutputAppearsAtTheCursor) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, probe()));
    t.type("w");
    ASSERT_TRUE(t.wait_for_row_text(10, "Message Wnoop"));
    EXPECT_EQ(t.row(10).substr(0, 13), "Message Wnoop");
}

// In the listed cases either a key or a signal ends the program, never both. A program killed by a
// signal has no exit status, hence -1 beside a nonzero end_sig.
struct Ending {
    const char* name;
    const char* key;   // typed, or null
    int sig;           // sent, or 0
    int status;        // expected exit status, or -1
    int end_sig;       // expected terminating signal, or 0
};
void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }

class Endings : public Screen, public ::testing::WithParamInterface<Ending> {};

TEST_P(Endings, RunTheExitProcedureFirstThenGiveTheTerminalBack) {
    const Ending& e = GetParam();
    e2e::Terminal t;
    ASSERT_TRUE(start(t, probe()));
    if (e.key) t.type(e.key);
    if (e.sig) t.signal(e.sig);
    ASSERT_TRUE(t.wait_exit());
    EXPECT_EQ(t.exit_status(), e.status);
    // The program must really die of the signal it was sent, so that its parent sees that and not
    // an ordinary exit code.
    EXPECT_EQ(t.term_signal(), e.end_sig);
    // The whole log is compared, so a second run of the procedure that added another line would
    // fail as well.
    EXPECT_EQ(log(), "exit procedure, screen up\n");
    std::string why;
    EXPECT_TRUE(t.terminal_given_back(&why)) << why;
}

INSTANTIATE_TEST_SUITE_P(Cases, Endings,
                         ::testing::Values(Ending{"exit_0", "q", 0, 0, 0}, Ending{"exit_255", "Q", 0, 255, 0},
                                           Ending{"sigterm", nullptr, SIGTERM, -1, SIGTERM},
                                           Ending{"sighup", nullptr, SIGHUP, -1, SIGHUP},
                                           Ending{"sigint", nullptr, SIGINT, -1, SIGINT},
                                           Ending{"sigquit", nullptr, SIGQUIT, -1, SIGQUIT}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(Screen, ASignalDuringTheExitProceduresLetsThemFinish) {
    e2e::Options o = probe();
    o.env.push_back({"PROBE_SIGNAL_IN_EXIT", "1"});
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    t.type("q");
    ASSERT_TRUE(t.wait_exit());
    // The second line shows that the procedure ran to its end; the status below stays the 0 of
    // "q", not a death by signal.
    EXPECT_EQ(log(), "exit procedure, screen up\nexit procedure finished\n");
    EXPECT_EQ(t.exit_status(), 0);
    std::string why;
    EXPECT_TRUE(t.terminal_given_back(&why)) << why;
}

TEST_F(Screen, ACrashStillGivesTheTerminalBack) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, probe()));
    t.type("K");
    ASSERT_TRUE(t.wait_exit());
    EXPECT_EQ(t.term_signal(), SIGABRT);
    std::string why;
    EXPECT_TRUE(t.terminal_given_back(&why)) << why;
}

TEST_F(Screen, ASmallTerminalShowsWhatFitsAndAHint) {
    e2e::Options o = probe();
    o.rows = 20;
    o.cols = 60;
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    // The hint takes the last row the terminal has, here 19 of 0 to 19.
    EXPECT_TRUE(t.wait_for_row_text(19, "mailterm needs 80 x 25; this terminal is 60 x 20")) << t.screen();
    EXPECT_EQ(t.row(0).substr(0, 11), "╔═Probe");
    // That text belongs to row 24 of the emulated screen, beyond the 20 rows shown.
    EXPECT_FALSE(t.contains("bottom row"));
    // Grown to full size, the whole screen shows and the hint goes.
    t.resize(25, 80);
    EXPECT_TRUE(t.wait_for_row_text(24, "bottom row")) << t.screen();
    // This looks only once, so it must come after the wait for the redrawn bottom row.
    EXPECT_FALSE(t.contains("mailterm needs"));
    t.type("q");
    ASSERT_TRUE(t.wait_exit());
    EXPECT_EQ(t.exit_status(), 0);
}

TEST_F(Screen, AShrunkTerminalGetsTheHint) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, probe()));
    // One row too few is enough for the hint, even though the width fits.
    t.resize(24, 80);
    EXPECT_TRUE(t.wait_for_row_text(23, "this terminal is 80 x 24")) << t.screen();
    t.type("a");
    // Keys still reach the program while the hint shows; #1 because this is the first key of the
    // run.
    EXPECT_TRUE(t.wait_for_row_text(4, "key 1E61 00 #1"));
    // The BIOS cursor (row 10) is still on screen; move it off by shrinking more.
    t.resize(8, 80);
    EXPECT_TRUE(t.wait_for_row_text(7, "this terminal is 80 x 8")) << t.screen();
    EXPECT_TRUE(t.wait_until([&] { return !t.cursor_visible(); })) << "a cursor off the rows shown is hidden";
    t.type("q");
    ASSERT_TRUE(t.wait_exit());
    std::string why;
    EXPECT_TRUE(t.terminal_given_back(&why)) << why;
}

// Told once, where the user reads it: after the screen, not also above it.
TEST_F(Screen, AMissingDriveFolderIsOneLineOnceTheTerminalIsBack) {
    e2e::Options o = probe();
    o.env.push_back({"MAILTERM_DRIVE_D", dir / "no-such-folder"});
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    std::string line = "mailterm: MAILTERM_DRIVE_D=" + (dir / "no-such-folder") + ": no such folder; drive D: does not exist";
    t.type("q");
    ASSERT_TRUE(t.wait_exit());
    const std::string& out = t.output();
    size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out.substr(0, 300);
    // The sequence leaves the alternate screen, and rfind takes its last use. If it never
    // occurred, rfind gives npos, the largest size_t, and the comparison fails too.
    EXPECT_GT(at, out.rfind("\x1b[?1049l")) << "before the screen was left";
    // The first search found the earliest copy, so one more search after it is enough to prove
    // there is no other.
    EXPECT_EQ(out.find(line, at + 1), std::string::npos) << "told twice";
}

TEST_F(Screen, ATerminalTypeThatCannotBeDrawnOnEndsWith255AndAReason) {
    struct Case {
        const char* term;
        const char* line;
    } cases[] = {
        {"no-such-terminal", "mailterm: the terminal type TERM=no-such-terminal is not known here"},
        // Known to terminfo, but with no way to place the cursor.
        {"dumb", "mailterm: the terminal type TERM=dumb cannot place the cursor"},
    };
    for (const Case& c : cases) {
        e2e::Options o = probe();
        o.term = c.term;
        e2e::Terminal t;
        // The fixture's start() would wait for "ready", which is never drawn here.
        ASSERT_TRUE(t.start(o));
        ASSERT_TRUE(t.wait_exit()) << c.term;
        EXPECT_EQ(t.exit_status(), 255) << c.term;
        // Status 255 alone proves little, since the probe's "Q" also ends with it; the line gives
        // the reason, and it must stand on the normal screen to stay readable.
        EXPECT_TRUE(t.contains(c.line)) << t.screen();
        EXPECT_FALSE(t.alt_screen()) << c.term;
        std::string why;
        EXPECT_TRUE(t.terminal_given_back(&why)) << c.term << ": " << why;
    }
}

TEST_F(Screen, HeadlessDrawsNothingAndStillEndsCleanlyBySignal) {
    e2e::Options o = probe();
    o.env.push_back({"MAILTERM_SCREEN", "none"});
    e2e::Terminal t;
    ASSERT_TRUE(t.start(o));
    // Something that must not appear cannot be waited for, so the test lets the program run a
    // while before looking.
    t.settle(300);
    EXPECT_FALSE(t.contains("ready"));
    EXPECT_FALSE(t.alt_screen());
    t.signal(SIGTERM);
    ASSERT_TRUE(t.wait_exit());
    EXPECT_EQ(t.term_signal(), SIGTERM);
    // The exit procedure runs without a screen too, and logs "down" where the drawn runs log "up".
    EXPECT_EQ(log(), "exit procedure, screen down\n");
}

}  // namespace
