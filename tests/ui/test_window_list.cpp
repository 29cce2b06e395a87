// Window lists: walking, scrolling, paging, editing, wrapping, the redraw and
// text drawing on the video array, the pools, the edit buffer, and what
// happens when the heap runs dry.
#include <cstring>
#include <string>
#include <vector>

#include "screen.h"

namespace {

// Texts that outlive the items pointing at them.
std::vector<std::string> texts;

// Items keep the pointer they are given, so the strings must stay put: they are all built before
// the first is added, and a second call replaces the texts under a list filled by an earlier one.
// Use it for one list at a time.
void fill_list(int w, int count) {
    texts.clear();
    texts.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) texts.push_back("line " + std::to_string(i));
    for (int i = 0; i < count; ++i) win_add_line(w, texts[static_cast<std::size_t>(i)].c_str(), -1);
}

int index_of(const ListItem* item) {
    int index = 0;
    for (; item->prev; item = item->prev) ++index;
    return index;
}

// The window needs a list: on an empty one first_visible is null and index_of would follow it.
int first_visible_index(int w) { return index_of(win_table[w & 31].first_visible); }

// first_visible may be in the middle of the list, so the walk goes back to the head before
// collecting; an empty window gives an empty vector.
std::vector<std::string> list_texts_of(int w) {
    std::vector<std::string> out;
    ListItem* item = win_table[w].first_visible;
    if (!item) return out;
    while (item->prev) item = item->prev;
    for (; item; item = item->next) out.push_back(item->text);
    return out;
}

// ---- a window without a list ----

TEST_F(UiTest, CurrentOfAnEmptyWindowIsOneFreshItem) {
    // On a window without a list win_current makes an item and hangs it in as first_visible, which
    // is why the second call at the end finds the same one.
    ListItem* item = win_current(WIN_BODY);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(win_table[WIN_BODY].first_visible, item);
    EXPECT_EQ(item->kind, ITEM_PLAIN);
    EXPECT_EQ(item->flags, 0);
    EXPECT_EQ(item->value, 7u);
    EXPECT_EQ(item->tag, 0);
    EXPECT_EQ(item->next, nullptr);
    EXPECT_EQ(item->prev, nullptr);
    EXPECT_STREQ(item->text, "");
    EXPECT_EQ(win_current(WIN_BODY), item) << "the second call finds the same item";
}

TEST_F(UiTest, ClearedWindowGetsOneEmptyItemAtItsNextRedraw) {
    fill_list(WIN_BODY, 5);
    win_set_cursor(WIN_BODY, 3, 0);
    win_clear(WIN_BODY);
    // Clearing only drops the list and puts the cursor on row 0; the empty item comes with the
    // redraw below.
    EXPECT_EQ(win_table[WIN_BODY].first_visible, nullptr);
    EXPECT_EQ(win_table[WIN_BODY].cursor_row, 0);
    win_redraw(WIN_BODY);
    ASSERT_NE(win_table[WIN_BODY].first_visible, nullptr);
    EXPECT_EQ(win_count_below(WIN_BODY), 0);
    EXPECT_EQ(win_item_index(WIN_BODY), 0);
    EXPECT_STREQ(win_item_text(WIN_BODY), "");
}

// ---- walking and selecting ----

struct SelectCase {
    const char* name;
    int items, cursor_row, select;
    int want_index, want_first;
};
void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }

class Select : public UiTest, public ::testing::WithParamInterface<SelectCase> {};

// The cursor row stays fixed, so the wanted item is reached by scrolling: item 50 under row 5
// needs item 45 at the top. The top cannot go above item 0, so under row 2 a request for item 0
// ends at item 2. A request past the end stops at the last item, and a cursor below the end of the
// list counts as being on the last item.
TEST_P(Select, MovesTheViewUnderAFixedCursorRow) {
    const SelectCase& c = GetParam();
    fill_list(WIN_BODY, c.items);
    win_set_cursor(WIN_BODY, c.cursor_row, 0);
    win_select_index(WIN_BODY, c.select);
    EXPECT_EQ(win_table[WIN_BODY].cursor_row, c.cursor_row);
    EXPECT_EQ(win_item_index(WIN_BODY), c.want_index);
    EXPECT_EQ(first_visible_index(WIN_BODY), c.want_first);
}

INSTANTIATE_TEST_SUITE_P(Cases, Select,
                         ::testing::Values(SelectCase{"PastTheEndStopsAtTheLast", 2, 0, 3, 1, 1},
                                           SelectCase{"RowTwoCannotReachItemZero", 5, 2, 0, 2, 0},
                                           SelectCase{"Middle", 100, 0, 50, 50, 50},
                                           SelectCase{"MiddleUnderRowFive", 100, 5, 50, 50, 45},
                                           SelectCase{"BackToTheStart", 100, 5, 5, 5, 0},
                                           SelectCase{"LastItem", 100, 0, 99, 99, 99},
                                           SelectCase{"CursorBelowTheEnd", 3, 6, 0, 2, 0},
                                           SelectCase{"SameIndex", 10, 4, 4, 4, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UiTest, SelectAwayAndBackRoundTrips) {
    fill_list(WIN_BODY, 40);
    win_set_cursor(WIN_BODY, 1, 0);
    // Jumps both ways, far and near. With the cursor on row 1, item 1 is the smallest index that
    // can be reached, so 0 is not among them.
    for (int n : {10, 30, 2, 38, 1}) {
        win_select_index(WIN_BODY, n);
        EXPECT_EQ(win_item_index(WIN_BODY), n);
        EXPECT_EQ(std::string(win_item_text(WIN_BODY)), "line " + std::to_string(n));
    }
}

struct ScrollCase {
    const char* name;
    int start_first;
    bool down;
    int by;
    int want_first;
};
void PrintTo(const ScrollCase& c, std::ostream* os) { *os << c.name; }

class Scroll : public UiTest, public ::testing::WithParamInterface<ScrollCase> {};

// The view can be scrolled until the last item stands alone on the top row, but no further: in ten
// items, 5 down by 30 gives 9, and 3 up by 9 gives 0.
TEST_P(Scroll, StopsAtTheEndsOfTheList) {
    const ScrollCase& c = GetParam();
    fill_list(WIN_BODY, 10);
    win_scroll_down(WIN_BODY, c.start_first);
    if (c.down) win_scroll_down(WIN_BODY, c.by);
    else win_scroll_up(WIN_BODY, c.by);
    EXPECT_EQ(first_visible_index(WIN_BODY), c.want_first);
}

INSTANTIATE_TEST_SUITE_P(Cases, Scroll,
                         ::testing::Values(ScrollCase{"DownSome", 0, true, 3, 3}, ScrollCase{"DownPastEnd", 5, true, 30, 9},
                                           ScrollCase{"UpSome", 7, false, 2, 5}, ScrollCase{"UpPastStart", 3, false, 9, 0},
                                           ScrollCase{"Zero", 4, true, 0, 4}, ScrollCase{"UpZero", 4, false, 0, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UiTest, FirstAndLastPutTheCursorOnRowZero) {
    fill_list(WIN_BODY, 30);
    win_scroll_down(WIN_BODY, 12);
    win_set_cursor(WIN_BODY, 4, 6);
    // The last item goes to the top row, not the bottom one, with the cursor on it.
    win_last(WIN_BODY);
    EXPECT_EQ(first_visible_index(WIN_BODY), 29);
    EXPECT_EQ(win_table[WIN_BODY].cursor_row, 0);
    EXPECT_EQ(win_table[WIN_BODY].cursor_col, 0);
    win_set_cursor(WIN_BODY, 4, 6);
    win_first(WIN_BODY);
    EXPECT_EQ(first_visible_index(WIN_BODY), 0);
    EXPECT_EQ(win_table[WIN_BODY].cursor_row, 0);
    EXPECT_EQ(win_count_below(WIN_BODY), 29);
}

// ---- paging on the screen ----

struct PageCase {
    const char* name;
    int items, start_first;
    bool down;
    int want_first;
};
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

class Page : public UiTest, public ::testing::WithParamInterface<PageCase> {};

// The test calls no redraw, so paging has to draw the new view itself. The rows read are
// WIN_BODY's text area, 21 rows from screen row 3 and 78 columns from column 1.
TEST_P(Page, ShowsTheRowsOfTheNewView) {
    const PageCase& c = GetParam();
    fill_list(WIN_BODY, c.items);
    win_scroll_down(WIN_BODY, c.start_first);
    if (c.down) win_page_down(WIN_BODY);
    else win_page_up(WIN_BODY);
    EXPECT_EQ(first_visible_index(WIN_BODY), c.want_first);
    for (int i = 0; i < 21; ++i) {
        int item = c.want_first + i;
        std::string want = item < c.items ? "line " + std::to_string(item) : "";
        want.resize(78, ' ');
        EXPECT_EQ(screen_text(3 + i, 1, 78), want) << "row " << i;
    }
}

// Paging down adds 22, one more than the rows shown, and paging up takes off 21: 0 becomes 22, 40
// becomes 19. Near the end the last item is put on the bottom row instead, 99 - 20 = 79. A list
// shorter than the window stays at 0, and a page up from 7 stops there too.
INSTANTIATE_TEST_SUITE_P(Cases, Page,
                         ::testing::Values(PageCase{"DownFromTheTopShows22To42", 100, 0, true, 22},
                                           PageCase{"DownNearTheEndPutsTheLastOnTheBottomRow", 100, 90, true, 79},
                                           PageCase{"DownOnAShortList", 10, 0, true, 0},
                                           PageCase{"UpOneScreen", 100, 40, false, 19},
                                           PageCase{"UpStopsAtTheStart", 100, 7, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UiTest, ItemTextIsThePointerOfTheItemUnderTheCursorRow) {
    fill_list(WIN_BODY, 6);
    static char replaced[] = "replaced";
    win_set_cursor(WIN_BODY, 3, 0);
    win_set_item_text(WIN_BODY, replaced);
    EXPECT_EQ(win_item_text(WIN_BODY), replaced);
    win_set_cursor(WIN_BODY, 2, 0);
    EXPECT_STREQ(win_item_text(WIN_BODY), "line 2");
    EXPECT_EQ(list_texts_of(WIN_BODY)[3], "replaced") << "the text is not copied";
}

// ---- building and editing ----

TEST_F(UiTest, AddLineAppendsAtTheEndWhateverTheView) {
    fill_list(WIN_BODY, 5);
    // Scrolled first, so that appending relative to the top row would show: the new item must get
    // index 5 and leave the view at 3.
    win_scroll_down(WIN_BODY, 3);
    static char extra[] = "extra";
    ListItem* item = win_add_line(WIN_BODY, extra, 5);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(index_of(item), 5);
    EXPECT_EQ(item->text, extra) << "the text is not copied";
    EXPECT_EQ(item->length, 5);
    EXPECT_EQ(item->next, nullptr);
    EXPECT_EQ(item->prev->next, item);
    EXPECT_EQ(first_visible_index(WIN_BODY), 3);
}

struct DeleteCase {
    const char* name;
    int items, first, cursor_row;
    std::vector<std::string> left;   // the list afterwards, first to last
    int want_first;                  // index of the first visible item afterwards, -1 none
};
void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> list_texts(int w) {
    std::vector<std::string> out;
    ListItem* item = win_table[w].first_visible;
    if (!item) return out;
    while (item->prev) item = item->prev;
    for (; item; item = item->next) out.push_back(item->text);
    return out;
}

class Delete : public UiTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(Delete, UnlinksTheCurrentItem) {
    const DeleteCase& c = GetParam();
    fill_list(WIN_BODY, c.items);
    win_scroll_down(WIN_BODY, c.first);
    win_set_cursor(WIN_BODY, c.cursor_row, 0);
    win_delete_line(WIN_BODY);
    EXPECT_EQ(list_texts(WIN_BODY), c.left);
    if (c.want_first < 0) {
        EXPECT_EQ(win_table[WIN_BODY].first_visible, nullptr);
    } else {
        EXPECT_EQ(first_visible_index(WIN_BODY), c.want_first);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Delete,
    ::testing::Values(DeleteCase{"Middle", 4, 0, 1, {"line 0", "line 2", "line 3"}, 0},
                      DeleteCase{"FirstVisibleGivesWayToItsNext", 4, 1, 0, {"line 0", "line 2", "line 3"}, 1},
                      DeleteCase{"FirstOfTheList", 3, 0, 0, {"line 1", "line 2"}, 0},
                      DeleteCase{"LastItem", 3, 0, 2, {"line 0", "line 1"}, 0},
                      // The last line at the top of the view: the lines before it stay in view.
                      DeleteCase{"LastAtTheTopKeepsTheListBefore", 3, 2, 0, {"line 0", "line 1"}, 1},
                      DeleteCase{"OnlyItem", 1, 0, 0, {}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UiTest, ReleasedItemsAndBuffersAreReusedFirst) {
    ListItem* a = win_printf(WIN_BODY, "number %d", 1);
    ListItem* b = win_add_line(WIN_BODY, "plain", -1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    char* buffer = a->text;
    EXPECT_EQ(a->kind, ITEM_POOLED);
    EXPECT_EQ(a->length, 0);
    EXPECT_STREQ(a->text, "number 1");
    win_clear(WIN_BODY);
    // Released items go to a free list and are not freed, so they can still be read here. The kind
    // falls back to ITEM_PLAIN, since a reused item must not pass for the holder of a pooled
    // buffer.
    EXPECT_EQ(b->kind, ITEM_PLAIN);
    EXPECT_EQ(a->kind, ITEM_PLAIN);
    EXPECT_EQ(a->prev, nullptr);
    // The free list is a stack: the last item released comes back first.
    ListItem* c = win_printf(WIN_DEST, "number %d", 2);
    EXPECT_EQ(c->text, buffer) << "the pool's buffer comes back";
    EXPECT_STREQ(c->text, "number 2");
    EXPECT_TRUE(c == a || c == b);
    ListItem* d = win_add_line(WIN_DEST, "again", -1);
    EXPECT_TRUE((d == a || d == b) && d != c);
    EXPECT_EQ(d->kind, ITEM_PLAIN);
    EXPECT_EQ(d->value, 7u);
    EXPECT_EQ(line_buffer_get() == buffer, false) << "a buffer in use is not handed out again";
}

TEST_F(UiTest, PrintfCutsAt81Characters) {
    struct Case {
        int length;
        std::size_t want;
    } cases[] = {{0, 0}, {80, 80}, {81, 81}, {82, 81}, {300, 81}};
    for (const Case& c : cases) {
        std::string text(static_cast<std::size_t>(c.length), 'x');
        // win_printf formats into a pooled buffer, so the local string may go while its item stays
        // in the list. 81 characters fit and the 82nd is dropped.
        ListItem* item = win_printf(WIN_BODY, "%s", text.c_str());
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(std::strlen(item->text), c.want) << c.length;
    }
}

// ---- wrapping ----

struct WrapCase {
    const char* name;
    int word;          // word length; words are separated by one blank
    int total;         // length of the line
    int limit;
    // Without a known length, -1, the line stays in one piece however long it is.
    bool whole_length; // length given as the text's length, else -1
    int want_pieces;
};
void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class Wrap : public UiTest, public ::testing::WithParamInterface<WrapCase> {};

// The line is built from words with one blank between them and cut to the total. With words of 9
// the blanks stand at 9, 19, 29 and so on; the last one that lets a piece fit in 78 is at 69, so a
// line of 200 gives pieces of 69, 69 and the remaining 60.
TEST_P(Wrap, SplitsAfterBlanksIntoPiecesThatFit) {
    const WrapCase& c = GetParam();
    std::string line;
    while (static_cast<int>(line.size()) < c.total) {
        if (!line.empty()) line += ' ';
        for (int i = 0; i < c.word; ++i) line += static_cast<char>('a' + (line.size() % 26));
    }
    line.resize(static_cast<std::size_t>(c.total));
    // A writable copy, since wrapping cuts the text in place: the blank at each cut becomes the
    // end of a piece.
    std::vector<char> storage(line.begin(), line.end());
    storage.push_back('\0');
    int16_t length = c.whole_length ? static_cast<int16_t>(line.size()) : -1;
    ListItem* first = win_add_line(WIN_BODY, storage.data(), length);
    ListItem* last = win_wrap_line(WIN_BODY, first, c.limit);
    // 78 is the text width of WIN_BODY. The limit counts only when it is larger: 100 lets the 200
    // characters go into two pieces, 10 changes nothing.
    int fit = c.limit > 78 ? c.limit : 78;
    std::vector<std::string> pieces;
    int consumed = 0;
    for (ListItem* item = first; item; item = item->next) {
        std::string piece = item->text;
        pieces.push_back(piece);
        if (item->next) {
            EXPECT_LE(static_cast<int>(piece.size()), fit);
            // Counting the cut blank makes the lengths add up to the whole line, 70 + 70 + 60 =
            // 200, which the last piece is checked against.
            EXPECT_EQ(item->length, static_cast<int>(piece.size()) + 1) << "a piece counts its blank";
            consumed += item->length;
        } else {
            EXPECT_EQ(item, last);
            if (c.whole_length) {
                EXPECT_EQ(item->length, c.total - consumed);
            }
        }
    }
    EXPECT_EQ(static_cast<int>(pieces.size()), c.want_pieces);
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) joined += (i ? " " : "") + pieces[i];
    EXPECT_EQ(joined, line) << "nothing lost, split only at blanks";
}

INSTANTIATE_TEST_SUITE_P(Cases, Wrap,
                         ::testing::Values(WrapCase{"TwoHundredCharacters", 9, 200, 0, true, 3},
                                           WrapCase{"LongWordsStillFit", 20, 200, 0, true, 3},
                                           WrapCase{"ExactlyTheWidth", 9, 78, 0, true, 1},
                                           WrapCase{"OneOverTheWidth", 9, 79, 0, true, 2},
                                           WrapCase{"NoBlankStaysWhole", 200, 200, 0, true, 1},
                                           WrapCase{"LengthMinusOneIsNeverWrapped", 9, 200, 0, false, 1},
                                           WrapCase{"LargerLimitWins", 9, 200, 100, true, 2},
                                           WrapCase{"SmallerLimitLosesToTheWidth", 9, 150, 10, true, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- drawing text ----

struct TextCase {
    const char* name;
    std::string text;
    int cursor_col;
    std::vector<std::string> rows;   // the window's three rows afterwards
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class DrawText : public UiTest, public ::testing::WithParamInterface<TextCase> {};

// The window covers columns 10 to 19 of rows 5 to 7. The ground of X and the reading back go one
// column further on each side, so a row shows the text drawn, the blanks written and the cells
// left alone.
TEST_P(DrawText, ShowsPrintableBytesOnly) {
    const TextCase& c = GetParam();
    win_set_frame(20, 5, 10, 3, 10, 0);
    for (int r = 5; r < 8; ++r) {
        bios_set_cursor(r, 9);
        bios_write_cells('X', 0x07, 12);
    }
    win_set_cursor(20, 0, c.cursor_col);
    attr_set_normal();
    win_draw_text(20, c.text.c_str());
    for (int r = 0; r < 3; ++r) EXPECT_EQ(screen_text(5 + r, 9, 12), c.rows[static_cast<std::size_t>(r)]) << "row " << r;
}

// The width is a count that skipped bytes use up too: eight 0x01 leave room for a and b only. A
// line feed blanks the rest of the row, goes down in the same column and costs one of the count,
// so after "ab\ncd" five blanks follow cd and the last cell keeps its X. On the last row it does
// not move, and c and d stand side by side. A carriage return starts the row again, and the blanks
// after the new text wipe out the old.
INSTANTIATE_TEST_SUITE_P(
    Cases, DrawText,
    ::testing::Values(
        TextCase{"Plain", "abc", 0, {"Xabc       X", "XXXXXXXXXXXX", "XXXXXXXXXXXX"}},
        TextCase{"CutAtTheWidth", "abcdefghijklmn", 0, {"XabcdefghijX", "XXXXXXXXXXXX", "XXXXXXXXXXXX"}},
        TextCase{"FromTheCursorColumn", "abcdefghij", 6, {"XXXXXXXabcdX", "XXXXXXXXXXXX", "XXXXXXXXXXXX"}},
        TextCase{"HighBytesNotShown", "a\x80\xC9\xFF" "b", 0, {"Xab        X", "XXXXXXXXXXXX", "XXXXXXXXXXXX"}},
        TextCase{"ControlBytesNotShown", "a\x01\x1F\tb", 0, {"Xab        X", "XXXXXXXXXXXX", "XXXXXXXXXXXX"}},
        TextCase{"DeleteIsShown", "a\x7F" "b", 0, {"Xa\x7F" "b       X", "XXXXXXXXXXXX", "XXXXXXXXXXXX"}},
        TextCase{"SkippedBytesUseTheCount", std::string(8, '\x01') + "abcdef", 0,
                 {"Xab        X", "XXXXXXXXXXXX", "XXXXXXXXXXXX"}},
        TextCase{"CarriageReturnStartsTheRowAgain", "abcdef\rxy", 0, {"Xxy        X", "XXXXXXXXXXXX", "XXXXXXXXXXXX"}},
        TextCase{"LineFeedGoesDownAndBlanksTheRest", "ab\ncd", 0, {"Xab        X", "XXXcd     XX", "XXXXXXXXXXXX"}},
        TextCase{"LineFeedStopsAtTheLastRow", "a\nb\nc\nd", 0, {"Xa         X", "XXb       XX", "XXXcd    XXX"}},
        TextCase{"EmptyBlanksFromTheCursor", "", 3, {"XXXX       X", "XXXXXXXXXXXX", "XXXXXXXXXXXX"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- redraw ----

TEST_F(UiTest, RedrawHighlightsTheCursorRowAndBlanksBelowTheList) {
    // A ground of # shows a cell the redraw failed to write, in the rows below the list too.
    fill_screen('#', 0x07);
    fill_list(WIN_BODY, 4);
    win_set_cursor(WIN_BODY, 2, 5);
    win_redraw(WIN_BODY);
    for (int i = 0; i < 21; ++i) {
        std::string want = i < 4 ? "line " + std::to_string(i) : "";
        want.resize(78, ' ');
        EXPECT_EQ(screen_text(3 + i, 1, 78), want) << "row " << i;
        uint8_t attr = static_cast<uint8_t>(video_cell(3 + i, 1) >> 8);
        if (i < 4) {
            EXPECT_EQ(attr, i == 2 ? ATTR_HIGHLIGHT : ATTR_NORMAL) << "row " << i;
        }
    }
    EXPECT_EQ(win_table[WIN_BODY].cursor_row, 2);
    EXPECT_EQ(win_table[WIN_BODY].cursor_col, 5);
    int row = -1, col = -1;
    bios_get_cursor(row, col);
    // Row 2, column 5 of the window, whose text starts at screen row 3, column 1: the BIOS cursor
    // belongs at 5, 6.
    EXPECT_EQ(row, 5);
    EXPECT_EQ(col, 6);
    EXPECT_EQ(attr_current, ATTR_NORMAL);
    EXPECT_EQ(video_cell(2, 0), cell(0xC9, 0x07)) << "the frame is drawn too";
}

TEST_F(UiTest, RedrawWithTheCursorBelowTheListHighlightsNothing) {
    fill_list(WIN_BODY, 3);
    win_set_cursor(WIN_BODY, 10, 0);
    win_redraw(WIN_BODY);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(video_cell(3 + i, 1) >> 8, ATTR_NORMAL) << "row " << i;
    EXPECT_EQ(win_table[WIN_BODY].cursor_row, 10);
}

TEST_F(UiTest, FieldWindowShowsTheEditBuffer) {
    // WIN_FIELD gets no list here; its redraw takes the text from edit_buffer and highlights it.
    std::strcpy(edit_buffer, "typed text");
    win_redraw(WIN_FIELD);
    EXPECT_EQ(screen_text(3, 1, 12), "typed text  ");
    EXPECT_EQ(video_cell(3, 1) >> 8, ATTR_HIGHLIGHT);
}

// ---- the edit buffer ----

TEST_F(UiTest, FetchCopiesUpToCrNulOrTheCount) {
    struct Case {
        const char* text;
        int n;
        const char* want;
    } cases[] = {{"hello world", 5, "hello"}, {"one\rtwo", 50, "one"}, {"short", 50, "short"},
                 {"abc", 0, ""},         {"", 10, ""}};
    for (const Case& c : cases) {
        // Filled with Z so that only a terminator written by win_fetch_line can end the string
        // compared below.
        std::memset(edit_buffer, 'Z', sizeof edit_buffer);
        win_clear(WIN_BODY);
        win_add_line(WIN_BODY, c.text, -1);
        EXPECT_EQ(win_fetch_line(WIN_BODY, c.n), edit_buffer);
        EXPECT_STREQ(edit_buffer, c.want) << c.text;
    }
}

TEST_F(UiTest, FetchNeverRunsPastTheEditBuffer) {
    std::string huge(1000, 'k');
    ListItem* item = win_add_line(WIN_BODY, huge.c_str(), -1);
    item_fetch(item, 1000);
    EXPECT_EQ(std::strlen(edit_buffer), 255u);
}

TEST_F(UiTest, StoreCopiesWithoutTerminatorAndItemStoreTerminates) {
    struct Case {
        const char* edit;
        int n;
        // Characters copied plus one: 3 for xy, 1 when nothing is copied. A carriage return ends
        // the copying just as the terminator does.
        int want_result;
        const char* want_line;       // win_store_line into "ABCDEFGHIJ"
        const char* want_item_line;  // item_store into "ABCDEFGHIJ"
    } cases[] = {{"xy", 10, 3, "xyCDEFGHIJ", "xy"},
                 {"xyz", 2, 3, "xyCDEFGHIJ", "xy"},
                 {"ab\rcd", 10, 3, "abCDEFGHIJ", "ab"},
                 {"", 10, 1, "ABCDEFGHIJ", ""}};
    for (const Case& c : cases) {
        // Writable and rebuilt for each case, as both stores write through the item's pointer into
        // these arrays.
        char line[11] = "ABCDEFGHIJ";
        char other[11] = "ABCDEFGHIJ";
        win_clear(WIN_BODY);
        win_add_line(WIN_BODY, line, -1);
        ListItem* item = win_add_line(WIN_DEST, other, -1);
        std::strcpy(edit_buffer, c.edit);
        EXPECT_EQ(win_store_line(WIN_BODY, c.n), c.want_result);
        EXPECT_STREQ(line, c.want_line);
        EXPECT_EQ(item_store(item, c.n), c.want_result);
        EXPECT_STREQ(other, c.want_item_line);
        win_clear(WIN_DEST);
    }
}

TEST_F(UiTest, StoringIntoAFreshItemLeavesTheSharedEmptyTextAlone) {
    ListItem* fresh = win_current(WIN_BODY);
    std::strcpy(edit_buffer, "must not land anywhere");
    // Fresh items share one empty text, so storing into it would show up in other windows. Both
    // stores must leave it alone and return 1, as if nothing had been copied.
    EXPECT_EQ(win_store_line(WIN_BODY, 20), 1);
    EXPECT_EQ(item_store(fresh, 20), 1);
    EXPECT_STREQ(fresh->text, "");
    EXPECT_STREQ(win_current(WIN_DEST)->text, "") << "another fresh item still shows nothing";
}

TEST_F(UiTest, FillAndConcat) {
    edit_fill('-', 5);
    EXPECT_STREQ(edit_buffer, "-----");
    edit_fill('=', 0);
    EXPECT_STREQ(edit_buffer, "");
    edit_fill('*', 1000);
    EXPECT_EQ(std::strlen(edit_buffer), 255u);
    edit_concat("Set baud rate to ", "  19200", " returns status of: ", "OK");
    EXPECT_STREQ(edit_buffer, "Set baud rate to   19200 returns status of: OK");
    std::string long_text(200, 'L');
    // 200 + 200 characters pass the limit within the second argument, so 55 of its characters fit
    // and tail is not reached.
    edit_concat(long_text.c_str(), long_text.c_str(), "", "tail");
    EXPECT_EQ(std::strlen(edit_buffer), 255u) << "cut at the buffer's end";
    EXPECT_EQ(edit_buffer[254], 'L');
}

// ---- the heap running dry ----

TEST_F(UiTest, WithoutMemoryNothingIsAddedAndAnEmptyWindowStillStands) {
    // Filled while memory is there: clearing this window later is what supplies an item to reuse.
    fill_list(WIN_DEST, 2);
    ui_heap_fail_after(0);
    EXPECT_EQ(win_add_line(WIN_BODY, "lost", -1), nullptr);
    EXPECT_EQ(win_printf(WIN_BODY, "lost %d", 1), nullptr);
    // Even with no memory an empty window gets a spare item instead of null, so redrawing and
    // paging have something to work on.
    ListItem* spare = win_current(WIN_BODY);
    ASSERT_NE(spare, nullptr);
    EXPECT_STREQ(spare->text, "");
    win_redraw(WIN_BODY);
    win_page_down(WIN_BODY);
    EXPECT_EQ(win_item_index(WIN_BODY), 0);
    // Items released to the free list are still handed out.
    win_clear(WIN_DEST);
    ListItem* reused = win_add_line(WIN_BODY, "kept", -1);
    ASSERT_NE(reused, nullptr);
    EXPECT_EQ(list_texts(WIN_BODY), std::vector<std::string>{"kept"}) << "the stand-in makes room";
    ui_heap_fail_after(-1);
}

TEST_F(UiTest, WrapWithoutMemoryLeavesTheLineWhole) {
    std::string line;
    for (int i = 0; i < 20; ++i) line += "word word ";
    std::vector<char> storage(line.begin(), line.end());
    storage.push_back('\0');
    ListItem* item = win_add_line(WIN_BODY, storage.data(), static_cast<int16_t>(line.size()));
    ui_heap_fail_after(0);
    // Wrapping needs a new item for the rest of the line and has to get it before cutting; cutting
    // first would lose the text after the cut. The 200 characters have blanks enough to split at,
    // so only the missing memory keeps the line whole.
    EXPECT_EQ(win_wrap_line(WIN_BODY, item, 0), item);
    EXPECT_EQ(std::string(item->text), line) << "no blank was cut";
    EXPECT_EQ(item->next, nullptr);
    ui_heap_fail_after(-1);
}

}  // namespace
