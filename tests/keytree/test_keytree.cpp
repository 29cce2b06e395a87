// The keyword tree matcher, its value readers and blank skippers, on small trees.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "keytree/keytree.h"

namespace {

// Every handler call is recorded: the leaf's keyword and what the handler read.
struct Call {
    std::string keyword;
    // Recorded as 0 by the handlers that read a word or nothing, so whatever number the state
    // holds then takes no part in the comparison.
    int32_t number;
    std::string word;
    bool operator==(const Call&) const = default;
};
// Shared by the handlers of the whole tree, so a test that parses clears it first; otherwise calls
// from an earlier test would still be in it.
std::vector<Call> calls;
// Written by read_number alone: a parse that reaches no number leaf leaves the values of an
// earlier one here.
uintptr_t seen_context, seen_user;

int16_t read_number(KeyParse* s) {
    keytree_read_number(s);
    seen_context = s->context;
    seen_user = s->user;
    calls.push_back({s->node->keyword, s->number, ""});
    return 0;
}
int16_t read_word(KeyParse* s) {
    keytree_read_word(s);
    calls.push_back({s->node->keyword, 0, s->word});
    return 0;
}
int16_t read_nothing(KeyParse* s) {
    calls.push_back({s->node->keyword, 0, ""});
    return 0;
}

// A tree with a nested path and a chain shared by two ways in:
//   NUM= | WORD= | ONE | TWO | PATH- (A: | B- (C:) ) | LAST
const KeyNode last = {nullptr, nullptr, read_nothing, 0, "LAST"};
// In each node the first link is the next alternative at the same level and the second is the
// chain tried after its keyword. The nodes are defined from the end backwards because each
// initializer takes the address of nodes already declared.
const KeyNode c_leaf = {nullptr, nullptr, read_number, 0, "C:"};
// A node with a chain below it is a step on the way, not a leaf: "PATH-B-C:12" records a call for
// C: only, so this handler is not run.
const KeyNode b_node = {nullptr, &c_leaf, read_nothing, 0, "B-"};
const KeyNode a_leaf = {&b_node, nullptr, read_word, 0, "A:"};
const KeyNode path = {&last, &a_leaf, read_nothing, 0, "PATH-"};
const KeyNode two = {&path, nullptr, read_nothing, 0, "TWO"};
const KeyNode one = {&two, nullptr, read_nothing, 0, "ONE"};
const KeyNode word = {&one, nullptr, read_word, 0, "WORD="};
const KeyNode num = {&word, nullptr, read_number, 0, "NUM="};

struct ParseCase {
    const char* name;
    std::string text;
    int stop;                   // offset returned, -1 for null
    std::vector<Call> calls;
};

std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.name; }

// Offsets count from the start of the text. In word_cut_at_31 the keyword takes 5 characters and
// the word 31, so parsing stops at 36 with 9 x's unread. 4294967301 is 2^32 + 5 and wraps to 5.
// After a leaf, matching goes on from that leaf along its later alternatives: TWO is followed by
// PATH- and LAST, so "TWOLAST" ends whole, while "TWOONE" stops at 3 because ONE comes before TWO.
const ParseCase parse_cases[] = {
    {"number", "NUM=42", -1, {{"NUM=", 42, ""}}},
    {"lower_case_keyword", "num=7", -1, {{"NUM=", 7, ""}}},
    {"blanks_before_keyword", " \t\r\n  NUM=1", -1, {{"NUM=", 1, ""}}},
    {"blanks_before_number", "NUM=   \t 9", -1, {{"NUM=", 9, ""}}},
    {"no_digits_is_zero", "NUM=", -1, {{"NUM=", 0, ""}}},
    {"number_wraps", "NUM=4294967301", -1, {{"NUM=", 5, ""}}},
    {"word_upcased", "word=even", -1, {{"WORD=", 0, "EVEN"}}},
    {"word_stops_at_cr", "WORD=ab\rcd", 7, {{"WORD=", 0, "AB"}}},
    {"word_cut_at_31", "WORD=" + std::string(40, 'x'), 36,
     {{"WORD=", 0, std::string(31, 'X')}}},
    {"unknown_keyword", "FOO", 0, {}},
    {"differs_inside_keyword", "NUMBER=3", 0, {}},
    {"text_after_number_tried_from_the_leaf", "NUM=3WORD=x", -1,
     {{"NUM=", 3, ""}, {"WORD=", 0, "X"}}},
    {"later_alternative_after_leaf", "TWOLAST", -1, {{"TWO", 0, ""}, {"LAST", 0, ""}}},
    {"earlier_alternative_not_tried_after_leaf", "TWOONE", 3, {{"TWO", 0, ""}}},
    {"nested_leaf", "path-a:hello", -1, {{"A:", 0, "HELLO"}}},
    {"deeper_leaf", "PATH-B-C:12", -1, {{"C:", 12, ""}}},
    {"ends_on_interior_keyword", "PATH-", 5, {}},
    {"fails_below_interior_keyword", "PATH-X", 5, {}},
    {"fails_two_levels_down", "PATH-B-Q", 7, {}},
    {"only_blanks", "    ", -1, {}},
    {"empty", "", -1, {}},
};

class KeytreeParse : public ::testing::TestWithParam<ParseCase> {
protected:
    void SetUp() override {
        keytree_init();
        calls.clear();
    }
};

TEST_P(KeytreeParse, StopsWhereMatchingStopsAndRunsTheLeaves) {
    const ParseCase& c = GetParam();
    KeyParse state{};
    const char* rest = keytree_parse(&num, 11, c.text.c_str(), 22, &state);
    // Null means the text was used up, which also holds for empty and all-blank text. It becomes
    // -1 to stay apart from offset 0, where nothing matched.
    int stop = rest ? static_cast<int>(rest - c.text.c_str()) : -1;
    EXPECT_EQ(stop, c.stop);
    // Compares the order of the calls as well as their contents, and an empty list proves that no
    // handler ran.
    EXPECT_EQ(calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeytreeParse, ::testing::ValuesIn(parse_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Keytree, HandlersSeeTheCallersValues) {
    keytree_init();
    calls.clear();
    KeyParse state{};
    EXPECT_EQ(keytree_parse(&num, 0x1234, "NUM=5", 0x5678, &state), nullptr);
    EXPECT_EQ(seen_context, 0x1234u);
    EXPECT_EQ(seen_user, 0x5678u);
    // The state still points at the last leaf run after the parse has returned.
    EXPECT_EQ(state.node, &num);
    EXPECT_EQ(state.number, 5);
}

TEST(Keytree, NullStateUsesTheDefaultState) {
    keytree_init();
    calls.clear();
    EXPECT_EQ(keytree_parse(&num, 0, "NUM=77", 0, nullptr), nullptr);
    EXPECT_EQ(keytree_default_state()->number, 77);
    // The default state outlives a parse, so 77 would remain in it until the next init clears it.
    keytree_init();
    EXPECT_EQ(keytree_default_state()->number, 0);
    EXPECT_EQ(keytree_default_state()->node, nullptr);
}

TEST(Keytree, EachPassStartsWithAnEmptyWordAndNumber) {
    keytree_init();
    calls.clear();
    KeyParse state{};
    // The second leaf reads nothing, so whatever it sees was left by the pass set-up.
    EXPECT_EQ(keytree_parse(&num, 0, "WORD=ab", 0, &state), nullptr);
    // Plants leftovers that the next parse must clear itself, since neither TWO nor LAST has a
    // handler that writes the word or the number.
    std::strcpy(state.word, "STALE");
    state.number = 9;
    // Enters the tree partway along its chain; any node can serve as the root, and the
    // alternatives before it are out of reach.
    EXPECT_EQ(keytree_parse(&two, 0, "TWOLAST", 0, &state), nullptr);
    EXPECT_EQ(state.word[0], '\0');
    EXPECT_EQ(state.number, 0);
    // The state's own handler is back at the no-op even though both leaves ran read_nothing.
    EXPECT_EQ(state.handler, keytree_noop);
}

struct PrefixCase {
    const char* keyword;
    const char* text;
    int16_t expected;
};

TEST(Keytree, PrefixMatchesCaseFoldedAtTheStartOnly) {
    // The result is the keyword's length on a match and 0 otherwise, including when the text ends
    // inside the keyword. 0xE1 is 'a' with the high bit set, so folding that dropped this bit
    // would wrongly match "A".
    const PrefixCase cases[] = {
        {"TO:", "To: x", 3},     {"TO:", "to:", 3},       {"TO:", "TO", 0},
        {"TO:", "Reply-To:", 0}, {"TO:", "", 0},          {"BAUD=", "BAUDRATE=1", 0},
        {"1.0", "1.0", 3},       {"A", "\xE1", 0},        {"   ", "  x", 0},
    };
    for (const PrefixCase& c : cases) {
        KeyNode node{nullptr, nullptr, keytree_noop, 0, c.keyword};
        EXPECT_EQ(keytree_prefix(&node, c.text), c.expected) << c.keyword << " / " << c.text;
    }
}

TEST(Keytree, UpcaseFoldsOnlyAsciiLetters) {
    // Runs through all byte values, so those from 128 up are checked to come back unchanged rather
    // than negative or folded.
    for (int c = 0; c < 256; ++c) {
        int expected = (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
        EXPECT_EQ(key_upcase(static_cast<unsigned char>(c)), expected) << c;
    }
}

struct SkipCase {
    const char* text;
    int n;
    int blanks_stop;      // offset after skip_blanks
    int spaces_stop;      // offset after skip_plain_spaces
};

TEST(Keytree, SkippersStopAtTheirLimitAndAtOtherCharacters) {
    // The limit counts characters skipped: three spaces with a limit of 2 stop at 2, and a limit
    // of 0 does not move. Tab, CR and LF count as blanks but not as plain spaces, so " \t x" gives
    // 3 and 1. The text's end stops both before the limit does.
    const SkipCase cases[] = {
        {"   x", 76, 3, 3},   {"   x", 2, 2, 2},   {"\t\r\n x", 76, 4, 0},
        {" \t x", 76, 3, 1},  {"x  ", 76, 0, 0},   {"", 76, 0, 0},
        {"    ", 76, 4, 4},   {"  ", 0, 0, 0},
    };
    for (const SkipCase& c : cases) {
        EXPECT_EQ(skip_blanks(c.text, c.n) - c.text, c.blanks_stop) << '"' << c.text << "\" " << c.n;
        EXPECT_EQ(skip_plain_spaces(c.text, c.n) - c.text, c.spaces_stop) << '"' << c.text << "\" " << c.n;
    }
}

TEST(Keytree, ReadersSkipAtMost32Blanks) {
    struct Case {
        int blanks;
        int32_t number;
    } cases[] = {{0, 5}, {32, 5}, {33, 0}};
    for (const Case& c : cases) {
        std::string text = std::string(static_cast<size_t>(c.blanks), ' ') + "5";
        KeyParse state{};
        // The reader is called without a tree, so the cursor is all it needs set; it is left just
        // past the last digit read.
        state.cursor = text.c_str();
        keytree_read_number(&state);
        EXPECT_EQ(state.number, c.number) << c.blanks;
        // With 32 blanks the digit at offset 32 is read and the cursor ends at 33. With 33,
        // skipping ends at 32 on a blank, which is no digit, so the number is 0 and the cursor
        // stays there.
        EXPECT_EQ(state.cursor - text.c_str(), c.blanks <= 32 ? c.blanks + 1 : 32) << c.blanks;
    }
}

TEST(Keytree, ParseSkipsAtMost76BlanksBeforeTheKeyword) {
    // One below, at and one above the limit.
    for (int blanks : {75, 76, 77}) {
        keytree_init();
        calls.clear();
        std::string text = std::string(static_cast<size_t>(blanks), ' ') + "NUM=1";
        KeyParse state{};
        const char* rest = keytree_parse(&num, 0, text.c_str(), 0, &state);
        if (blanks <= 76) {
            EXPECT_EQ(rest, nullptr) << blanks;
            EXPECT_EQ(calls.size(), 1u) << blanks;
        } else {
            ASSERT_NE(rest, nullptr) << blanks;
            // The 77th blank, at offset 76, is where the keyword is looked for, so nothing matches
            // and the parse returns that place.
            EXPECT_EQ(rest - text.c_str(), 76) << blanks;
            EXPECT_TRUE(calls.empty()) << blanks;
        }
    }
}

}  // namespace
