// The real-terminal harness on small programs whose output is known.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/e2e.h"

namespace {

// Runs short scripts under /bin/sh in the harness's terminal and checks what the harness reports
// of them: cells, colours, exit status, key bytes, environment, size and terminal state. Most
// tests wrap a script with shell(), start it, wait for a text the script prints or for its exit,
// and only then look at the screen. That wait is needed because the script runs beside the test. A
// script ending in "read x" stays alive while its screen is examined.
e2e::Options shell(const std::string& script) {
    e2e::Options o;
    o.program = "/bin/sh";
    o.args = {"-c", script};
    return o;
}

TEST(Harness, ReadsTextRowsAndUtf8) {
    e2e::Terminal t;
    // The doubled backslashes leave the octal escapes to the shell's printf; \342\225\224 is the
    // three bytes E2 95 94, the UTF-8 form of ╔.
    ASSERT_TRUE(t.start(shell("printf 'top line\\r\\n\\342\\225\\224\\342\\225\\220\\342\\225\\227 frame'; read x")));
    ASSERT_TRUE(t.wait_for_text("frame"));
    EXPECT_EQ(t.row(0).substr(0, 8), "top line");
    // The row comes back as UTF-8, so the length counts bytes: three frame characters of 3 bytes,
    // a space and "frame" make 9 + 1 + 5 = 15.
    EXPECT_EQ(t.row(1).substr(0, 15), "╔═╗ frame");
    EXPECT_EQ(t.cell_char(1, 1), U'═');
    EXPECT_TRUE(t.wait_for_row_text(1, "frame"));
    EXPECT_FALSE(t.wait_for_row_text(0, "frame", 100));
    EXPECT_EQ(static_cast<int>(t.row(3).size()), 80);
    // Positions are screen cells, whatever the bytes of the characters before.
    int r = -1, c = -1;
    ASSERT_TRUE(t.find("frame", r, c));
    EXPECT_EQ(r, 1);
    // The frame fills cells 0 to 2 and the space cell 3, so the word starts in cell 4; counted in
    // bytes it would be 10.
    EXPECT_EQ(c, 4);
    EXPECT_EQ(t.cells(1, 0, 3), "╔═╗");
    EXPECT_EQ(t.cells(1, 4, 5), "frame");
    EXPECT_FALSE(t.find("absent", r, c));
}

TEST(Harness, ReadsTheForegroundColour) {
    e2e::Terminal t;
    // Code 91 is bright red, index 8 + 1 = 9, and 34 is blue, index 4; code 0 goes back to the
    // default colour, which has no index to compare.
    ASSERT_TRUE(t.start(shell("printf 'n\\033[91mR\\033[0m\\033[34mb\\033[0m.'; read x")));
    ASSERT_TRUE(t.wait_for_text("nRb."));
    struct {
        int col;
        bool is_default;
        int index;
    } want[] = {{0, true, -1}, {1, false, 9}, {2, false, 4}, {3, true, -1}};
    for (const auto& w : want) {
        e2e::Colour c = t.cell_fg(0, w.col);
        EXPECT_EQ(c.is_default, w.is_default) << w.col;
        if (!w.is_default) {
            EXPECT_EQ(c.index, w.index) << w.col;
        }
    }
}

TEST(Harness, ExitStatusAndSignal) {
    // A normal end gives its status and signal 0, a death by signal gives status -1 and the
    // signal's number.
    struct {
        const char* script;
        int status;
        int sig;
    } cases[] = {{"exit 0", 0, 0}, {"exit 3", 3, 0}, {"exit 255", 255, 0}, {"kill -TERM $$", -1, SIGTERM},
                 {"kill -HUP $$", -1, SIGHUP}};
    for (const auto& c : cases) {
        e2e::Terminal t;
        ASSERT_TRUE(t.start(shell(c.script)));
        ASSERT_TRUE(t.wait_exit()) << c.script;
        EXPECT_EQ(t.exit_status(), c.status) << c.script;
        EXPECT_EQ(t.term_signal(), c.sig) << c.script;
        EXPECT_FALSE(t.running());
    }
}

TEST(Harness, SignalReachesTheProgram) {
    e2e::Terminal t;
    // exec puts sleep in the shell's place, so the signal strikes the process the harness started
    // and its end is the one reported.
    ASSERT_TRUE(t.start(shell("echo ready; exec sleep 30")));
    ASSERT_TRUE(t.wait_for_text("ready"));
    t.signal(SIGTERM);
    ASSERT_TRUE(t.wait_exit());
    EXPECT_EQ(t.term_signal(), SIGTERM);
}

// A modified key carries 1 plus the modifier bits: Shift gives 2, Alt 3, Ctrl 5, so Ctrl+F5 is ESC
// [15;5~.
TEST(Harness, KeysAreSentAsAnXtermSendsThem) {
    struct {
        e2e::Key key;
        int mods;
        const char* hex;   // what od prints for the bytes
    } cases[] = {
        {e2e::Key::F1, 0, "1b4f50"},           {e2e::Key::F1, e2e::SHIFT, "1b5b313b3250"},
        {e2e::Key::F5, 0, "1b5b31357e"},       {e2e::Key::F5, e2e::CTRL, "1b5b31353b357e"},
        {e2e::Key::F10, e2e::ALT, "1b5b32313b337e"},
        {e2e::Key::Up, 0, "1b5b41"},           {e2e::Key::Up, e2e::SHIFT, "1b5b313b3241"},
        {e2e::Key::PgDn, 0, "1b5b367e"},       {e2e::Key::Del, e2e::SHIFT, "1b5b333b327e"},
        {e2e::Key::Ins, 0, "1b5b327e"},        {e2e::Key::ShiftTab, 0, "1b5b5a"},
        {e2e::Key::Esc, 0, "1b"},              {e2e::Key::Enter, 0, "0d"},
    };
    for (const auto& c : cases) {
        std::string bytes = e2e::key_bytes(c.key, c.mods);
        // Raw mode hands over each byte unchanged and without waiting for a newline, and "go" is
        // printed only once it is set. head stops after the exact count, which lets the pipe
        // finish and " end" appear.
        std::string script = "stty raw -echo; echo go; head -c " + std::to_string(bytes.size()) +
                             " | od -An -tx1 | tr -d ' \\n'; echo ' end'";
        e2e::Terminal t;
        ASSERT_TRUE(t.start(shell(script)));
        ASSERT_TRUE(t.wait_for_text("go"));
        t.send(bytes);
        ASSERT_TRUE(t.wait_for_text(" end")) << c.hex;
        EXPECT_TRUE(t.contains(std::string(c.hex) + " end")) << c.hex << "\n" << t.screen();
        t.wait_exit();
    }
}

TEST(Harness, EnvironmentDriveAndWorkingDirectory) {
    e2e::TempDir dir;
    e2e::Options o = shell("echo \"[$MAILTERM_DRIVE_C|$EXTRA|$TERM|$MAILTERM_SCREEN|$(pwd)]\"");
    o.drive_c = dir / "c";
    o.env = {{"EXTRA", "yes"}};
    o.cwd = dir.path();
    o.cols = 250;   // the whole line on one row, however long the folder's path
    e2e::Terminal t;
    ASSERT_TRUE(t.start(o));
    ASSERT_TRUE(t.wait_exit());
    // The empty field between the two bars is MAILTERM_SCREEN, which the program must see as unset
    // or empty.
    std::string want = "[" + dir.path() + "/c|yes|xterm-256color||" + dir.path() + "]";
    EXPECT_TRUE(t.contains(want)) << t.screen();
}

TEST(Harness, ResizeIsSeenByTheProgram) {
    e2e::Terminal t;
    // The first read holds the script until the resize is done; the carriage return sent
    // afterwards lets the second stty report the new size, rows first.
    ASSERT_TRUE(t.start(shell("stty size; read x; stty size; read x")));
    ASSERT_TRUE(t.wait_for_text("25 80"));
    t.resize(30, 100);
    t.send("\r");
    ASSERT_TRUE(t.wait_for_text("30 100"));
}

TEST(Harness, TellsWhetherTheTerminalWasGivenBack) {
    // ?1049h enters the alternate screen and ?25l hides the cursor. Either one left on, or changed
    // stty settings, counts as not given back.
    struct {
        const char* script;
        bool given_back;
    } cases[] = {
        {"printf 'plain'", true},
        {"printf '\\033[?1049h\\033[?25l'", false},
        {"printf '\\033[?25l'", false},
        {"printf '\\033[?1049h\\033[?25lx\\033[?1049l\\033[?25h'", true},
        {"stty -echo", false},
        {"stty raw", false},
        {"old=$(stty -g); stty raw -echo; stty \"$old\"", true},
    };
    for (const auto& c : cases) {
        e2e::Terminal t;
        ASSERT_TRUE(t.start(shell(c.script)));
        ASSERT_TRUE(t.wait_exit()) << c.script;
        std::string why;
        EXPECT_EQ(t.terminal_given_back(&why), c.given_back) << c.script << ": " << why;
    }
}

TEST(Harness, WaitQuietReadsAllOfABurst) {
    e2e::Terminal t;
    ASSERT_TRUE(t.start(shell("printf 'first'; i=0; while [ $i -lt 300 ]; do printf '\\r\\nline %d' $i; i=$((i+1)); done; printf '\\r\\nlast'; read x")));
    // The burst may already have scrolled "first" away when the screen is looked at, so either
    // text will do as a sign of life.
    ASSERT_TRUE(t.wait_for_text("first") || t.wait_for_text("line"));
    ASSERT_TRUE(t.wait_quiet(200));
    // The burst is 302 lines, far more than the 25 rows, so its last line must stand on row 24.
    EXPECT_EQ(t.row(24).substr(0, 4), "last") << t.screen();
}

TEST(Harness, SampleDriveIsCopied) {
    e2e::TempDir dir;
    std::string c = e2e::copy_of_sample_drive(dir.path());
    ASSERT_FALSE(c.empty());
    // Opening a file deep in the tree shows that the folders below were copied too, not just the
    // top one.
    FILE* f = std::fopen((c + "/KORVANE/HOWTO/HOWTO0.QLH").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
}

}  // namespace
