// The header line editor and the text editor windows on a test machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "files/files.h"
#include "hdredit/hdredit.h"
#include "mail/mail.h"
#include "pc/dos/dos.h"
#include "pc/hw/keyboard.h"
#include "pc/hw/video.h"
#include "pc/machine.h"
#include "support/helpers.h"
#include "support/temp_drive.h"
#include "ui/window.h"

namespace fs = std::filesystem;

namespace {

// Gives a time of day as milliseconds since midnight, the unit the test clock is set in: 9:05:03
// is ((9 * 60 + 5) * 60 + 3) * 1000 = 32703000. The last second of a day, 86399000, still fits 32
// bits.
constexpr int32_t at(int h, int m, int s) { return ((h * 60 + m) * 60 + s) * 1000; }

// One header line to load. The tag is given apart from the text, so a test can pair a text that
// looks like a field with a tag that says otherwise.
struct Line {
    std::string text;
    uint16_t tag;
};

// The base of the tests that need windows. It starts each test from a reset machine with a fixed
// clock, and keeps the bytes of the header lines alive for as long as the test runs, since the
// window items are made from pointers into them.
class HdrEditTest : public ::testing::Test {
protected:
    // The header lines lie one after the other in one text store, each ended
    // by a NUL, as a loaded document's lines do.
    std::vector<char> store;
    // Offsets and not pointers, because the store may move in memory while lines are still being
    // appended.
    std::vector<size_t> starts;

    // The machine is reset before anything is set on it, and the clock is given a step of 0, so
    // that a date stamp reads 9:5:3 however long a test runs. The three window procedures are
    // hooked up by hand because the tests send keys that pass through them.
    void SetUp() override {
        machine_reset_for_test();
        dos_use_test_clock({2026, 12, 21, 1}, at(9, 5, 3), 0);
        ui_init();
        files_init();
        hdredit_init();
        win_set_proc(WIN_EDITHDR, hdr_edit_proc);
        win_set_proc(WIN_FIELD, field_edit_proc);
        win_set_proc(WIN_FILES, fm_files_proc);
    }

    // Works in two passes: first the whole store is filled, then the items are made. "DATE:"
    // followed by "Subject:" gives the starts 0 and 6, with a single NUL between the texts and no
    // spare room, so a line that grew in place would run into the next one.
    void load(const std::vector<Line>& lines) {
        store.clear();
        starts.clear();
        for (const Line& l : lines) {
            starts.push_back(store.size());
            store.insert(store.end(), l.text.begin(), l.text.end());
            store.push_back('\0');
        }
        // One more NUL after the last line's own, so the store ends in an empty text and is not
        // empty even when no lines are given.
        store.push_back('\0');
        for (size_t i = 0; i < lines.size(); ++i) {
            // Addresses are taken only now that the store has its final size; an append after this
            // point could leave the items pointing at freed memory.
            ListItem* item = win_add_line(WIN_HEADER, &store[starts[i]], static_cast<int16_t>(lines[i].text.size()));
            item->tag = lines[i].tag;
        }
    }

    // The text a line of the store holds now, read where it was loaded.
    std::string stored(size_t i) { return std::string(&store[starts[i]]); }

    // F7 in the main window.
    void open_editor() {
        // The main window is pushed before the focus moves, so that Esc in the editor has a window
        // to go back to. The message comes last and does the opening: it takes over the header's
        // lines, stamps the date and places the field.
        win_push_focus(WIN_BODY);
        win_focus(WIN_EDITHDR);
        win_send(WIN_EDITHDR, MSG_USER0, 0, 0);
    }

    std::string current_text(int w) { return win_item_text(w); }
};

// --- the date stamp ---

TEST(DateText, WritesTheDosDateAndTimeWithoutLeadingZeros) {
    struct Case {
        DosDate date;
        int32_t time;
        const char* expected;
    };
    // The last member of each date is the weekday, with Sunday as 0: the 4 in the third row is
    // "Thu". The rows take in one-digit days, hours, minutes and seconds, midnight, and a leap
    // day.
    const Case cases[] = {
        {{2026, 12, 21, 1}, at(9, 5, 3), "Mon Dec 21 2026 9:5:3"},
        {{2001, 1, 1, 1}, at(0, 0, 0), "Mon Jan 1 2001 0:0:0"},
        {{2024, 2, 29, 4}, at(23, 59, 59), "Thu Feb 29 2024 23:59:59"},
        {{1999, 7, 4, 0}, at(12, 30, 0), "Sun Jul 4 1999 12:30:0"},
        {{2030, 11, 30, 6}, at(10, 10, 10), "Sat Nov 30 2030 10:10:10"},
    };
    // This test has no fixture, so it resets the machine itself before it sets the clock.
    machine_reset_for_test();
    for (const Case& c : cases) {
        dos_use_test_clock(c.date, c.time, 0);
        char buffer[DATE_TEXT_SIZE];
        // Filled with a letter so that a missing final NUL shows up: the comparison would then run
        // on into the z's instead of stopping at a zero that happened to be there.
        std::memset(buffer, 'z', sizeof buffer);
        date_text(buffer);
        EXPECT_STREQ(buffer, c.expected);
    }
}

struct StampCase {
    const char* label;
    std::string date_line;
    uint16_t tag;
    // What hdr_stamp_date must return: 6, the length of "DATE: ", when it finds a date line, even
    // one whose empty value it leaves alone, and 0 when it finds none it can use.
    int position;
    std::string expected;
};
// GoogleTest finds this by the argument's type, so it has to stay in the same namespace as the
// struct. A failing case is then reported by its label instead of a dump of its bytes.
void PrintTo(const StampCase& c, std::ostream* os) { *os << c.label; }

// "Date: x" is the case that has to grow, from 7 characters to 27. In the fourth row the colon is
// at offset 21 and the line is passed over. The last row has the text of a date line but the tag
// 0, which shows that the tag decides and not the name.
const StampCase stamp_cases[] = {
    {"replaces_a_longer_date", "DATE: Mon, 1 Jan 2001 10:00:00 +0000", TAG_DATE, 6, "DATE: Mon Dec 21 2026 9:5:3"},
    {"grows_a_short_date", "Date: x", TAG_DATE, 6, "Date: Mon Dec 21 2026 9:5:3"},
    {"empty_value_keeps_its_text", "DATE:", TAG_DATE, 6, "DATE:"},
    {"colon_after_twenty_characters", "X-Very-Long-Date-Name: 1 Jan", TAG_DATE, 0, "X-Very-Long-Date-Name: 1 Jan"},
    {"no_date_line", "Date: 1 Jan 2001", 0, 0, "Date: 1 Jan 2001"},
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one the fixture already has.
class Stamp : public HdrEditTest, public ::testing::WithParamInterface<StampCase> {};

TEST_P(Stamp, DateLineGetsTheClockAndNoOtherLineChanges) {
    const StampCase& c = GetParam();
    load({{"From: ann@example.org", TAG_FROM}, {c.date_line, c.tag}, {"Subject: Hello", TAG_SUBJECT}});
    EXPECT_EQ(hdr_stamp_date(WIN_HEADER), c.position);
    std::vector<std::string> t = texts_of(WIN_HEADER);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0], "From: ann@example.org");
    EXPECT_EQ(t[1], c.expected);
    EXPECT_EQ(t[2], "Subject: Hello");
    // The subject lies directly behind the date line in the store, so a longer date written in
    // place would damage it here even if the window's texts looked right.
    EXPECT_EQ(stored(2), "Subject: Hello");
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique,
// which is why the labels are written with underscores.
INSTANTIATE_TEST_SUITE_P(Lines, Stamp, ::testing::ValuesIn(stamp_cases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(HdrEditTest, OpeningTakesTheLinesStampsAndShowsThem) {
    load({{"From: ann@example.org", TAG_FROM}, {"DATE: yesterday", TAG_DATE}, {"Subject: Hello", TAG_SUBJECT}});
    // The item pointers are kept from before the opening, so the comparison after it shows that
    // the same items changed windows and were not copied.
    std::vector<ListItem*> header = lines_of(WIN_HEADER);
    open_editor();
    EXPECT_EQ(lines_of(WIN_EDITHDR), header);
    EXPECT_EQ(win_table[WIN_HEADER].first_visible, nullptr);
    EXPECT_EQ(texts_of(WIN_EDITHDR)[1], "DATE: Mon Dec 21 2026 9:5:3");
    // The window's text starts at row 3, column 1, so the second line is on row 4; 27 is the
    // length of the stamped line.
    EXPECT_EQ(screen_text(4, 1, 27), "DATE: Mon Dec 21 2026 9:5:3");
    // The field stands over the first line's value.
    EXPECT_EQ(field_offset, 6);
    EXPECT_EQ(win_table[WIN_FIELD].row, 3);
    // Window column 1 plus the 6 characters of "From: ". The width below is what remains of the
    // window's 78 columns after that offset, less one: 71.
    EXPECT_EQ(win_table[WIN_FIELD].col, 7);
    EXPECT_EQ(win_table[WIN_FIELD].width, 78 - 6 - 1);
    EXPECT_EQ(screen_text(3, 7, 15), "ann@example.org");
    // A screen cell holds the character in its low byte and the attribute in its high byte.
    EXPECT_EQ(video_cell(3, 7) >> 8, ATTR_HIGHLIGHT);
}

// --- the value's start and its editable length ---

TEST(HdrEditLength, CountsTheEditableCharacters) {
    struct Case {
        const char* value;
        int n;
        int16_t expected;
    };
    // A semicolon ends the editable part only if it comes before the first blank and there is a
    // blank: in "ab;cd ef" it is at offset 2 and the blank at 5, which gives 3, the semicolon
    // included. The result -1 means that a semicolon was found but does not limit the field; the
    // editing cases below show the whole value open then.
    const Case cases[] = {
        {"Hello", 70, 5},
        {"", 70, 0},
        {"abcdef", 3, 3},
        {"text/plain; charset=us-ascii", 70, 11},   // up to and with the ';'
        {"two words; x", 70, -1},                  // ';' after the first blank
        {"a;b", 70, -1},                           // ';' and no blank
        {"x;", 70, -1},
        {"ab;cd ef", 70, 3},
        {"ab cd;ef", 4, 4},                        // the ';' lies past n
    };
    for (const Case& c : cases) EXPECT_EQ(hdr_edit_length(c.value, c.n), c.expected) << c.value;
}

TEST_F(HdrEditTest, ValueOffsetOnFieldAndOtherLines) {
    struct Case {
        const char* text;
        uint16_t tag;
        int n;
        int16_t expected;
    };
    // The offset is the one just after the colon, and a blank there is not skipped: the colon of
    // "Subject: Hi" is at 7, so the result is 8. The field itself starts one further on, behind
    // the blank, which is why field_offset is 9 for the same line. An empty field line gives 0,
    // and -1 stands for no value to edit.
    const Case cases[] = {
        {"Subject: Hi", TAG_SUBJECT, 11, 8},
        {"FROM:bob", TAG_FROM, 8, 5},
        {"", TAG_TO, 0, 0},
        {"no colon here", TAG_TO, 13, -1},
        {"Subject: Hi", TAG_SUBJECT, 5, -1},   // the colon lies past n
        {"Received: by host", 0, 17, -1},     // not a field line
    };
    for (const Case& c : cases) {
        // Empties the windows on each turn, so that the item added next is the window's only line
        // and the one both functions look at.
        ui_init();
        ListItem* item = win_add_line(WIN_EDITHDR, c.text, -1);
        item->tag = c.tag;
        EXPECT_EQ(hdr_value_offset(WIN_EDITHDR, c.text, c.n), c.expected) << c.text;
        // Bit 15 of the tag is what marks a line as a field.
        EXPECT_EQ(hdr_is_field(WIN_EDITHDR) != 0, (c.tag & 0x8000) != 0) << c.text;
    }
}

TEST_F(HdrEditTest, FromWithoutBlankLosesTheFirstCharacterOfItsValue) {
    load({{"FROM:bob@example.org", TAG_FROM}, {"To: c@d", TAG_TO}});
    open_editor();
    // The blank is put at offset 5, where the first 'b' stood, and the rest is not shifted, so the
    // value begins at offset 6.
    EXPECT_STREQ(edit_buffer, "FROM: ob@example.org");
    EXPECT_EQ(field_offset, 6);
    EXPECT_EQ(screen_text(3, 7, 14), "ob@example.org");
    // Leaving the line writes the edit buffer back to it. The following line in the store is
    // checked after that, because the write is what could reach it.
    press(cmd(KEY_DOWN));
    EXPECT_EQ(texts_of(WIN_EDITHDR)[0], "FROM: ob@example.org");
    EXPECT_EQ(stored(1), "To: c@d");
}

// --- editing a value ---

struct EditCase {
    const char* label;
    std::string line;
    std::vector<Key> keys;
    std::string expected;
    // The default of -1 leaves the cursor unchecked. A case that gives a column must also end with
    // the field still open.
    int cursor = -1;   // the field's cursor column after the keys, when it matters
};
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.label; }

// A value that has text keeps its length while it is edited. Typing overwrites, and deleting pulls
// the rest left and puts '-' in the last cell: "Hello", 'J', Del goes to "Jello" with the cursor
// on 'e', then to "Jllo-". A value that starts empty has room to grow instead, gets a blank after
// its colon, and takes no '-'. In the Content-Type cases the last editable cell is offset 10 of
// the value, the semicolon, so an 'X' typed there replaces it.
const EditCase edit_cases[] = {
    {"overwrite", "Subject: Hello", {ch('J'), ch('e')}, "Subject: Jello"},
    {"del_closes_the_gap", "Subject: Hello", {ch('J'), cmd(KEY_DEL)}, "Subject: Jllo-"},
    {"del_first", "Subject: Hello", {cmd(KEY_DEL)}, "Subject: ello-"},
    {"del_at_the_end", "Subject: Hello", {cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_DEL)},
     "Subject: Hell-"},
    {"right_then_type", "Subject: Hello", {cmd(KEY_RIGHT), cmd(KEY_RIGHT), ch('x')}, "Subject: Hexlo"},
    {"left_at_the_start", "Subject: Hello", {cmd(KEY_LEFT), ch('y')}, "Subject: yello"},
    // Right moves while the position is below the width: past the last cell
    // to the field's end, where typing is refused; Left from there is the
    // last cell again.
    {"right_reaches_the_end_where_typing_is_refused", "Subject: Hello",
     {cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT),
      ch('Z')},
     "Subject: Hello", 4},
    {"left_from_the_end_is_the_last_cell", "Subject: Hello",
     {cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_LEFT), ch('Z')},
     "Subject: HellZ", 4},
    {"four_rights_are_the_last_cell", "Subject: Hello",
     {cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), ch('Z')}, "Subject: HellZ", 4},
    {"del_at_the_end_does_nothing", "Subject: Hello",
     {cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_DEL)}, "Subject: Hello",
     4},
    {"backspace_at_the_end_deletes_the_last_cell", "Subject: Hello",
     {cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), ch('\b'), ch('Y')},
     "Subject: HellY", 4},
    {"semicolon_ends_the_field", "Content-Type: text/plain; charset=us",
     {cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT),
      cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_LEFT),
      ch('X')},
     "Content-Type: text/plainX charset=us"},
    {"semicolon_after_a_blank_leaves_the_whole_value", "X-Note: two words; x",
     {cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT),
      cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_RIGHT),
      cmd(KEY_LEFT), ch('Q')},
     "X-Note: two words; Q"},
    {"control_characters_are_not_stored", "Subject: Hello", {ch('\b'), ch('\t'), ch('\r')}, "Subject: Hello"},
    {"empty_value_takes_a_character", "Subject:", {ch('x')}, "Subject: x"},
    {"backspace_deletes_the_character_before_the_cursor", "Subject: Hello", {cmd(KEY_RIGHT), cmd(KEY_RIGHT), ch('\b')},
     "Subject: Hllo-", 1},
    {"backspace_after_typing", "Subject: Hello", {ch('J'), ch('e'), ch('\b')}, "Subject: Jllo-", 1},
    {"backspace_at_the_first_cell_does_nothing", "Subject: Hello", {ch('\b'), ch('\b')}, "Subject: Hello", 0},
    {"home_goes_to_the_first_cell", "Subject: Hello", {cmd(KEY_RIGHT), cmd(KEY_RIGHT), cmd(KEY_HOME), ch('Y')},
     "Subject: Yello", 1},
    {"end_goes_to_the_last_cell", "Subject: Hello", {cmd(KEY_END), ch('Z')}, "Subject: HellZ", 4},
    {"end_stops_at_the_semicolon", "Content-Type: text/plain; charset=us", {cmd(KEY_END), ch('X')},
     "Content-Type: text/plainX charset=us", 10},
    {"typing_past_the_end_is_refused", "Subject: Hello",
     {ch('a'), ch('b'), ch('c'), ch('d'), ch('e'), ch('f'), ch('g')}, "Subject: abcde", 4},
    {"backspace_after_the_last_cell_deletes_it", "Subject: Hello",
     {ch('a'), ch('b'), ch('c'), ch('d'), ch('e'), ch('\b'), ch('x')}, "Subject: abcdx", 4},
    {"empty_value_takes_a_longer_value", "Subject:", {ch('H'), ch('i'), ch(' '), ch('y'), ch('o'), ch('u')},
     "Subject: Hi you", 6},
    {"end_of_an_empty_value_goes_after_the_text", "Subject:",
     {ch('a'), ch('b'), cmd(KEY_HOME), cmd(KEY_END), ch('c')}, "Subject: abc", 3},
    {"typing_after_a_short_text_leaves_blanks", "Subject:", {ch('a'), cmd(KEY_RIGHT), cmd(KEY_RIGHT), ch('b')},
     "Subject: a  b", 4},
    {"del_after_a_short_text_does_nothing", "Subject:", {ch('a'), cmd(KEY_RIGHT), cmd(KEY_DEL)}, "Subject: a", 2},
};

// Runs each case on the middle one of three lines, so that a write too far on either side is
// noticed.
class Editing : public HdrEditTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(Editing, FieldKeysChangeTheLineAndEscCommitsIt) {
    const EditCase& c = GetParam();
    load({{"From: ann@example.org", TAG_FROM}, {c.line, TAG_SUBJECT}, {"To: bob@example.org", TAG_TO}});
    open_editor();
    press(cmd(KEY_DOWN));
    // Stops here if the move failed, since the keys would otherwise edit the From line and the
    // later checks would mislead.
    ASSERT_EQ(win_item_index(WIN_EDITHDR), 1);
    press(c.keys);
    // Looked at before Esc, which closes the field and takes the focus away from it.
    if (c.cursor >= 0) {
        ASSERT_EQ(win_focused(), WIN_FIELD);
        EXPECT_EQ(win_table[WIN_FIELD].cursor_col, c.cursor);
    }
    // Esc goes only to an open field. Sent to the line editor's window it would close the editor
    // and hand the lines back before they are read below.
    if (win_focused() == WIN_FIELD) press(cmd(KEY_ESC));
    EXPECT_EQ(win_focused(), WIN_EDITHDR);
    std::vector<std::string> t = texts_of(WIN_EDITHDR);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[1], c.expected);
    EXPECT_EQ(screen_text(4, 1, static_cast<int>(c.expected.size())), c.expected);
    // No other line changes, in the window or in the text store.
    EXPECT_EQ(t[0], "From: ann@example.org");
    EXPECT_EQ(t[2], "To: bob@example.org");
    EXPECT_EQ(stored(2), "To: bob@example.org");
}

INSTANTIATE_TEST_SUITE_P(Keys, Editing, ::testing::ValuesIn(edit_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// The screen's cursor shows where the field's cursor stands: on each cell,
// then after the last one, where Right stops.
TEST_F(HdrEditTest, TheCursorReachesTheFieldsEndAndStopsThere) {
    load({{"Subject: Hello", TAG_SUBJECT}});
    open_editor();
    const int field_col = 1 + 9;   // the window's column and "Subject: "
    int row = -1, col = -1;
    // Seven Rights on a value of five letters: the column goes from 11 to 15 on the first five and
    // stays at 15 for the other two.
    for (int i = 1; i <= 7; ++i) {
        press(cmd(KEY_RIGHT));
        video_cursor(row, col);
        EXPECT_EQ(row, 3) << i << " Rights";
        EXPECT_EQ(col, field_col + (i < 5 ? i : 5)) << i << " Rights";
    }
    press(cmd(KEY_LEFT));
    video_cursor(row, col);
    EXPECT_EQ(col, field_col + 4) << "Left from the end";
}

TEST_F(HdrEditTest, OpeningWithoutHeaderLines) {
    open_editor();
    EXPECT_EQ(field_offset, 0);
    // A result of 0 means the window did not handle the key. With no line there is nothing to open
    // a field on.
    EXPECT_EQ(win_send(WIN_EDITHDR, MSG_CHAR, 'a', 'a'), 0);
    press(cmd(KEY_DOWN));
    EXPECT_EQ(win_item_index(WIN_EDITHDR), 0);
    press(cmd(KEY_ESC));
    EXPECT_EQ(win_focused(), WIN_BODY);
    // The empty text fresh lines point to stays empty.
    EXPECT_EQ(current_text(WIN_HELP), "");
}

TEST_F(HdrEditTest, KeysOnALineThatIsNotAFieldAreNotHandled) {
    load({{"Received: by host", 0}, {"Subject: Hello", TAG_SUBJECT}});
    open_editor();
    EXPECT_EQ(field_offset, 0);
    const Key keys[] = {ch('a'), ch('\b'), cmd(KEY_LEFT), cmd(KEY_RIGHT), cmd(KEY_HOME), cmd(KEY_END), cmd(KEY_DEL)};
    // Sent straight to the window, because the result of each message is what matters here. The
    // list covers typing, deleting and moving, and none of them may open a field on this line.
    for (const Key& k : keys) EXPECT_EQ(win_send(WIN_EDITHDR, k.msg, k.code, k.code), 0);
    EXPECT_EQ(win_focused(), WIN_EDITHDR);
    EXPECT_EQ(texts_of(WIN_EDITHDR)[0], "Received: by host");
}

TEST_F(HdrEditTest, EscTwiceReturnsTheEditedLinesToMailHeader) {
    load({{"Subject: Hello", TAG_SUBJECT}, {"To: bob@example.org", TAG_TO}});
    std::vector<ListItem*> header = lines_of(WIN_HEADER);
    open_editor();
    // Five letters over the five of "Hello", so the value is replaced in full and no '-' is left.
    press({ch('W'), ch('o'), ch('r'), ch('l'), ch('d')});
    ASSERT_EQ(win_focused(), WIN_FIELD);
    press(cmd(KEY_ESC));
    EXPECT_EQ(win_focused(), WIN_EDITHDR);
    EXPECT_EQ(texts_of(WIN_EDITHDR)[0], "Subject: World");
    press(cmd(KEY_ESC));
    EXPECT_EQ(win_focused(), WIN_BODY);
    // The same items come back, not new ones with the same text, so pointers to them taken before
    // the edit still hold.
    EXPECT_EQ(lines_of(WIN_HEADER), header);
    EXPECT_EQ(texts_of(WIN_HEADER)[0], "Subject: World");
    EXPECT_EQ(field_last, 0);
}

TEST_F(HdrEditTest, KeysThroughTheMainLoop) {
    load({{"From: ann@example.org", TAG_FROM}, {"Subject: Hello", TAG_SUBJECT}, {"To: bob@example.org", TAG_TO}});
    open_editor();
    // Down, J, e, Del, Esc, Esc as the keyboard gives them.
    const uint16_t keys[] = {KEY_DOWN, 0x244A, 0x1265, KEY_DEL, KEY_ESC};
    // The letters carry a scan code in the high byte and the character in the low one: 0x4A is 'J'
    // and 0x65 is 'e'. One pass of the main loop follows each key. "Hello" becomes "Jello", the
    // 'e' is typed over itself, and Del takes the 'l' at offset 2, which leaves "Jelo-".
    for (uint16_t k : keys) {
        keyboard_push(k, 0);
        main_loop_pass();
    }
    // The first Esc has only closed the field. The second, below, closes the editor and returns
    // the lines to the header window.
    EXPECT_EQ(win_focused(), WIN_EDITHDR);
    EXPECT_EQ(texts_of(WIN_EDITHDR)[1], "Subject: Jelo-");
    EXPECT_EQ(screen_text(4, 1, 14), "Subject: Jelo-");
    keyboard_push(KEY_ESC, 0);
    main_loop_pass();
    EXPECT_EQ(win_focused(), WIN_BODY);
    EXPECT_EQ(texts_of(WIN_HEADER),
              (std::vector<std::string>{"From: ann@example.org", "Subject: Jelo-", "To: bob@example.org"}));
}

TEST_F(HdrEditTest, EnterInTheFieldCommitsAndMovesDown) {
    load({{"Subject: Hello", TAG_SUBJECT}, {"To: bob@example.org", TAG_TO}});
    open_editor();
    press({ch('J'), cmd(KEY_ENTER)});
    EXPECT_EQ(win_focused(), WIN_EDITHDR);
    EXPECT_EQ(win_item_index(WIN_EDITHDR), 1);
    EXPECT_EQ(texts_of(WIN_EDITHDR)[0], "Subject: Jello");
    // The field follows to the second line, row 4, and its value starts at column 5: window column
    // 1 plus the 4 characters of "To: ".
    EXPECT_EQ(win_table[WIN_FIELD].row, 4);
    EXPECT_EQ(screen_text(4, 5, 15), "bob@example.org");
}

struct EndCase {
    const char* label;
    uint16_t key;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.label; }

const EndCase end_cases[] = {{"up_on_the_first_line", KEY_UP}, {"down_on_the_last_line", KEY_DOWN}};

class MoveAtAnEnd : public HdrEditTest, public ::testing::WithParamInterface<EndCase> {};

// With a single line neither Up nor Down has anywhere to go, but the key still has to close the
// field and store what was typed. One Esc is then enough to leave the editor.
TEST_P(MoveAtAnEnd, FieldEditIsKept) {
    load({{"Subject: Hello", TAG_SUBJECT}});
    open_editor();
    press({ch('J'), cmd(GetParam().key)});
    EXPECT_EQ(win_focused(), WIN_EDITHDR);
    EXPECT_EQ(win_item_index(WIN_EDITHDR), 0);
    press(cmd(KEY_ESC));
    EXPECT_EQ(texts_of(WIN_HEADER)[0], "Subject: Jello");
}

INSTANTIATE_TEST_SUITE_P(Ends, MoveAtAnEnd, ::testing::ValuesIn(end_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// --- moving ---

struct DownCase {
    const char* label;
    int lines;
    int downs;
    // The line expected to be current at the end: the last one, or the last that fits the window's
    // 21 rows. With 30 lines and 40 Downs it is 20, not 29.
    int index;
};
void PrintTo(const DownCase& c, std::ostream* os) { *os << c.label; }

const DownCase down_cases[] = {
    {"one_line", 1, 3, 0},
    {"three_lines", 3, 5, 2},
    {"as_many_as_rows", 21, 30, 20},
    {"more_than_rows", 30, 40, 20},
};

class DownLimit : public HdrEditTest, public ::testing::WithParamInterface<DownCase> {};

TEST_P(DownLimit, DownStopsAndTheFieldStaysInTheWindow) {
    const DownCase& c = GetParam();
    std::vector<Line> lines;
    for (int i = 0; i < c.lines; ++i) lines.push_back({"To: person" + std::to_string(i), TAG_TO});
    load(lines);
    open_editor();
    for (int i = 0; i < c.downs; ++i) press(cmd(KEY_DOWN));
    EXPECT_EQ(win_item_index(WIN_EDITHDR), c.index);
    // The first line is on row 3, so index 20 puts the field on row 23, the window's last row.
    EXPECT_EQ(win_table[WIN_FIELD].row, 3 + c.index);
    std::string value = "person" + std::to_string(c.index);
    EXPECT_EQ(screen_text(3 + c.index, 5, static_cast<int>(value.size())), value);
    // Passing over a line without typing must leave its text in the store as it was loaded.
    for (int i = 0; i < c.lines; ++i) EXPECT_EQ(stored(i), "To: person" + std::to_string(i));
    // Two Ups more than there were Downs, so the first line is reached and then pushed against.
    for (int i = 0; i < c.downs + 2; ++i) press(cmd(KEY_UP));
    EXPECT_EQ(win_item_index(WIN_EDITHDR), 0);
    EXPECT_EQ(win_table[WIN_FIELD].row, 3);
}

INSTANTIATE_TEST_SUITE_P(Lists, DownLimit, ::testing::ValuesIn(down_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// --- lines that grow ---

TEST_F(HdrEditTest, GrowingLinesNeverOverwriteTheFollowingLines) {
    // The texts start at 0, 6, 15 and 24 with nothing to spare. "DATE: " written in place would
    // put its NUL at offset 6, over the 'S' of "Subject:". The second date line also shows that
    // only the first one is considered for the stamp.
    load({{"DATE:", TAG_DATE}, {"Subject:", TAG_SUBJECT}, {"Date2: x", TAG_DATE}, {"To: bob", TAG_TO}});
    open_editor();
    // The empty date value is moved past its forced blank, the empty subject
    // gets a character.
    press({cmd(KEY_DOWN), ch('Z'), cmd(KEY_ESC), cmd(KEY_DOWN), cmd(KEY_DOWN)});
    std::vector<std::string> t = texts_of(WIN_EDITHDR);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0], "DATE: ");
    EXPECT_EQ(t[1], "Subject: Z");
    EXPECT_EQ(t[2], "Date2: x");
    EXPECT_EQ(t[3], "To: bob");
    // The old texts are still whole, so the longer ones were put somewhere other than the store.
    EXPECT_EQ(stored(0), "DATE:");
    EXPECT_EQ(stored(1), "Subject:");
    EXPECT_EQ(stored(3), "To: bob");
    // A grown line keeps its own place when it is edited again.
    press({cmd(KEY_UP), cmd(KEY_UP), ch('Q'), cmd(KEY_ESC)});
    EXPECT_EQ(texts_of(WIN_EDITHDR)[1], "Subject: Q");
    EXPECT_EQ(stored(3), "To: bob");
}

TEST_F(HdrEditTest, TypingStopsAtTheEndOfTheEditBuffer) {
    load({{"Subject: Hello", TAG_SUBJECT}});
    open_editor();
    press(ch('J'));
    ASSERT_EQ(win_focused(), WIN_FIELD);
    // A field whose edit position lies at the buffer's last byte.
    win_table[WIN_FIELD].col = 256;
    // Screen column 1 is offset 0 of the edit buffer, so column 256 with the cursor at 0 is offset
    // 255. That byte must remain the final NUL and the key is refused. Column 255, tried next, is
    // offset 254, the last place that may take a character.
    win_table[WIN_FIELD].cursor_col = 0;
    press(ch('x'));
    EXPECT_EQ(edit_buffer[255], '\0');
    win_table[WIN_FIELD].col = 255;
    win_table[WIN_FIELD].cursor_col = 0;
    press(ch('y'));
    EXPECT_EQ(edit_buffer[254], 'y');
    EXPECT_EQ(edit_buffer[255], '\0');
}

// --- the files manager from the editor ---

TEST_F(HdrEditTest, LineSurvivesAVisitToTheFilesManager) {
    TempDrive drive("mt_hdredit");
    std::FILE* f = std::fopen((drive.root / "NOTE.TXT").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("x", f);
    std::fclose(f);
    ASSERT_TRUE(drive.map());
    // The files manager is expected to list the current folder, so that has to be the mapped
    // drive's root, where NOTE.TXT was written.
    ASSERT_EQ(dos_chdir("C:\\"), 0);

    load({{"Subject: Hello", TAG_SUBJECT}, {"To: bob@example.org", TAG_TO}});
    open_editor();
    press(cmd(KEY_F9));
    EXPECT_EQ(win_focused(), WIN_FILES);
    // Eight blanks come before the name, and "NOTE.TXT" is eight characters long, which makes the
    // 16 compared.
    EXPECT_EQ(texts_of(WIN_FILES)[0].substr(0, 16), "        NOTE.TXT");
    press(cmd(KEY_ESC));
    ASSERT_EQ(win_focused(), WIN_EDITHDR);
    // Moving and typing after the visit shows that the editor still has its current line and its
    // edit buffer: 'Z' replaces the first letter of the second line's value and the first line is
    // unchanged.
    press(cmd(KEY_DOWN));
    press(ch('Z'));
    press(cmd(KEY_ESC));
    std::vector<std::string> t = texts_of(WIN_EDITHDR);
    EXPECT_EQ(t[0], "Subject: Hello");
    EXPECT_EQ(t[1], "To: Zob@example.org");
    dos_unmap_drives();
}

// --- the text editor windows ---

TEST_F(HdrEditTest, SetupGivesTheEditorWindowsTheirFramesAndLines) {
    hdredit_setup();
    struct Case {
        int w;
        const char* title;
        int row, col, height, width;
        uint8_t edges;
        WinProc proc;
    };
    const Case cases[] = {
        {WIN_EDITOR, "Text editor", 3, 1, 21, 78, WF_ALL, editor_proc},
        {WIN_LINEEDIT, "Line editing", 2, 20, 1, 12, 0, nullptr},
        {WIN_EDITCUR, nullptr, 3, 1, 1, 1, 0, editor_cursor_proc},
    };
    for (const Case& c : cases) {
        const Window& win = win_table[c.w];
        // A null title or procedure in the table means that it is not checked for that window, not
        // that the window must have none.
        if (c.title) {
            EXPECT_STREQ(win.title, c.title) << c.w;
        }
        EXPECT_EQ(win.row, c.row) << c.w;
        EXPECT_EQ(win.col, c.col) << c.w;
        EXPECT_EQ(win.height, c.height) << c.w;
        EXPECT_EQ(win.width, c.width) << c.w;
        EXPECT_EQ(win.flags & WF_ALL, c.edges) << c.w;
        if (c.proc) {
            EXPECT_EQ(win.proc, c.proc) << c.w;
        }
    }
    EXPECT_EQ(texts_of(WIN_LINEEDIT), (std::vector<std::string>{"Line editing", "Insert mode"}));
    // A second setup must not add the two lines again.
    hdredit_setup();
    EXPECT_EQ(texts_of(WIN_LINEEDIT).size(), 2u);
}

struct CloseCase {
    const char* label;
    int w;
    uint16_t key;
    bool closes;
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.label; }

// Esc closes both windows, but the function keys are crossed: F6 closes the editor and not the
// cursor window, F5 the other way round.
const CloseCase close_cases[] = {
    {"editor_esc", WIN_EDITOR, KEY_ESC, true},
    {"editor_f6", WIN_EDITOR, KEY_F6, true},
    {"editor_f5", WIN_EDITOR, KEY_F5, false},
    {"cursor_esc", WIN_EDITCUR, KEY_ESC, true},
    {"cursor_f5", WIN_EDITCUR, KEY_F5, true},
    {"cursor_f6", WIN_EDITCUR, KEY_F6, false},
};

class EditorClose : public HdrEditTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(EditorClose, KeysReturnToThePreviousWindow) {
    const CloseCase& c = GetParam();
    hdredit_setup();
    win_push_focus(WIN_BODY);
    win_focus(c.w);
    // The result and the focus have to agree: 1 with the focus back on the main window, or 0 with
    // the focus where it was.
    EXPECT_EQ(win_send(c.w, MSG_COMMAND, c.key, c.key), c.closes ? 1 : 0);
    EXPECT_EQ(win_focused(), c.closes ? WIN_BODY : c.w);
    EXPECT_EQ(win_send(c.w, MSG_CHAR, 'a', 'a'), 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, EditorClose, ::testing::ValuesIn(close_cases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(HdrEditTest, InsInTheEditorOpensAFieldToTheRightEdgeAndEscStoresTheLine) {
    hdredit_setup();
    win_push_focus(WIN_BODY);
    win_focus(WIN_EDITOR);
    edit_fill('\0', 0);
    win_redraw(WIN_EDITOR);   // the editor's list is its one empty line
    EXPECT_EQ(win_send(WIN_EDITOR, MSG_COMMAND, KEY_INS, KEY_INS), 1);
    EXPECT_EQ(win_focused(), WIN_FIELD);
    // The editor is on top of the focus stack, which is how Esc in the field finds its way back to
    // it.
    EXPECT_EQ(focus_stack[0], WIN_EDITOR);
    // Asked for no width, the field reaches the right frame.
    EXPECT_EQ(win_table[WIN_FIELD].col + win_table[WIN_FIELD].width, VIDEO_COLS - 1);
    // The Backspace removes the 'c' and the 'd' takes its place, giving "abd". The line was empty
    // at the start, so no '-' is left behind.
    press({ch('a'), ch('b'), ch('c'), ch('\b'), ch('d'), cmd(KEY_ESC)});
    EXPECT_EQ(win_focused(), WIN_EDITOR);
    EXPECT_EQ(current_text(WIN_EDITOR), "abd");
    // The empty text fresh lines point to stays empty.
    EXPECT_EQ(current_text(WIN_HELP), "");
}

}  // namespace
