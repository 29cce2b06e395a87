// The window table's start values, focus, focus stack, open list, cursor,
// frames with titles, and the screen saved under pop-ups, checked on the
// video array.
#include <cstring>
#include <string>
#include <vector>

#include "screen.h"
#include "support/case_names.h"

namespace {

// ---- start values ----

struct StartRecord {
    // Index into win_table; the members below are compared with the record found there.
    int number;
    uint16_t kind;
    int16_t row, col;
    uint16_t height, width;
    // The high four bits pick the edges, as the frame cases show: 0x80 left, 0x40 top, 0x20 right,
    // 0x10 bottom. The value is compared with the whole flags byte, so it also requires the focus
    // bit to be clear.
    uint8_t edges;
    bool block_frame;
    uint8_t normal, inverse;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// the struct; without it a failure prints raw bytes.
void PrintTo(const StartRecord& r, std::ostream* os) { *os << "window " << r.number; }

const uint8_t DOUBLE[8] = {0xCD, 0xBC, 0xBA, 0xBB, 0xCD, 0xC9, 0xBA, 0xC8};
const uint8_t BLOCK[8] = {0xDF, 0x00, 0xDB, 0x00, 0xDC, 0x00, 0xDB, 0x00};

// All 32 records get the common values first, then the windows with their own values are
// overwritten. A full replacement must repeat the window number, since the test picks its
// win_table entry by it.
std::vector<StartRecord> start_records() {
    std::vector<StartRecord> records;
    for (int i = 0; i < 32; ++i) records.push_back({i, 1, 0, 0, 20, 80, 0, false, 0x07, 0x70});
    records[0].kind = 0x8000;
    records[WIN_BODY] = {WIN_BODY, 1, 3, 1, 21, 78, 0xF0, false, 0x07, 0x70};
    records[WIN_SOURCE] = {WIN_SOURCE, 1, 1, 1, 1, 38, 0xC0, false, 0x07, 0x70};
    // The left edge lies one column before the window, at 40 - 1 = 39. WIN_SOURCE ends in column
    // 38 and has no right edge of its own, so this edge separates the two.
    records[WIN_DEST] = {WIN_DEST, 1, 1, 40, 1, 39, 0xE0, false, 0x07, 0x70};
    records[WIN_FILES] = {WIN_FILES, 1, 3, 1, 21, 78, 0xF0, false, 0x07, 0x70};
    records[WIN_SENDLIST] = {WIN_SENDLIST, 1, 3, 43, 21, 36, 0xF0, false, 0x70, 0x07};
    records[WIN_HEADER] = {WIN_HEADER, 1, 3, 1, 21, 78, 0xF0, false, 0x07, 0x70};
    records[WIN_EDITHDR] = {WIN_EDITHDR, 1, 3, 1, 21, 78, 0xF0, false, 0x07, 0x70};
    records[WIN_HELP] = {WIN_HELP, 1, 19, 1, 5, 78, 0x40, false, 0x07, 0x70};
    records[WIN_POPUP] = {WIN_POPUP, 1, 10, 25, 5, 30, 0xF0, true, 0x0F, 0xF0};
    records[WIN_FIELD] = {WIN_FIELD, 259, 3, 1, 1, 78, 0x00, false, 0x07, 0x70};
    records[21].normal = 0x70;
    records[21].inverse = 0x07;
    records[WIN_MODEM] = {WIN_MODEM, 1, 3, 1, 21, 78, 0xF0, false, 0x07, 0x70};
    records[WIN_ZMODEM] = {WIN_ZMODEM, 1, 3, 1, 21, 78, 0xF0, false, 0x07, 0x70};
    records[WIN_MENU] = {WIN_MENU, 1, 7, 25, 10, 20, 0xF0, true, 0x0F, 0xF0};
    records[WIN_STATUS] = {WIN_STATUS, 1, 23, 1, 1, 78, 0xF0, false, 0x07, 0x70};
    return records;
}

class StartValues : public UiTest, public ::testing::WithParamInterface<StartRecord> {};

TEST_P(StartValues, RecordHoldsItsStartValues) {
    const StartRecord& want = GetParam();
    const Window& win = win_table[want.number];
    EXPECT_EQ(win.next_open, nullptr);
    EXPECT_EQ(win.kind, want.kind);
    EXPECT_EQ(win.row, want.row);
    EXPECT_EQ(win.col, want.col);
    EXPECT_EQ(win.cursor_row, 0);
    EXPECT_EQ(win.cursor_col, 0);
    EXPECT_EQ(win.height, want.height);
    EXPECT_EQ(win.width, want.width);
    EXPECT_EQ(win.flags, want.edges);
    ASSERT_NE(win.title, nullptr);
    EXPECT_STREQ(win.title, "");
    EXPECT_EQ(win.default_proc, &default_proc);
    EXPECT_EQ(win.proc, &wnoop_proc);
    EXPECT_EQ(win.attributes[0], want.normal);
    EXPECT_EQ(win.attributes[1], want.inverse);
    EXPECT_EQ(win.saved, nullptr);
    EXPECT_EQ(0, std::memcmp(win.frame, want.block_frame ? BLOCK : DOUBLE, 8));
    if (want.number == WIN_FIELD) {
        ListItem* item = win.first_visible;
        // ASSERT rather than EXPECT, because the lines below dereference the item.
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->kind, ITEM_STATIC);
        EXPECT_EQ(item->length, 0);
        // Compares addresses, not characters: the item must point at the shared edit_buffer
        // itself, not at a copy.
        EXPECT_EQ(item->text, edit_buffer);
        EXPECT_EQ(item->next, nullptr);
        EXPECT_EQ(item->prev, nullptr);
    } else {
        EXPECT_EQ(win.first_visible, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(AllWindows, StartValues, ::testing::ValuesIn(start_records()),
                         [](const auto& info) { return "Window" + std::to_string(info.param.number); });

TEST_F(UiTest, NothingOpenNothingFocusedStackFilledWithBody) {
    EXPECT_EQ(open_list, nullptr);
    EXPECT_EQ(win_focused(), -1);
    // A pop before any push therefore yields WIN_BODY, not zero.
    for (int16_t entry : focus_stack) EXPECT_EQ(entry, WIN_BODY);
    EXPECT_EQ(attr_current, ATTR_NORMAL);
}

// The installer runs after every reset, as the shell's initialiser does.
int installs = 0;
void install_titles() {
    ++installs;
    win_set_title(WIN_BODY, "Email body");
}

// Title and height are spoiled first so that the reset has something to undo. The title shows the
// order: if the installer ran before the table was built, its "Email body" would be overwritten.
TEST_F(UiTest, ResetRunsTheInstallerAfterBuildingTheTable) {
    win_set_title(WIN_BODY, "changed");
    win_set_frame(WIN_BODY, 0, 0, 2, 2, 0);
    installs = 0;
    ui_set_installer(install_titles);
    ui_init();
    EXPECT_EQ(installs, 1);
    EXPECT_STREQ(win_table[WIN_BODY].title, "Email body");
    EXPECT_EQ(win_table[WIN_BODY].height, 21);
    // Otherwise a later reset in the same process would call the installer again, and WIN_BODY
    // would no longer have the title that StartValues expects.
    ui_set_installer(nullptr);
}

// ---- focus ----

TEST_F(UiTest, FocusMovesAndNumbersWrapAt32) {
    struct Step {
        int focus;
        int expected;
    };
    // Window numbers keep their low five bits: 32 + 2 gives 2, and -1 gives 31. The C++ remainder
    // would not do, as -1 % 32 is -1.
    const Step steps[] = {{3, 3}, {WIN_STATUS, WIN_STATUS}, {32 + WIN_SOURCE, WIN_SOURCE}, {0, 0}, {-1, 31}};
    for (const Step& s : steps) {
        win_focus(s.focus);
        EXPECT_EQ(win_focused(), s.expected) << "focus " << s.focus;
        int count = 0;
        // Adding the masked flags counts windows because the focus bit has the value 1. A total of
        // 1 shows that the former holder lost its focus.
        for (const Window& win : win_table) count += win.flags & WF_FOCUS;
        EXPECT_EQ(count, 1);
    }
}

TEST_F(UiTest, FocusKeepsTheEdgeBits) {
    win_focus(WIN_DEST);
    EXPECT_EQ(win_table[WIN_DEST].flags, 0xE1);
    win_focus(WIN_SOURCE);
    EXPECT_EQ(win_table[WIN_DEST].flags, 0xE0);
    EXPECT_EQ(win_table[WIN_SOURCE].flags, 0xC1);
}

TEST_F(UiTest, PushReturnsTheFormerTopAndSeventeenthDropsTheOldest) {
    // Index 0 is the top. The first push returns the WIN_BODY that filled the stack from the
    // start, and each later one returns the window pushed just before it.
    for (int w = 2; w <= 18; ++w) EXPECT_EQ(win_push_focus(w), w == 2 ? WIN_BODY : w - 1);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(focus_stack[i], 18 - i);
    // The 17 pushes of 2 to 18 meet 16 places, so 18 down to 3 remain. Pops move the entries up
    // and leave zeros at the bottom, which is what the 17th pop finds.
    for (int w = 18; w >= 3; --w) EXPECT_EQ(win_pop_focus(), w);
    EXPECT_EQ(win_pop_focus(), 0) << "window 2 was pushed out by the 17th push";
}

TEST_F(UiTest, PoppingBeyondThePushesGivesTheStartFillingThenZero) {
    win_push_focus(WIN_ZMODEM);
    std::vector<int> popped;
    // The push drops one of the 16 starting entries, so 19 pops give the pushed window, 15 times
    // WIN_BODY, and then 3 zeros.
    for (int i = 0; i < 19; ++i) popped.push_back(win_pop_focus());
    std::vector<int> expected = {WIN_ZMODEM};
    for (int i = 0; i < 15; ++i) expected.push_back(WIN_BODY);
    for (int i = 0; i < 3; ++i) expected.push_back(0);
    EXPECT_EQ(popped, expected);
}

// ---- open list ----

std::vector<int> open_order() {
    std::vector<int> order;
    // The subtraction turns a pointer into a window number, which works only while every entry of
    // the list is an element of win_table.
    for (Window* p = open_list; p; p = p->next_open) order.push_back(static_cast<int>(p - win_table));
    return order;
}

TEST_F(UiTest, OpenPutsAtTheHeadOnceOnly) {
    struct Step {
        int open;
        std::vector<int> order;
    };
    // The steps share one list, so their order matters. Opening a window that is already open
    // moves it to the head and keeps the others in order: opening 3 in {1, 2, 3} gives {3, 1, 2}.
    const Step steps[] = {
        {WIN_DEST, {3}},
        {WIN_SOURCE, {2, 3}},
        {WIN_BODY, {1, 2, 3}},
        {WIN_BODY, {1, 2, 3}},
        {WIN_DEST, {3, 1, 2}},
        {32 + WIN_BODY, {1, 3, 2}},
        {WIN_SOURCE, {2, 1, 3}},
    };
    for (const Step& s : steps) {
        win_open(s.open);
        EXPECT_EQ(open_order(), s.order) << "after opening " << s.open;
    }
    EXPECT_TRUE(win_is_open(WIN_DEST));
    EXPECT_FALSE(win_is_open(WIN_HELP));
}

// ---- frame and cursor ----

TEST_F(UiTest, SetFrameStoresNumbersAndOnlyTheHighEdgeBits) {
    // Focused first, to show that setting a frame keeps the focus bit. 0xFF is cut to 0xF0 and
    // becomes 0xF1 with that bit; 0x4E is cut to 0x40 and becomes 0x41.
    win_focus(20);
    win_set_frame(20, 4, 5, 6, 7, 0xFF);
    const Window& win = win_table[20];
    EXPECT_EQ(win.row, 4);
    EXPECT_EQ(win.col, 5);
    EXPECT_EQ(win.height, 6);
    EXPECT_EQ(win.width, 7);
    EXPECT_EQ(win.flags, 0xF1);
    win_set_frame(20, 4, 5, 6, 7, 0x4E);
    EXPECT_EQ(win.flags, 0x41);
}

struct CursorCase {
    int row, col;
    int want_row, want_col;
};
void PrintTo(const CursorCase& c, std::ostream* os) {
    *os << "row " << c.row << " col " << c.col << " -> " << c.want_row << ", " << c.want_col;
}

class CursorClamp : public UiTest, public ::testing::WithParamInterface<CursorCase> {};

TEST_P(CursorClamp, ClampsStoresAndPlacesTheScreenCursor) {
    const CursorCase& c = GetParam();
    // No case expects this place, since WIN_BODY begins at row 3, column 1, so a cursor that was
    // not moved cannot pass.
    bios_set_cursor(0, 0);
    win_set_cursor(WIN_BODY, c.row, c.col);
    EXPECT_EQ(win_table[WIN_BODY].cursor_row, c.want_row);
    EXPECT_EQ(win_table[WIN_BODY].cursor_col, c.want_col);
    int row = -1, col = -1;
    bios_get_cursor(row, col);
    // Window positions count from the window's own corner. For {21, 78} the last position 20, 77
    // is stored, and the screen cursor goes to 3 + 20 = 23, 1 + 77 = 78.
    EXPECT_EQ(row, 3 + c.want_row);
    EXPECT_EQ(col, 1 + c.want_col);
    EXPECT_NE(win_table[WIN_BODY].first_visible, nullptr) << "placing the cursor gives the window an item";
}

// WIN_BODY is 21 by 78, so the cases cover the inside, the last valid position, one step past it,
// and values far outside on either side.
INSTANTIATE_TEST_SUITE_P(Cases, CursorClamp,
                         ::testing::Values(CursorCase{5, 5, 5, 5}, CursorCase{-3, -1, 0, 0},
                                           CursorCase{21, 78, 20, 77}, CursorCase{300, -300, 20, 0},
                                           CursorCase{20, 77, 20, 77}),
                         [](const auto& i) {
                             // A test name cannot contain a minus sign, so the coordinates go
                             // through case_number.
                             return "Row" + case_number(i.param.row) + "_Col" + case_number(i.param.col);
                         });

TEST_F(UiTest, ScreenCursorStaysWhenTheWindowPositionIsOffScreen) {
    // Each cursor position is inside its window, so clamping leaves it alone; only the sum is off
    // the 25 by 80 screen: row 24 + 4 = 28, column 75 + 9 = 84, row -2, column -1.
    struct Case {
        int row, col, height, width, cursor_row, cursor_col;
    } cases[] = {{24, 0, 5, 10, 4, 9}, {0, 75, 2, 10, 0, 9}, {-2, 0, 1, 10, 0, 9}, {0, -1, 1, 10, 0, 0}};
    for (const Case& c : cases) {
        win_set_frame(20, c.row, c.col, c.height, c.width, 0);
        bios_set_cursor(7, 7);
        win_set_cursor(20, c.cursor_row, c.cursor_col);
        int row = -1, col = -1;
        bios_get_cursor(row, col);
        EXPECT_EQ(row, 7);
        EXPECT_EQ(col, 7);
    }
}

TEST_F(UiTest, CursorUpAndDownStopAtTheEdges) {
    win_set_frame(20, 0, 0, 3, 10, 0);
    struct Step {
        bool down;
        int row;
    } steps[] = {{false, 0}, {true, 1}, {true, 2}, {true, 2}, {false, 1}, {false, 0}, {false, 0}};
    for (const Step& s : steps) {
        if (s.down) win_cursor_down(20);
        else win_cursor_up(20);
        EXPECT_EQ(win_table[20].cursor_row, s.row);
    }
}

// ---- frames and titles on the screen ----

struct Expect {
    // Holds only the cells that must differ from the cleared screen. A later write to the same
    // place replaces the earlier one, so a title has to be added after the edge it lies on.
    Cells cells;
    void run(int row, int col, uint8_t ch, int count, uint8_t attr = 0x07) {
        for (int i = 0; i < count; ++i) cells[{row, col + i}] = cell(ch, attr);
    }
    void column(int row, int col, uint8_t ch, int count) {
        for (int i = 0; i < count; ++i) cells[{row + i, col}] = cell(ch, 0x07);
    }
    void at(int row, int col, uint8_t ch) { cells[{row, col}] = cell(ch, 0x07); }
    // A plain blank must erase the edge cell set before it, not just be skipped. In "Modem status"
    // the blank falls on column 7 of row 22, where the run had put 0xCD.
    void text(int row, int col, const char* t, uint8_t attr) {
        for (int i = 0; t[i]; ++i) {
            // A blank in attribute 0x07 cannot be told from the cleared screen.
            if (cell(static_cast<uint8_t>(t[i]), attr) == BLANK_CELL) cells.erase({row, col + i});
            else cells[{row, col + i}] = cell(static_cast<uint8_t>(t[i]), attr);
        }
    }
};

struct FrameCase {
    const char* name;
    int window;
    const char* title;
    bool focused;
    bool top_only;   // win_draw_top instead of win_draw_frame
    // A function rather than a ready map, so the cells are built only when the case runs. The
    // lambdas convert to this pointer because they capture nothing.
    Expect (*expect)();
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

// The edge is one row above the window, 19 - 1 = 18. With neither side edge there are no corners,
// so the run covers just the window's own columns; the title starts one column in.
Expect help_frame(uint8_t title_attr) {
    Expect e;
    e.run(18, 1, 0xCD, 78);
    e.text(18, 2, "Help", title_attr);
    return e;
}

const FrameCase FRAME_CASES[] = {
    {"HelpTopEdgeOnly", WIN_HELP, "Help", false, false, [] { return help_frame(0x07); }},
    {"HelpFocusedTitleLightRed", WIN_HELP, "Help", true, false, [] { return help_frame(0x0C); }},
    {"SourceTopLeftCornerNoTopRight", WIN_SOURCE, "Source", false, false,
     [] {
         // A corner appears where the top edge meets a side edge. Without the right edge bit,
         // column 39 of row 0 stays untouched.
         Expect e;
         e.at(1, 0, 0xBA);
         e.at(0, 0, 0xC9);
         e.run(0, 1, 0xCD, 38);
         e.text(0, 2, "Source", 0x07);
         return e;
     }},
    {"DestinationThreeEdges", WIN_DEST, "Destination", true, false,
     [] {
         Expect e;
         e.at(1, 39, 0xBA);
         e.at(1, 79, 0xBA);
         e.at(0, 39, 0xC9);
         e.run(0, 40, 0xCD, 39);
         e.at(0, 79, 0xBB);
         e.text(0, 41, "Destination", 0x0C);
         return e;
     }},
    {"StatusBottomEdgeOnRow24", WIN_STATUS, "Modem status", false, false,
     [] {
         Expect e;
         e.at(23, 0, 0xBA);
         e.at(23, 79, 0xBA);
         e.at(22, 0, 0xC9);
         e.run(22, 1, 0xCD, 78);
         e.at(22, 79, 0xBB);
         e.text(22, 2, "Modem status", 0x07);
         e.at(24, 0, 0xC8);
         e.run(24, 1, 0xCD, 78);
         e.at(24, 79, 0xBC);
         return e;
     }},
    {"BodyAllFourEdges", WIN_BODY, "Email body", true, false,
     [] {
         Expect e;
         e.column(3, 0, 0xBA, 21);
         e.column(3, 79, 0xBA, 21);
         e.at(2, 0, 0xC9);
         e.run(2, 1, 0xCD, 78);
         e.at(2, 79, 0xBB);
         e.text(2, 2, "Email body", 0x0C);
         e.at(24, 0, 0xC8);
         e.run(24, 1, 0xCD, 78);
         e.at(24, 79, 0xBC);
         return e;
     }},
    {"PopupBlockFrame", WIN_POPUP, "", false, false,
     [] {
         // The window covers rows 10 to 14 and columns 25 to 54, so the frame lies on rows 9 and
         // 15 and columns 24 and 55. Its cells have attribute 0x07 although the window's own
         // normal attribute is 0x0F. The 0x00 corners count as changed, since a cleared cell holds
         // a blank.
         Expect e;
         e.column(10, 24, 0xDB, 5);
         e.column(10, 55, 0xDB, 5);
         e.at(9, 24, 0x00);
         e.run(9, 25, 0xDC, 30);
         e.at(9, 55, 0x00);
         e.at(15, 24, 0x00);
         e.run(15, 25, 0xDF, 30);
         e.at(15, 55, 0x00);
         return e;
     }},
    {"UnusedWindowHasNoEdges", 20, "title", true, false, [] { return Expect{}; }},
    {"FieldTopAloneDrawsTheEdgeWithoutCorners", WIN_FIELD, nullptr, false, true,
     [] {
         // win_draw_top draws the edge although this window has no edge bits, whereas
         // win_draw_frame draws nothing for such a window, as the case before shows.
         Expect e;
         e.run(2, 1, 0xCD, 78);
         return e;
     }},
    {"SourceTitleCutToWidthLessOne", WIN_SOURCE, "0123456789012345678901234567890123456789XYZ", false, true,
     [] {
         Expect e;
         e.at(0, 0, 0xC9);
         e.run(0, 1, 0xCD, 38);
         // The title starts in the second of 38 columns, so 37 characters fit and the last one
         // lands in column 38.
         e.text(0, 2, "0123456789012345678901234567890123456", 0x07);
         return e;
     }},
    {"TitleStopsAtItsEnd", WIN_MENU, "Task select", true, true,
     [] {
         Expect e;
         e.at(6, 24, 0x00);
         e.run(6, 25, 0xDC, 20);
         e.at(6, 45, 0x00);
         e.text(6, 26, "Task select", 0x0C);
         return e;
     }},
};

class Frames : public UiTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(Frames, DrawExactlyTheEdgesOfTheirFlags) {
    const FrameCase& c = GetParam();
    win_set_title(c.window, c.title);
    if (c.focused) win_focus(c.window);
    // Set before drawing so that the final check means something: win_draw_frame must put the
    // attribute back to normal itself.
    attr_set_highlight();
    if (c.top_only) {
        attr_set_normal();
        win_draw_top(c.window);
    } else {
        win_draw_frame(c.window);
    }
    // The maps must be equal, so a stray cell anywhere on the screen fails as surely as a missing
    // one.
    EXPECT_EQ(changed_cells(), c.expect().cells);
    EXPECT_EQ(attr_current, ATTR_NORMAL);
}

INSTANTIATE_TEST_SUITE_P(Windows, Frames, ::testing::ValuesIn(FRAME_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UiTest, EdgesOutsideTheScreenAreNotDrawn) {
    // A window at the screen's corner with all four edges: only the bottom edge
    // is on the screen, and nothing wraps onto other rows.
    win_set_frame(20, 0, 0, 20, 80, WF_ALL);
    win_draw_frame(20);
    Expect e;
    // The bottom edge is at row 0 + 20. The right edge would be at column 80, which a plain offset
    // into the video array would turn into column 0 of the next row.
    e.run(20, 0, 0xCD, 80);
    EXPECT_EQ(changed_cells(), e.cells);
}

// Moving the focus changes flags only. A caller has to redraw the tops of both the old and the new
// window, or the old title keeps its focus colour.
TEST_F(UiTest, TitleColourFollowsTheFocusAfterRedrawingTheTops) {
    win_set_title(WIN_SOURCE, "Source");
    win_set_title(WIN_DEST, "Destination");
    win_focus(WIN_SOURCE);
    win_draw_top(WIN_SOURCE);
    win_draw_top(WIN_DEST);
    EXPECT_EQ(video_cell(0, 2), cell('S', 0x0C));
    EXPECT_EQ(video_cell(0, 41), cell('D', 0x07));
    win_focus(WIN_DEST);
    EXPECT_EQ(video_cell(0, 2), cell('S', 0x0C)) << "focusing draws nothing";
    win_draw_top(WIN_SOURCE);
    win_draw_top(WIN_DEST);
    EXPECT_EQ(video_cell(0, 2), cell('S', 0x07));
    EXPECT_EQ(video_cell(0, 41), cell('D', 0x0C));
}

// ---- saving the screen under a window ----

void fill_pattern() {
    for (int r = 0; r < VIDEO_ROWS; ++r)
        for (int c = 0; c < VIDEO_COLS; ++c) {
            bios_set_cursor(r, c);
            // The letter moves on by 1 per column and by 7 per row, so a rectangle put back one
            // cell off does not match. Row 1, column 0 gets 'H' with attribute 2.
            bios_write_cells(static_cast<uint8_t>('A' + (r * 7 + c) % 26), static_cast<uint8_t>(1 + (r + c) % 15), 1);
        }
}

std::vector<uint16_t> whole_screen() {
    std::vector<uint16_t> cells;
    for (int r = 0; r < VIDEO_ROWS; ++r)
        for (int c = 0; c < VIDEO_COLS; ++c) cells.push_back(video_cell(r, c));
    return cells;
}

struct SaveCase {
    int window;
    // The expected rectangle is the window plus one cell on each side for the frame: WIN_POPUP at
    // 10, 25 with 5 by 30 gives 9, 24 with 7 by 32.
    int16_t top, left, rows, cols;
};
void PrintTo(const SaveCase& c, std::ostream* os) {
    *os << "window " << c.window << " at " << c.top << ", " << c.left << ", " << c.rows << " by " << c.cols;
}

class SaveUnder : public UiTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SaveUnder, RestoreGivesBackEveryCellUnderTheWindowAndFrame) {
    const SaveCase& c = GetParam();
    fill_pattern();
    std::vector<uint16_t> before = whole_screen();
    win_save_under(c.window);
    const VideoSave* save = win_table[c.window].saved;
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->top, c.top);
    EXPECT_EQ(save->left, c.left);
    EXPECT_EQ(save->rows, c.rows);
    EXPECT_EQ(save->cols, c.cols);
    win_add_line(c.window, "a line over the pattern", -1);
    win_redraw(c.window);
    // Shows that the redraw really covered part of the pattern; otherwise the comparison after the
    // restore would prove nothing.
    EXPECT_NE(whole_screen(), before);
    win_restore_under(c.window);
    EXPECT_EQ(whole_screen(), before);
    EXPECT_EQ(win_table[c.window].saved, save) << "the buffer stays in the record";
}

// Window 20 fills 20 rows of 80 columns from the corner, so its rectangle starts at -1, -1 and
// passes the right side of the screen too. The cells outside must not spill onto neighbouring
// rows.
INSTANTIATE_TEST_SUITE_P(Windows, SaveUnder,
                         ::testing::Values(SaveCase{WIN_POPUP, 9, 24, 7, 32}, SaveCase{WIN_MENU, 6, 24, 12, 22},
                                           SaveCase{WIN_STATUS, 22, 0, 3, 80}, SaveCase{20, -1, -1, 22, 82}),
                         [](const auto& i) {
                             return "Window" + std::to_string(i.param.window) + "_At" + case_number(i.param.top) +
                                    "_" + case_number(i.param.left) + "_" + std::to_string(i.param.rows) + "By" +
                                    std::to_string(i.param.cols);
                         });

TEST_F(UiTest, SavingAgainTakesTheScreenAsItIsThen) {
    fill_pattern();
    win_save_under(WIN_POPUP);
    // Replaces the whole pattern, so a restore from the first save would show.
    fill_screen('z', 0x1E);
    std::vector<uint16_t> second = whole_screen();
    win_save_under(WIN_POPUP);
    win_redraw(WIN_POPUP);
    win_restore_under(WIN_POPUP);
    EXPECT_EQ(whole_screen(), second);
}

TEST_F(UiTest, SavingAfterTheWindowGrewTakesTheLargerRectangle) {
    fill_pattern();
    win_save_under(WIN_MENU);
    win_set_frame(WIN_MENU, 7, 25, 2, 20, WF_ALL);
    win_save_under(WIN_MENU);
    EXPECT_EQ(win_table[WIN_MENU].saved->rows, 4);
    // 12 + 2 rows is more than either earlier save took, 12 and then 4, so reusing an old buffer
    // unchanged would be too small.
    win_set_frame(WIN_MENU, 7, 25, 12, 20, WF_ALL);
    std::vector<uint16_t> before = whole_screen();
    win_save_under(WIN_MENU);
    EXPECT_EQ(win_table[WIN_MENU].saved->rows, 14);
    win_redraw(WIN_MENU);
    win_restore_under(WIN_MENU);
    EXPECT_EQ(whole_screen(), before);
}

TEST_F(UiTest, RestoreWithoutSaveChangesNothing) {
    fill_pattern();
    std::vector<uint16_t> before = whole_screen();
    // No save has been made, so the record's saved pointer is still null and restoring has to
    // accept that.
    win_restore_under(WIN_POPUP);
    EXPECT_EQ(whole_screen(), before);
}

TEST_F(UiTest, SaveWithoutMemoryKeepsNoBufferAndRestoreChangesNothing) {
    fill_pattern();
    win_save_under(WIN_POPUP);
    // Growing from 7 to 8 saved rows needs more room than the first buffer has, so the second save
    // must ask the heap, which is then made to fail.
    win_set_frame(WIN_POPUP, 10, 25, 6, 30, WF_ALL);
    ui_heap_fail_after(0);
    win_save_under(WIN_POPUP);
    EXPECT_EQ(win_table[WIN_POPUP].saved, nullptr);
    // Differs from the saved pattern, so putting the old rectangle back would be noticed.
    fill_screen('q', 0x07);
    std::vector<uint16_t> before = whole_screen();
    win_restore_under(WIN_POPUP);
    EXPECT_EQ(whole_screen(), before) << "a stale rectangle is not put back";
}

// ---- the do-nothing procedures ----

TEST_F(UiTest, WnoopPrintsThroughDosAndDefaultHandles) {
    // The text appears at the cursor, so a known row and column 0 let the next check find all 13
    // characters of it.
    bios_set_cursor(10, 0);
    EXPECT_EQ(wnoop_proc(20, MSG_KEY, 'a', 0), 0);
    EXPECT_EQ(screen_text(10, 0, 13), "Message Wnoop");
    int row = -1, col = -1;
    bios_get_cursor(row, col);
    EXPECT_EQ(row, 11) << "CR LF ends the line";
    EXPECT_EQ(col, 0);
    // The two procedures differ in their result for the same message: 0 from wnoop_proc, 1 from
    // default_proc.
    EXPECT_EQ(default_proc(20, MSG_KEY, 'a', 0), 1);
}

}  // namespace
