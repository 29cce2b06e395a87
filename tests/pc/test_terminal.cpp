// The terminal: code page 437 as Unicode, and only changed cells sent.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "pc/host/cp437.h"
#include "pc/host/recording_display.h"
#include "pc/host/terminal.h"
#include "pc/hw/video.h"
#include "pc/machine.h"

namespace {

// These tests drive a fake PC screen through BIOS calls and check what reaches a display. The
// first group feeds single bytes to the character table and the UTF-8 encoder, with no machine
// involved. The Recorder tests write cells or move the cursor, call terminal_flush, then read the
// log kept by a RecordingDisplay. The terminal and machine are shared global state, so each such
// test starts from a reset and an already painted display. The last tests choose a screen by name
// and check the recorder, input descriptor and error text.
struct Glyph {
    uint8_t ch;
    char32_t u;
};

// GoogleTest finds this by argument type when it prints a parameter. The int cast matters: a
// uint8_t would stream as a raw character.
void PrintTo(const Glyph& g, std::ostream* os) { *os << "byte " << int(g.ch); }

class Cp437 : public ::testing::TestWithParam<Glyph> {};

TEST_P(Cp437, ShowsAs) { EXPECT_EQ(cp437_to_unicode(GetParam().ch), GetParam().u) << std::hex << int(GetParam().ch); }

INSTANTIATE_TEST_SUITE_P(
    Frames, Cp437,
    ::testing::Values(Glyph{0xC9, U'╔'}, Glyph{0xCD, U'═'}, Glyph{0xBB, U'╗'}, Glyph{0xBA, U'║'},
                      Glyph{0xC8, U'╚'}, Glyph{0xBC, U'╝'}, Glyph{0xDB, U'█'}, Glyph{0xDC, U'▄'},
                      Glyph{0xDF, U'▀'}, Glyph{0x00, U' '}, Glyph{0x20, U' '}, Glyph{0xB3, U'│'},
                      Glyph{0xC4, U'─'}, Glyph{0xDA, U'┌'}, Glyph{0xD9, U'┘'}, Glyph{0xB0, U'░'},
                      Glyph{0x82, U'é'}, Glyph{0x81, U'ü'}, Glyph{0xE1, U'ß'}, Glyph{0xF8, U'°'},
                      Glyph{0x01, U'☺'}, Glyph{0x1A, U'→'}, Glyph{0x7F, U'⌂'}, Glyph{0xFF, U'\u00A0'},
                      Glyph{'A', U'A'}, Glyph{'~', U'~'}),
    [](const auto& i) {
        // Test names must be unique and made of letters and digits, hence the hex byte: 0xC9 gives
        // "ByteC9", six characters and a terminator.
        char name[16];
        std::snprintf(name, sizeof name, "Byte%02X", i.param.ch);
        return std::string(name);
    });

TEST(Cp437Table, AsciiIsItselfAndEveryOtherByteIsItsOwnCharacter) {
    for (int c = 0x21; c < 0x7F; ++c) EXPECT_EQ(cp437_to_unicode(static_cast<uint8_t>(c)), char32_t(c));
    std::set<char32_t> seen;
    // Bytes 0x00 and 0x20 both map to a space, so both are left out of the uniqueness check.
    for (int c = 1; c < 256; ++c) {
        if (c == 0x20) continue;
        char32_t u = cp437_to_unicode(static_cast<uint8_t>(c));
        EXPECT_TRUE(seen.insert(u).second) << "byte " << c << " repeats a character";
        EXPECT_GE(u, char32_t(0x21)) << "byte " << c << " would show as a control character";
    }
}

TEST(Utf8, EncodesEachLength) {
    const std::pair<char32_t, std::string> cases[] = {
        {U'A', "A"}, {U'é', "\xC3\xA9"}, {U'╔', "\xE2\x95\x94"}, {U'\U0001F600', "\xF0\x9F\x98\x80"}};
    for (const auto& c : cases) EXPECT_EQ(utf8_encode(c.first), c.second);
}

class Recorder : public ::testing::Test {
protected:
    void SetUp() override {
        machine_reset_for_test();
        terminal_set_display(&display);
        terminal_flush();   // the first flush paints everything
        // Drops the full paint from the log, so a test sees only what its own changes send.
        display.clear_log();
    }
    // The terminal is given a pointer to this fixture's display, so it is detached before that
    // member is destroyed.
    void TearDown() override { terminal_set_display(nullptr); }
    RecordingDisplay display;
};

TEST_F(Recorder, FirstFlushPaintsEveryCell) {
    // The machine's cells were already flushed to the fixture's display, yet a newly attached one
    // must still receive them all.
    RecordingDisplay fresh;
    terminal_set_display(&fresh);
    terminal_flush();
    EXPECT_EQ(fresh.puts.size(), size_t(VIDEO_ROWS * VIDEO_COLS));
    EXPECT_EQ(fresh.flushes, 1);
    EXPECT_EQ(fresh.cursor_row, 0);
    EXPECT_EQ(fresh.cursor_col, 0);
}

TEST_F(Recorder, OnlyChangedCellsAreSent) {
    bios_set_cursor(4, 7);
    bios_write_cells(0xCD, 0x07, 3);
    bios_set_cursor(20, 70);
    bios_write_cells('x', 0x0C, 1);
    terminal_flush();
    std::set<std::pair<int, int>> sent;
    for (const auto& p : display.puts) sent.insert({p.row, p.col});
    std::set<std::pair<int, int>> want = {{4, 7}, {4, 8}, {4, 9}, {20, 70}};
    EXPECT_EQ(sent, want);
    // The set above hides repeats, so the raw count proves that no cell was sent twice.
    EXPECT_EQ(display.puts.size(), 4u);
    // A cell holds the attribute in its high byte and the character in its low byte: 0x0C and 'x'
    // (0x78).
    EXPECT_EQ(display.cell(20, 70), 0x0C78);
    EXPECT_EQ(display.cursor_row, 20);
    EXPECT_EQ(display.cursor_col, 70);
    EXPECT_EQ(display.flushes, 1);
}

TEST_F(Recorder, NothingChangedSendsNothing) {
    bios_set_cursor(0, 0);
    bios_write_cells(' ', 0x07, 80);   // what is there already
    terminal_flush();
    terminal_flush();
    EXPECT_TRUE(display.puts.empty());
    EXPECT_EQ(display.flushes, 0);
}

TEST_F(Recorder, ACellChangedAndChangedBackIsNotSent) {
    bios_set_cursor(9, 9);
    bios_write_cells('a', 0x07, 1);
    // Writing cells leaves the cursor where it was, so this lands on the same cell as the 'a'.
    bios_write_cells(' ', 0x07, 1);
    terminal_flush();
    EXPECT_TRUE(display.puts.empty());
}

TEST_F(Recorder, ACursorMoveAloneSendsTheCursor) {
    bios_set_cursor(12, 34);
    terminal_flush();
    EXPECT_TRUE(display.puts.empty());
    EXPECT_EQ(display.cursor_row, 12);
    EXPECT_EQ(display.cursor_col, 34);
    EXPECT_EQ(display.flushes, 1);
}

TEST_F(Recorder, AResizedDisplayIsPaintedAgain) {
    display.resize(30, 100);
    terminal_flush();
    EXPECT_EQ(display.puts.size(), size_t(VIDEO_ROWS * VIDEO_COLS));
}

TEST_F(Recorder, RowsReadAsUtf8) {
    const uint8_t frame[] = {0xC9, 0xCD, 'T', 0xBB};
    for (int i = 0; i < 4; ++i) {
        bios_set_cursor(2, i);
        bios_write_cells(frame[i], 0x07, 1);
    }
    terminal_flush();
    // The length counts bytes: three frame characters of three bytes each, plus 'T', make 10.
    EXPECT_EQ(display.row_text(2).substr(0, 10), "╔═T╗");
}

TEST_F(Recorder, ScrollingSendsTheRowsThatMoved) {
    bios_set_cursor(0, 0);
    bios_write_cells('t', 0x07, 1);
    terminal_flush();
    display.clear_log();
    bios_set_cursor(24, 0);
    // A line feed on the bottom row scrolls the screen up, so row 0 takes the blank row 1.
    bios_teletype('\n');
    terminal_flush();
    // Row 0 lost its 't'; nothing else differed.
    ASSERT_EQ(display.puts.size(), 1u);
    EXPECT_EQ(display.puts[0].row, 0);
    EXPECT_EQ(display.puts[0].ch, ' ');
}

TEST(TerminalStart, ScreensByName) {
    machine_reset_for_test();
    std::string error;
    EXPECT_TRUE(terminal_start("test", error));
    EXPECT_NE(terminal_recorder(), nullptr);
    EXPECT_EQ(terminal_input_fd(), -1);
    // Switching screens needs no terminal_stop in between, and the earlier recorder is no longer
    // offered.
    EXPECT_TRUE(terminal_start("none", error));
    EXPECT_EQ(terminal_recorder(), nullptr);
    EXPECT_EQ(terminal_input_fd(), -1);
    EXPECT_FALSE(terminal_start("vga", error));
    EXPECT_NE(error.find("MAILTERM_SCREEN=vga"), std::string::npos) << error;
    terminal_stop();
}

// This test links the machine without the ncurses display: asking for a
// terminal is refused with a reason, and neither the terminal nor the input
// is taken.
TEST(TerminalStart, NoTerminalScreenLinkedIsRefused) {
    machine_reset_for_test();
    for (const char* screen : {"", "terminal"}) {
        // A fresh string each pass keeps the first refusal's text from satisfying the second
        // check.
        std::string error;
        EXPECT_FALSE(terminal_start(screen, error)) << screen;
        EXPECT_NE(error.find("no terminal screen"), std::string::npos) << error;
        EXPECT_EQ(terminal_input_fd(), -1);
    }
    terminal_emergency_restore();   // nothing to give back, and no crash
    terminal_stop();
}

}  // namespace
