// The program in a real terminal, on a copy of the sample drive C:, as a user sees it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "support/e2e.h"

namespace {

constexpr int LIGHT_RED = 9;
constexpr int LIGHT_GREY = 7;
constexpr int WHITE = 15;

// Screen positions of the three windows' titles (one column right of the top-left corner).
struct Title {
    const char* text;
    int row, col;
};
constexpr Title BODY{"Email body", 2, 2};
constexpr Title SOURCE{"Source", 0, 2};
constexpr Title DEST{"Destination", 0, 41};

class Mailterm : public ::testing::Test {
protected:
    void SetUp() override {
        drive = e2e::copy_of_sample_drive(dir.path());
        ASSERT_FALSE(drive.empty());
    }
    e2e::Options options() {
        e2e::Options o;
        o.program = e2e::program_path("mailterm-com1");
        o.drive_c = drive;
        o.cwd = dir.path();
        o.unset_env = {"MAILTERM_COM1", "MAILTERM_COM2", "MAILTERM_COM3", "MAILTERM_COM4"};
        return o;
    }
    bool start(e2e::Terminal& t, const e2e::Options& o) {
        return t.start(o) && t.wait_for_text(BODY.text) && t.wait_for_text(DEST.text) &&
               t.wait_for_text(SOURCE.text) && t.wait_quiet();
    }
    static int title_colour(const e2e::Terminal& t, const Title& title) {
        return t.cell_fg(title.row, title.col).index;
    }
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

TEST_F(Mailterm, UpAndDownMoveTheHighlight) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    // The line under the cursor row is drawn bright white, the others light grey.
    ASSERT_TRUE(t.wait_until([&] { return t.cell_fg(3, 1).index == WHITE; })) << t.screen();
    EXPECT_EQ(t.cell_fg(4, 1).index, LIGHT_GREY);
    t.key(e2e::Key::Down);
    ASSERT_TRUE(t.wait_until([&] { return t.cell_fg(4, 1).index == WHITE; })) << t.screen();
    EXPECT_EQ(t.cell_fg(3, 1).index, LIGHT_GREY);
    t.key(e2e::Key::Down);
    ASSERT_TRUE(t.wait_until([&] { return t.cell_fg(5, 1).index == WHITE; }));
    t.key(e2e::Key::Up);
    ASSERT_TRUE(t.wait_until([&] { return t.cell_fg(4, 1).index == WHITE; }));
    EXPECT_EQ(t.cell_fg(5, 1).index, LIGHT_GREY);
    // Up at the top row stops there.
    t.key(e2e::Key::Up);
    t.key(e2e::Key::Up);
    ASSERT_TRUE(t.wait_until([&] { return t.cell_fg(3, 1).index == WHITE; }));
    EXPECT_EQ(t.cell_fg(4, 1).index, LIGHT_GREY);
    t.key(e2e::Key::Esc);
    ASSERT_TRUE(t.wait_exit());
    EXPECT_EQ(t.exit_status(), 0);
}

TEST_F(Mailterm, ShiftDownScrollsUnderAFixedHighlight) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    std::string second = t.row(4);
    ASSERT_NE(second, t.row(3)) << "the first two lines of the document differ";
    t.key(e2e::Key::Down, e2e::SHIFT);
    // The list moved up one line; the highlight stayed on the first row.
    ASSERT_TRUE(t.wait_until([&] { return t.row(3) == second; })) << "before:\n" << second << "\nnow:\n" << t.screen();
    EXPECT_EQ(t.cell_fg(3, 1).index, WHITE);
    t.key(e2e::Key::Esc);
    ASSERT_TRUE(t.wait_exit());
}

TEST_F(Mailterm, ShiftTabCyclesTheFocusBodySourceDestinationBody) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    const Title order[] = {SOURCE, DEST, BODY, SOURCE};
    for (const Title& next : order) {
        t.key(e2e::Key::ShiftTab);
        ASSERT_TRUE(focused(t, next)) << next.text << "\n" << t.screen();
        for (const Title& other : {BODY, SOURCE, DEST}) {
            if (other.text != next.text) {
                EXPECT_EQ(title_colour(t, other), LIGHT_GREY) << other.text << " while " << next.text << " has the focus";
            }
        }
    }
}

TEST_F(Mailterm, AKeyInSourcePrintsMessageWnoop) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    EXPECT_FALSE(t.contains("Message Wnoop"));
    t.key(e2e::Key::ShiftTab);
    ASSERT_TRUE(focused(t, SOURCE));
    t.type("x");
    EXPECT_TRUE(t.wait_for_text("Message Wnoop")) << t.screen();
}

TEST_F(Mailterm, EscInTheEmailBodyEndsWithStatusZeroAndTheTerminalBack) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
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
    EXPECT_EQ(t.term_signal(), GetParam());
    std::string why;
    EXPECT_TRUE(t.terminal_given_back(&why)) << why;
}

INSTANTIATE_TEST_SUITE_P(Each, Signals, ::testing::Values(SIGTERM, SIGHUP, SIGINT),
                         [](const auto& i) { return std::string(sigabbrev_np(i.param)); });

TEST_F(Mailterm, ADriveCWithoutKorvaneEndsWith255AndTheTerminalBack) {
    e2e::TempDir empty;
    e2e::Options o = options();
    o.drive_c = empty.path();
    e2e::Terminal t;
    ASSERT_TRUE(t.start(o));
    ASSERT_TRUE(t.wait_exit());
    EXPECT_EQ(t.exit_status(), 255);
    std::string why;
    EXPECT_TRUE(t.terminal_given_back(&why)) << why;
    EXPECT_FALSE(std::filesystem::exists(empty.path() + "/KORVANE"));
}

TEST_F(Mailterm, AMissingDriveCFolderIsNamedAndEndsWith255) {
    e2e::Options o = options();
    o.drive_c = dir / "no-such-drive";
    e2e::Terminal t;
    ASSERT_TRUE(t.start(o));
    ASSERT_TRUE(t.wait_exit());
    EXPECT_EQ(t.exit_status(), 255);
    EXPECT_NE(t.output().find("MAILTERM_DRIVE_C=" + (dir / "no-such-drive") + ": no such folder"), std::string::npos)
        << t.output();
}

TEST_F(Mailterm, ATerminalSmallerThan80x25ShowsTheHint) {
    e2e::Options o = options();
    o.rows = 24;
    o.cols = 70;
    e2e::Terminal t;
    ASSERT_TRUE(t.start(o));
    ASSERT_TRUE(t.wait_for_row_text(23, "mailterm needs 80 x 25; this terminal is 70 x 24")) << t.screen();
    EXPECT_TRUE(t.contains("Source"));
    t.resize(25, 80);
    EXPECT_TRUE(t.wait_for_row_text(24, "╚")) << t.screen();
    t.key(e2e::Key::Esc);
    ASSERT_TRUE(t.wait_exit());
    EXPECT_EQ(t.exit_status(), 0);
}

}  // namespace
