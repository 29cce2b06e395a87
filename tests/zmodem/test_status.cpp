// Status lines land in the WIN_ZMODEM window and keep the newest in view.
#include <gtest/gtest.h>

#include <string>

#include "fake_port.h"
#include "support/case_names.h"
#include "ui/window.h"

namespace {

// Each test starts from a reset UI and a WIN_ZMODEM frame five rows high; Status and Trace calls
// on z append list items there, which the tests read back through win_table.
class StatusLines : public ::testing::Test {
protected:
    void SetUp() override {
        ui_init();
        win_set_frame(WIN_ZMODEM, 12, 0, 5, 78, WF_ALL);
    }
    FakePort port;
    // Declared after port, whose address it takes; both are built before SetUp runs.
    Zmodem z{&port};
    // Walks the prev links up from the top visible item, so it also reaches lines scrolled out of
    // view; null if the list is empty.
    ListItem* first_item() {
        ListItem* i = win_table[WIN_ZMODEM].first_visible;
        while (i && i->prev) i = i->prev;
        return i;
    }
};

struct CountCase {
    int lines;
    // Number of the line at the top of the window: 0 up to five lines, then lines - 5, so 7 lines
    // show 2 to 6.
    int first_shown;
};
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.lines << " lines"; }

class StatusScroll : public StatusLines, public ::testing::WithParamInterface<CountCase> {};

TEST_P(StatusScroll, NewestLineStaysInView) {
    for (int i = 0; i < GetParam().lines; ++i) z.Status("line %d", i);
    ListItem* shown = win_table[WIN_ZMODEM].first_visible;
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(std::string(shown->text), "line " + std::to_string(GetParam().first_shown));
    // The first visible line and those below it fill at most the window's rows.
    EXPECT_LE(win_count_below(WIN_ZMODEM) + 1, 5);
    // Older lines stay in the list above the visible part.
    EXPECT_STREQ(first_item()->text, "line 0");
    // Counting from the oldest item shows that scrolling discards nothing: all 40 lines remain.
    int n = 0;
    for (ListItem* i = first_item(); i; i = i->next) ++n;
    EXPECT_EQ(n, GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Counts, StatusScroll,
                         ::testing::Values(CountCase{1, 0}, CountCase{5, 0}, CountCase{6, 1}, CountCase{7, 2},
                                           CountCase{40, 35}),
                         [](const auto& i) { return "Lines" + std::to_string(i.param.lines); });

TEST_F(StatusLines, LongTextIsCutAt81) {
    std::string long_text(100, 'w');
    // The return value is the length kept, not the 100 characters passed in.
    EXPECT_EQ(z.Status("%s", long_text.c_str()), 81);
    EXPECT_EQ(std::string(win_table[WIN_ZMODEM].first_visible->text), std::string(81, 'w'));
    EXPECT_EQ(z.Trace("AckZFIN"), 7);
    // Two lines fit in five rows, so the cut line stays on top.
    EXPECT_STREQ(win_table[WIN_ZMODEM].first_visible->next->text, "AckZFIN");
}

TEST_F(StatusLines, ConstructionValues) {
    EXPECT_EQ(z.port, &port);
    EXPECT_EQ(z.file, nullptr);
    EXPECT_EQ(z.file_length, -1);
    EXPECT_STREQ(z.local_name, "");
    EXPECT_EQ(z.rx_buffer_length, 0x4000);
    EXPECT_EQ(z.invite_type, ZRINIT);
    EXPECT_EQ(z.crc32_tx, 0);
}

}  // namespace
