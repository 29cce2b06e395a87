// Appending lines: every new line goes at the end of its own window's list,
// whatever was done to the lists in between (exchanges of whole lists between
// windows, clearing, deleting the last line, scrolling, reused items).
#include <string>
#include <vector>

#include "screen.h"

namespace {

using Lines = std::vector<std::string>;

struct AppendCase {
    const char* what;
    void (*between)();          // what happens after a, b went to WIN_BODY and x to WIN_HELP
    Lines body, help;           // both lists after "c" is added to WIN_BODY
};
void PrintTo(const AppendCase& c, std::ostream* os) { *os << c.what; }

void nothing() {}
void exchange() {
    ListItem* body = win_table[WIN_BODY].first_visible;
    win_table[WIN_BODY].first_visible = win_table[WIN_HELP].first_visible;
    win_table[WIN_HELP].first_visible = body;
}
void clear_body() { win_clear(WIN_BODY); }
void delete_last() {
    win_scroll_down(WIN_BODY, 5);
    win_set_cursor(WIN_BODY, 0, 0);
    win_delete_line(WIN_BODY);   // the current line is the last one, "b"
}
void scroll_to_end() { win_last(WIN_BODY); }
void clear_and_refill_help() {
    win_clear(WIN_BODY);
    win_clear(WIN_HELP);
    win_add_line(WIN_HELP, "y", -1);   // reuses a released item
    win_add_line(WIN_BODY, "a2", -1);
}

class Append : public UiTest, public ::testing::WithParamInterface<AppendCase> {};

TEST_P(Append, GoesToTheEndOfItsOwnList) {
    const AppendCase& c = GetParam();
    win_add_line(WIN_BODY, "a", -1);
    win_add_line(WIN_BODY, "b", -1);
    win_add_line(WIN_HELP, "x", -1);
    c.between();
    win_add_line(WIN_BODY, "c", -1);
    EXPECT_EQ(texts_of(WIN_BODY), c.body);
    EXPECT_EQ(texts_of(WIN_HELP), c.help);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Append,
    ::testing::Values(AppendCase{"plain", nothing, {"a", "b", "c"}, {"x"}},
                      AppendCase{"after_exchanging_lists", exchange, {"x", "c"}, {"a", "b"}},
                      AppendCase{"after_clearing", clear_body, {"c"}, {"x"}},
                      AppendCase{"after_deleting_the_last_line", delete_last, {"a", "c"}, {"x"}},
                      AppendCase{"after_scrolling_to_the_end", scroll_to_end, {"a", "b", "c"}, {"x"}},
                      AppendCase{"with_reused_items", clear_and_refill_help, {"a2", "c"}, {"y"}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(UiTest, ALongListKeepsItsOrder) {
    static std::vector<std::string> texts;
    texts.clear();
    for (int i = 0; i < 5000; ++i) texts.push_back(std::to_string(i));
    for (auto& t : texts) win_add_line(WIN_BODY, t.c_str(), -1);
    EXPECT_EQ(texts_of(WIN_BODY), texts);
}

}  // namespace
