// The BIOS video services on the cell array.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pc/hw/cpu.h"
#include "pc/hw/video.h"
#include "pc/machine.h"

namespace {

// Drives the BIOS video calls and DOS standard output, then checks the result by reading cells
// directly and asking the BIOS for the cursor. The machine is global state, so SetUp resets it
// before each test, and the expected values count on the blank page and home cursor this leaves.
// Within a test the cursor carries over from call to call, so the order of calls matters. Two
// parameterized fixtures reuse the helpers for tables of write and teletype cases.
class Video : public ::testing::Test {
protected:
    void SetUp() override { machine_reset_for_test(); }
    // Keeps only the low byte of each cell, so attributes never affect a comparison. Callers must
    // keep first + n within the row.
    static std::string row_chars(int row, int first = 0, int n = VIDEO_COLS) {
        std::string s;
        for (int c = first; c < first + n; ++c) s += static_cast<char>(video_cell(row, c) & 0xFF);
        return s;
    }
    static void cursor_is(int row, int col) {
        int r, c;
        bios_get_cursor(r, c);
        EXPECT_EQ(r, row);
        EXPECT_EQ(c, col);
    }
};

TEST_F(Video, StartsBlankWithTheCursorHome) {
    // 0x0720 is a space (0x20) under attribute 0x07, the blank that later tests also expect in
    // untouched cells.
    for (int r = 0; r < VIDEO_ROWS; ++r)
        for (int c = 0; c < VIDEO_COLS; ++c) ASSERT_EQ(video_cell(r, c), 0x0720) << r << "," << c;
    cursor_is(0, 0);
}

// A linear position is row * 80 + col. For "edge", 2 * 80 + 1 = 161, and 78 cells end at 238.
struct WriteCase {
    const char* name;
    int row, col;
    uint16_t count;
    int first_pos, last_pos;  // linear positions written, last < first = none
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WriteCase; failures then show the case name.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteCells : public Video, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteCells, WritesCountCellsFromTheCursorWhichStays) {
    const WriteCase& w = GetParam();
    bios_set_cursor(w.row, w.col);
    bios_write_cells(0xCD, 0x1E, w.count);
    // Scans the whole page, not just the written range, so a stray write before or after it fails
    // too.
    for (int pos = 0; pos < VIDEO_ROWS * VIDEO_COLS; ++pos) {
        bool inside = pos >= w.first_pos && pos <= w.last_pos;
        ASSERT_EQ(video_cell(pos / VIDEO_COLS, pos % VIDEO_COLS), inside ? 0x1ECD : 0x0720) << "position " << pos;
    }
    cursor_is(w.row, w.col);
}

// The last position is start + count - 1, capped at 1999: row 24, column 75 is 1995, so a count of
// 100 fills only five cells. "zero" uses the pair 1, 0 so that no position counts as inside.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteCells,
    ::testing::Values(WriteCase{"one", 3, 10, 1, 250, 250}, WriteCase{"edge", 2, 1, 78, 161, 238},
                      WriteCase{"zero", 5, 5, 0, 1, 0}, WriteCase{"runs_on_to_next_row", 0, 78, 4, 78, 81},
                      WriteCase{"stops_at_page_end", 24, 75, 100, 1995, 1999},
                      WriteCase{"whole_page", 0, 0, 2000, 0, 1999},
                      WriteCase{"huge_count", 10, 0, 65535, 800, 1999}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Video, ReadCellReturnsCharacterLowAndAttributeHigh) {
    bios_set_cursor(7, 9);
    bios_write_cells('Q', 0x0C, 1);
    bios_set_cursor(7, 9);
    // 'Q' is 0x51, in the low byte beneath attribute 0x0C.
    EXPECT_EQ(bios_read_cell(), 0x0C51);
    bios_set_cursor(7, 10);
    EXPECT_EQ(bios_read_cell(), 0x0720);
}

TEST_F(Video, ACursorOffThePageIsNotTaken) {
    const int bad[][2] = {{-1, 0}, {0, -1}, {25, 0}, {0, 80}, {1000, 1000}, {-5, 79}};
    for (const auto& p : bad) {
        // Starting each pass from a known valid spot tells a refused position from a clamped one:
        // {25, 0} must leave 4, 6, not 24, 0.
        bios_set_cursor(4, 6);
        bios_set_cursor(p[0], p[1]);
        cursor_is(4, 6);
        bios_write_cells('x', 0x07, 1);
        EXPECT_EQ(video_cell(4, 6) & 0xFF, 'x');
    }
    bios_set_cursor(24, 79);
    cursor_is(24, 79);
}

// The length of check_text sets how many columns are compared, so a trailing space in it also
// checks that the cell after the text is blank.
struct TeletypeCase {
    const char* name;
    int row, col;
    std::string text;
    int end_row, end_col;
    int check_row;
    std::string check_text;  // from column 0 of check_row
};
void PrintTo(const TeletypeCase& c, std::ostream* os) { *os << c.name; }

class Teletype : public Video, public ::testing::WithParamInterface<TeletypeCase> {};

TEST_P(Teletype, MovesTheCursorAsTheBiosDoes) {
    const TeletypeCase& t = GetParam();
    bios_set_cursor(t.row, t.col);
    for (char ch : t.text) bios_teletype(static_cast<uint8_t>(ch));
    cursor_is(t.end_row, t.end_col);
    EXPECT_EQ(row_chars(t.check_row, 0, static_cast<int>(t.check_text.size())), t.check_text);
}

// In "wrap_on_last_row_scrolls", A fills column 79 of row 24, the page scrolls, and B lands at
// column 0 of the new last row, leaving the cursor at 24, 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Teletype,
    ::testing::Values(TeletypeCase{"plain", 2, 0, "AB", 2, 2, 2, "AB "},
                      TeletypeCase{"cr", 2, 5, "x\r", 2, 0, 2, "     x"},
                      TeletypeCase{"lf_keeps_column", 2, 5, "\n", 3, 5, 2, "      "},
                      TeletypeCase{"cr_lf", 1, 0, "ab\r\ncd", 2, 2, 2, "cd"},
                      TeletypeCase{"backspace", 0, 3, "\b\bZ", 0, 2, 0, " Z "},
                      TeletypeCase{"backspace_at_left_edge", 6, 0, "\b", 6, 0, 6, " "},
                      TeletypeCase{"bel_changes_nothing", 0, 4, "\a", 0, 4, 0, "     "},
                      TeletypeCase{"wraps_at_column_80", 3, 79, "XY", 4, 1, 4, "Y "},
                      TeletypeCase{"lf_on_last_row_scrolls", 24, 0, "last\n", 24, 4, 23, "last"},
                      TeletypeCase{"wrap_on_last_row_scrolls", 24, 79, "AB", 24, 1, 24, "B "}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Video, ScrollingMovesEveryRowUpAndBlanksTheLast) {
    for (int r = 0; r < VIDEO_ROWS; ++r) {
        bios_set_cursor(r, 0);
        // Each row gets its own letter, 'a' to 'y', and a non-default attribute, so the check
        // shows which row moved where and that attributes travel with characters. Row 0 ends up
        // with 'b'.
        bios_write_cells(static_cast<uint8_t>('a' + r), 0x1F, 3);
    }
    bios_set_cursor(24, 0);
    bios_teletype('\n');
    for (int r = 0; r < VIDEO_ROWS - 1; ++r) EXPECT_EQ(video_cell(r, 1), 0x1F00 | ('a' + r + 1)) << r;
    EXPECT_EQ(video_cell(24, 1), 0x0720);
}

TEST_F(Video, TeletypeKeepsTheCellsAttribute) {
    bios_set_cursor(5, 5);
    // Paints the attribute with spaces and leaves the cursor at 5, 5, where the teletype then
    // replaces only the character byte.
    bios_write_cells(' ', 0x4E, 3);
    bios_teletype('k');
    EXPECT_EQ(video_cell(5, 5), 0x4E6B);
}

TEST_F(Video, StandardOutputGoesThroughTheTeletypeAtTheCursor) {
    bios_set_cursor(10, 20);
    const char text[] = "Message Wnoop\r\n";
    // The - 1 drops the terminating NUL, which would otherwise be sent as a sixteenth character.
    dos_stdout_write(text, sizeof text - 1);
    EXPECT_EQ(row_chars(10, 20, 14), "Message Wnoop ");
    cursor_is(11, 0);
}

TEST_F(Video, DamageSpansCoverWhatChangedOnly) {
    // Discards damage left from setup, so the spans below come only from this test's writes.
    video_clean();
    int first = -1, last = -1;
    for (int r = 0; r < VIDEO_ROWS; ++r) EXPECT_FALSE(video_row_dirty(r, first, last)) << r;
    bios_set_cursor(3, 10);
    bios_write_cells('=', 0x07, 5);
    bios_set_cursor(3, 40);
    bios_write_cells('=', 0x07, 1);
    // A row has one inclusive span: writes to columns 10-14 and 40 merge into 10-40, untouched gap
    // included.
    ASSERT_TRUE(video_row_dirty(3, first, last));
    EXPECT_EQ(first, 10);
    EXPECT_EQ(last, 40);
    for (int r = 0; r < VIDEO_ROWS; ++r) {
        if (r != 3) {
            EXPECT_FALSE(video_row_dirty(r, first, last)) << r;
        }
    }
    video_clean();
    // The same cells again change nothing.
    uint32_t g = video_generation();
    bios_set_cursor(3, 10);
    // Moving the cursor itself changes the generation, so the baseline for the rewrite has to be
    // taken after the move.
    uint32_t after_cursor = video_generation();
    EXPECT_NE(after_cursor, g);
    bios_write_cells('=', 0x07, 5);
    EXPECT_EQ(video_generation(), after_cursor);
    EXPECT_FALSE(video_row_dirty(3, first, last));
}

TEST_F(Video, EveryBiosServiceLetsTheDevicesRun) {
    // Static so that the captureless hook can reach it; it outlives the test, hence the explicit
    // zeroing for repeated runs.
    static int runs;
    runs = 0;
    cpu_set_device_hook([] { ++runs; });
    const std::pair<const char*, std::function<void()>> services[] = {
        {"set cursor", [] { bios_set_cursor(1, 1); }},
        {"get cursor", [] { int r, c; bios_get_cursor(r, c); }},
        {"read cell", [] { bios_read_cell(); }},
        {"write cells", [] { bios_write_cells('a', 7, 2); }},
        {"teletype", [] { bios_teletype('a'); }},
        {"stdout", [] { dos_stdout_write("ab", 2); }},
    };
    for (const auto& s : services) {
        int before = runs;
        s.second();
        // Exactly one run per call is expected, even for standard output, which sends two
        // characters here.
        EXPECT_EQ(runs, before + 1) << s.first;
    }
}

}  // namespace
