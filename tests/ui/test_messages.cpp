// The message queue, the keyboard poll, key classification and translation,
// dispatch, the list navigation procedure, focus cycling and the main loop.
#include <string>
#include <vector>

#include "pc/hw/keyboard.h"
#include "screen.h"

namespace {

// One call of recorder, kept with its arguments. The defaulted comparison lets a test compare a
// whole list of deliveries at once, so a missing, extra or reordered message fails it as well as a
// wrong field.
struct Delivery {
    int window;
    uint16_t number;
    uint16_t p1;
    MsgParam p2;
    bool operator==(const Delivery&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Delivery& d) {
    return out << "{w" << d.window << " msg " << d.number << " p1 0x" << std::hex << d.p1 << " p2 0x" << d.p2
               << std::dec << "}";
}

// Calls of recorder in the order they arrived. It is a global because a window procedure is a
// plain function that gets no context from the test; Dispatch::SetUp empties it before each test.
std::vector<Delivery> deliveries;

// A window procedure that notes what reaches it and passes everything on,
// as the program's list windows do.
int16_t recorder(int w, uint16_t number, uint16_t p1, MsgParam p2) {
    deliveries.push_back({w, number, p1, p2});
    return win_default_proc(w, number, p1, p2);
}

// WIN_HELP gets recorder too but is not opened, so the tests see what reaches it while Shift Tab
// passes over it. Nothing clears the list after the windows are opened and focused; a test that
// expects no delivery also relies on those calls sending recorder nothing.
class Dispatch : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        deliveries.clear();
        for (int w : {WIN_BODY, WIN_SOURCE, WIN_DEST, WIN_HELP}) win_set_proc(w, recorder);
        win_open(WIN_DEST);
        win_open(WIN_SOURCE);
        win_open(WIN_BODY);
        win_focus(WIN_BODY);
    }
};

int queued() {
    int count = 0;
    std::vector<Msg> taken;
    Msg record;
    while (msg_get(&record, ~0u)) taken.push_back(record);
    // Posting starts only when the queue has been emptied; inside the loop above it would feed
    // that loop without end. The order is kept, but win_post has no arguments for extra1 and
    // extra2, so these do not survive the count.
    for (const Msg& m : taken) win_post(m.window, m.number, m.p1, m.p2);
    count = static_cast<int>(taken.size());
    return count;
}

// ---- classification ----

struct ClassifyCase {
    const char* name;
    uint16_t key;
    uint16_t want_number;
    // A character message keeps only the key's low byte here, 0x1E61 becoming 0x61; commands and
    // system keys keep the whole key.
    uint16_t want_p1;
    // -1 for a key left as MSG_KEY, 0 for one turned into MSG_SYSKEY, 1 for one turned into
    // MSG_COMMAND.
    int want_result;
};
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.name; }

class Classify : public UiTest, public ::testing::WithParamInterface<ClassifyCase> {};

TEST_P(Classify, LooksOnlyAtTheKey) {
    const ClassifyCase& c = GetParam();
    Msg record{};
    record.number = MSG_KEY;
    record.p1 = c.key;
    record.p2 = c.key;
    EXPECT_EQ(msg_classify(&record), c.want_result);
    EXPECT_EQ(record.number, c.want_number);
    EXPECT_EQ(record.p1, c.want_p1);
    EXPECT_EQ(record.p2, c.key) << "p2 keeps the whole key";
}

// Tab, Backspace and 0x1E01 stay characters though they are control codes, while Enter and Esc,
// control codes too, become a command and a system key. F1 is a system key under Shift, Ctrl and
// Alt as well, but the other function keys here are commands. Key 0, with nothing in its low byte,
// is a command.
INSTANTIATE_TEST_SUITE_P(
    Keys, Classify,
    ::testing::Values(ClassifyCase{"Esc", KEY_ESC, MSG_SYSKEY, KEY_ESC, 0},
                      ClassifyCase{"Enter", KEY_ENTER, MSG_COMMAND, KEY_ENTER, 1},
                      ClassifyCase{"ShiftDel", KEY_SHIFT_DEL, MSG_COMMAND, KEY_SHIFT_DEL, 1},
                      ClassifyCase{"LetterA", 0x1E61, MSG_KEY, 0x61, -1},
                      ClassifyCase{"Tab", KEY_TAB, MSG_KEY, 0x09, -1},
                      ClassifyCase{"Backspace", KEY_BACKSPACE, MSG_KEY, 0x08, -1},
                      ClassifyCase{"CtrlA", 0x1E01, MSG_KEY, 0x01, -1},
                      ClassifyCase{"ShiftTab", KEY_SHIFT_TAB, MSG_SYSKEY, KEY_SHIFT_TAB, 0},
                      ClassifyCase{"F1", KEY_F1, MSG_SYSKEY, KEY_F1, 0},
                      ClassifyCase{"ShiftF1", KEY_SHIFT_F1, MSG_SYSKEY, KEY_SHIFT_F1, 0},
                      ClassifyCase{"CtrlF1", KEY_CTRL_F1, MSG_SYSKEY, KEY_CTRL_F1, 0},
                      ClassifyCase{"AltF1", KEY_ALT_F1, MSG_SYSKEY, KEY_ALT_F1, 0},
                      ClassifyCase{"F2", KEY_F2, MSG_COMMAND, KEY_F2, 1},
                      ClassifyCase{"ShiftF2", 0x5500, MSG_COMMAND, 0x5500, 1},
                      ClassifyCase{"AltF10", KEY_ALT_F10, MSG_COMMAND, KEY_ALT_F10, 1},
                      ClassifyCase{"Up", KEY_UP, MSG_COMMAND, KEY_UP, 1},
                      ClassifyCase{"Del", KEY_DEL, MSG_COMMAND, KEY_DEL, 1},
                      ClassifyCase{"Zero", 0x0000, MSG_COMMAND, 0x0000, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what reaches the windows for each key ----

struct KeyCase {
    const char* name;
    int focus;
    uint16_t key;
    uint8_t flags;
    std::vector<Delivery> want;
    int want_focus;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// Builds the p2 a key should arrive with: the key in the low 16 bits, the keyboard flags above
// them. Key 0x1E61 with flags 2 gives 0x21E61.
MsgParam p2_of(uint16_t key, uint8_t flags = 0) { return key | (static_cast<MsgParam>(flags) << 16); }

class Keys : public Dispatch, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(Keys, ReachTheWindowsInOrder) {
    const KeyCase& c = GetParam();
    win_focus(c.focus);
    keyboard_push(c.key, c.flags);
    main_loop_pass();
    EXPECT_EQ(deliveries, c.want);
    EXPECT_EQ(win_focused(), c.want_focus);
    EXPECT_EQ(queued(), 0) << "the pass takes every message";
}

const uint16_t A = 0x1E61;

// Letters and Tab arrive twice, as MSG_KEY and then MSG_CHAR. Esc and Shift Tab arrive as a
// command and then as a system key, and for Shift Tab both go to the window that had the focus
// before. F1 and its shifted forms go to WIN_HELP first and to the focused window second, so
// WIN_HELP gets the message twice when it has the focus itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, Keys,
    ::testing::Values(
        KeyCase{"LetterAKeyThenChar", WIN_BODY, A, 0,
                {{WIN_BODY, MSG_KEY, 0x61, p2_of(A)}, {WIN_BODY, MSG_CHAR, 0x61, p2_of(A)}}, WIN_BODY},
        KeyCase{"TabIsACharacter", WIN_BODY, KEY_TAB, 0,
                {{WIN_BODY, MSG_KEY, 0x09, p2_of(KEY_TAB)}, {WIN_BODY, MSG_CHAR, 0x09, p2_of(KEY_TAB)}}, WIN_BODY},
        KeyCase{"EscTwice", WIN_BODY, KEY_ESC, 0,
                {{WIN_BODY, MSG_COMMAND, KEY_ESC, p2_of(KEY_ESC)}, {WIN_BODY, MSG_SYSKEY, KEY_ESC, p2_of(KEY_ESC)}},
                WIN_BODY},
        KeyCase{"EnterOnce", WIN_SOURCE, KEY_ENTER, 0, {{WIN_SOURCE, MSG_COMMAND, KEY_ENTER, p2_of(KEY_ENTER)}},
                WIN_SOURCE},
        KeyCase{"ShiftDelIsACommand", WIN_BODY, KEY_SHIFT_DEL, 1,
                {{WIN_BODY, MSG_COMMAND, KEY_SHIFT_DEL, p2_of(KEY_SHIFT_DEL, 1)}}, WIN_BODY},
        KeyCase{"F2Once", WIN_BODY, KEY_F2, 0, {{WIN_BODY, MSG_COMMAND, KEY_F2, p2_of(KEY_F2)}}, WIN_BODY},
        KeyCase{"F1ToHelpThenToTheFocused", WIN_BODY, KEY_F1, 0,
                {{WIN_HELP, MSG_SYSKEY, KEY_F1, p2_of(KEY_F1)}, {WIN_BODY, MSG_SYSKEY, KEY_F1, p2_of(KEY_F1)}}, WIN_BODY},
        KeyCase{"F1InHelpReachesHelpTwice", WIN_HELP, KEY_F1, 0,
                {{WIN_HELP, MSG_SYSKEY, KEY_F1, p2_of(KEY_F1)}, {WIN_HELP, MSG_SYSKEY, KEY_F1, p2_of(KEY_F1)}}, WIN_HELP},
        KeyCase{"ShiftF1", WIN_DEST, KEY_SHIFT_F1, 2,
                {{WIN_HELP, MSG_SYSKEY, KEY_SHIFT_F1, p2_of(KEY_SHIFT_F1, 2)},
                 {WIN_DEST, MSG_SYSKEY, KEY_SHIFT_F1, p2_of(KEY_SHIFT_F1, 2)}},
                WIN_DEST},
        KeyCase{"CtrlF1", WIN_BODY, KEY_CTRL_F1, 4,
                {{WIN_HELP, MSG_SYSKEY, KEY_CTRL_F1, p2_of(KEY_CTRL_F1, 4)},
                 {WIN_BODY, MSG_SYSKEY, KEY_CTRL_F1, p2_of(KEY_CTRL_F1, 4)}},
                WIN_BODY},
        KeyCase{"AltF1", WIN_BODY, KEY_ALT_F1, 8,
                {{WIN_HELP, MSG_SYSKEY, KEY_ALT_F1, p2_of(KEY_ALT_F1, 8)},
                 {WIN_BODY, MSG_SYSKEY, KEY_ALT_F1, p2_of(KEY_ALT_F1, 8)}},
                WIN_BODY},
        KeyCase{"ShiftTabCommandThenSyskeyToTheOldWindow", WIN_BODY, KEY_SHIFT_TAB, 2,
                {{WIN_BODY, MSG_COMMAND, KEY_SHIFT_TAB, p2_of(KEY_SHIFT_TAB, 2)},
                 {WIN_BODY, MSG_SYSKEY, KEY_SHIFT_TAB, p2_of(KEY_SHIFT_TAB, 2)}},
                WIN_SOURCE},
        KeyCase{"ShiftUpCarriesTheFlags", WIN_BODY, KEY_UP, 2, {{WIN_BODY, MSG_COMMAND, KEY_UP, p2_of(KEY_UP, 2)}},
                WIN_BODY}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatch, NoKeyNoDelivery) {
    for (int i = 0; i < 5; ++i) main_loop_pass();
    EXPECT_TRUE(deliveries.empty());
}

TEST_F(Dispatch, ShiftTabCyclesThroughTheOpenWindowsInNumberOrder) {
    std::vector<int> focus;
    for (int i = 0; i < 4; ++i) {
        keyboard_push(KEY_SHIFT_TAB, 2);
        main_loop_pass();
        focus.push_back(win_focused());
    }
    EXPECT_EQ(focus, (std::vector<int>{WIN_SOURCE, WIN_DEST, WIN_BODY, WIN_SOURCE}));
}

TEST_F(Dispatch, ShiftTabRedrawsBothTitlesInTheirNewColours) {
    win_set_title(WIN_BODY, "Email body");
    win_set_title(WIN_SOURCE, "Source");
    keyboard_push(KEY_SHIFT_TAB, 2);
    main_loop_pass();
    // Both cells hold the first letter of a title: WIN_SOURCE has its top line on row 0, WIN_BODY
    // on row 2. The old window must be redrawn as well as the new one, or it would keep the focus
    // colour.
    EXPECT_EQ(video_cell(0, 2), cell('S', ATTR_TITLE_FOCUS));
    EXPECT_EQ(video_cell(2, 2), cell('E', ATTR_NORMAL));
}

TEST_F(Dispatch, KeysQueuedFromEarlierPassesKeepTheirOrder) {
    for (uint16_t key : {uint16_t(0x1E61), uint16_t(0x3062), KEY_F2}) keyboard_push(key, 0);
    for (int i = 0; i < 3; ++i) main_loop_pass();
    std::vector<uint16_t> p1s;
    for (const Delivery& d : deliveries) p1s.push_back(d.p1);
    // Each letter gives two deliveries and F2 one, five in all, and the two of a letter stay
    // together ahead of the next key.
    EXPECT_EQ(p1s, (std::vector<uint16_t>{0x61, 0x61, 0x62, 0x62, KEY_F2}));
}

// Shift Tab moves the focus for recorder, which passes messages on to win_default_proc; wnoop_proc
// does not, so here the focus stays.
TEST_F(Dispatch, AWindowWithoutItsOwnProcedurePrintsWnoopAndKeepsTheFocus) {
    win_set_proc(WIN_SOURCE, wnoop_proc);
    win_focus(WIN_SOURCE);
    // The procedure prints at the BIOS cursor, so placing it on row 12 fixes where the two
    // messages appear.
    bios_set_cursor(12, 0);
    keyboard_push(KEY_SHIFT_TAB, 2);
    main_loop_pass();
    EXPECT_EQ(win_focused(), WIN_SOURCE);
    EXPECT_EQ(screen_text(12, 0, 13), "Message Wnoop");
    EXPECT_EQ(screen_text(13, 0, 13), "Message Wnoop") << "once for the command, once for the system key";
}

// ---- dispatch results ----

int16_t returns_five(int, uint16_t, uint16_t, MsgParam) { return 5; }
int16_t returns_zero(int, uint16_t, uint16_t, MsgParam) { return 0; }
int16_t returns_minus(int, uint16_t, uint16_t, MsgParam) { return -1; }
int16_t returns_minus_three(int, uint16_t, uint16_t, MsgParam) { return -3; }
int16_t returns_seven(int, uint16_t, uint16_t, MsgParam) { return 7; }

// The window's own procedure is asked first. A result of 5 stands; 0, -1 or no procedure at all
// leads to the fallback, whose 7, 1 or 0 is then the answer. A fallback's -3 comes out as 0.
TEST_F(UiTest, DispatchFallsBackToTheDefaultProcedure) {
    struct Case {
        WinProc proc, fallback;
        int want;
    } cases[] = {{returns_five, returns_seven, 5}, {returns_zero, returns_seven, 7}, {returns_minus, default_proc, 1},
                 {returns_minus, returns_zero, 0}, {returns_zero, returns_minus_three, 0}, {nullptr, returns_seven, 7}};
    for (const Case& c : cases) {
        win_set_proc(20, c.proc);
        win_table[20].default_proc = c.fallback;
        Msg record{};
        record.window = 20;
        record.number = MSG_COMMAND;
        EXPECT_EQ(msg_dispatch(&record), c.want);
    }
}

// 32 + WIN_BODY is reduced to WIN_BODY before the procedure sees it. The fallback that returns 7
// is there to be noticed: the result 0 shows that win_send, unlike msg_dispatch, did not go on to
// it.
TEST_F(Dispatch, SendCallsOnlyTheOwnProcedureModulo32) {
    win_table[WIN_BODY].default_proc = returns_seven;
    EXPECT_EQ(win_send(32 + WIN_BODY, MSG_USER0, 3, 4), 0);
    EXPECT_EQ(deliveries, (std::vector<Delivery>{{WIN_BODY, MSG_USER0, 3, 4}}));
}

// ---- the list navigation procedure ----

struct NavCase {
    const char* name;
    uint16_t number;
    uint16_t key;
    uint8_t flags;
    int start_first, start_row;
    int want_result, want_first, want_row;
};
void PrintTo(const NavCase& c, std::ostream* os) { *os << c.name; }

class Navigate : public UiTest, public ::testing::WithParamInterface<NavCase> {};

TEST_P(Navigate, MovesTheCursorOrTheList) {
    const NavCase& c = GetParam();
    // Static because the items point at these strings without copying them, and the list is still
    // there when the test body has returned and TearDown runs.
    static std::vector<std::string> lines;
    lines.clear();
    for (int i = 0; i < 30; ++i) lines.push_back("item " + std::to_string(i));
    // A second loop, because growing the vector moves its strings, which would leave items added
    // earlier with stale pointers.
    for (const std::string& line : lines) win_add_line(20, line.c_str(), -1);
    win_set_frame(20, 5, 5, 5, 20, WF_ALL);
    win_scroll_down(20, c.start_first);
    win_set_cursor(20, c.start_row, 0);
    // Wiped after the set-up so that whatever is on the screen later was drawn by the call under
    // test.
    video_clear();
    EXPECT_EQ(win_default_proc(20, c.number, c.key, p2_of(c.key, c.flags)), c.want_result);
    int first = 0;
    for (ListItem* item = win_table[20].first_visible; item->prev; item = item->prev) ++first;
    EXPECT_EQ(first, c.want_first);
    EXPECT_EQ(win_table[20].cursor_row, c.want_row);
    if (c.want_result == 1) {
        std::string want = "item " + std::to_string(c.want_first + c.want_row);
        EXPECT_EQ(screen_text(5 + c.want_row, 5, static_cast<int>(want.size())), want) << "redrawn";
        EXPECT_EQ(video_cell(5 + c.want_row, 5) >> 8, ATTR_HIGHLIGHT);
    } else {
        EXPECT_EQ(changed_cells(), Cells{}) << "nothing drawn";
    }
}

// Plain arrows move the cursor and stop at the window's edge; with either Shift flag, 1 or 2, they
// move the list, but not with Ctrl, 4. In this window of five rows a page up goes back 5 items and
// a page down goes on 6. A move that is stopped still counts as handled and redraws, while a key
// or message the procedure does not take returns 0 and draws nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, Navigate,
    ::testing::Values(NavCase{"Up", MSG_COMMAND, KEY_UP, 0, 10, 2, 1, 10, 1},
                      NavCase{"UpStopsAtTheTopRow", MSG_COMMAND, KEY_UP, 0, 10, 0, 1, 10, 0},
                      NavCase{"Down", MSG_COMMAND, KEY_DOWN, 0, 10, 2, 1, 10, 3},
                      NavCase{"DownStopsAtTheBottomRow", MSG_COMMAND, KEY_DOWN, 0, 10, 4, 1, 10, 4},
                      NavCase{"ShiftUpScrolls", MSG_COMMAND, KEY_UP, 2, 10, 2, 1, 9, 2},
                      NavCase{"RightShiftDownScrolls", MSG_COMMAND, KEY_DOWN, 1, 10, 2, 1, 11, 2},
                      NavCase{"CtrlUpIsPlainUp", MSG_COMMAND, KEY_UP, 4, 10, 2, 1, 10, 1},
                      NavCase{"ShiftUpAtTheFirstLineOnlyRedraws", MSG_COMMAND, KEY_UP, 2, 0, 0, 1, 0, 0},
                      NavCase{"PageUp", MSG_COMMAND, KEY_PGUP, 0, 10, 2, 1, 5, 2},
                      NavCase{"PageDown", MSG_COMMAND, KEY_PGDN, 0, 10, 2, 1, 16, 2},
                      NavCase{"EscNotHandled", MSG_COMMAND, KEY_ESC, 0, 10, 2, 0, 10, 2},
                      NavCase{"OtherKeyNotHandled", MSG_COMMAND, KEY_F2, 0, 10, 2, 0, 10, 2},
                      NavCase{"OtherMessageNotHandled", MSG_SYSKEY, KEY_UP, 0, 10, 2, 0, 10, 2},
                      NavCase{"KeyMessageNotHandled", MSG_KEY, KEY_DOWN, 0, 10, 2, 0, 10, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- focus cycling ----

struct NextCase {
    const char* name;
    std::vector<int> open;
    int focus;
    int want;
};
void PrintTo(const NextCase& c, std::ostream* os) { *os << c.name; }

class Next : public UiTest, public ::testing::WithParamInterface<NextCase> {};

TEST_P(Next, GoesToTheNextOpenWindowByNumber) {
    const NextCase& c = GetParam();
    for (int w : c.open) win_open(w);
    if (c.focus >= 0) win_focus(c.focus);
    EXPECT_EQ(win_next(), c.want);
    // With nothing open win_next gives -1 and must leave the focus as it was.
    EXPECT_EQ(win_focused(), c.want < 0 ? c.focus : c.want);
}

// Windows 3, 2 and 1 are opened in falling order to show that the numbers decide, not the order of
// opening. The focused window need not be open: from the closed WIN_ZMODEM the search still finds
// window 1. With no focus the lowest open number, 5, is taken.
INSTANTIATE_TEST_SUITE_P(Cases, Next,
                         ::testing::Values(NextCase{"BodyToSource", {3, 2, 1}, WIN_BODY, WIN_SOURCE},
                                           NextCase{"SourceToDest", {3, 2, 1}, WIN_SOURCE, WIN_DEST},
                                           NextCase{"DestWrapsToBody", {3, 2, 1}, WIN_DEST, WIN_BODY},
                                           NextCase{"HelpToBody", {3, 2, 1, 12}, WIN_HELP, WIN_BODY},
                                           NextCase{"DestToHelp", {3, 2, 1, 12}, WIN_DEST, WIN_HELP},
                                           NextCase{"ClosedFocusedWindow", {3, 2, 1}, WIN_ZMODEM, WIN_BODY},
                                           NextCase{"OnlyItself", {WIN_STATUS}, WIN_STATUS, WIN_STATUS},
                                           NextCase{"NothingOpen", {}, WIN_BODY, -1},
                                           NextCase{"NoFocus", {5, 9}, -1, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the queue ----

TEST_F(UiTest, TakeFindsTheFirstMessageInsideTheMask) {
    struct Post {
        int window;
        uint16_t number;
    } posts[] = {{1, 10}, {2, 11}, {3, 12}, {0, 13}, {2, 14}};
    for (const Post& p : posts) ASSERT_EQ(win_post(p.window, p.number, 0, 0), 1);
    struct Take {
        // A message fits when its window number has no bit outside the mask. Mask 2 therefore
        // takes those for windows 2 and 0 (11, 13, 14) but not the ones for 1 and 3; mask 3 later
        // takes 12, for window 3.
        unsigned mask;
        int want_number;   // -1: none
    } takes[] = {{2, 11}, {2, 13}, {2, 14}, {2, -1}, {4, -1}, {~0u, 10}, {3, 12}, {~0u, -1}};
    for (const Take& t : takes) {
        Msg* m = msg_take(t.mask);
        if (t.want_number < 0) {
            EXPECT_EQ(m, nullptr) << "mask " << t.mask;
        } else {
            ASSERT_NE(m, nullptr) << "mask " << t.mask;
            EXPECT_EQ(m->number, t.want_number);
            // msg_take unlinks the record and leaves it to the caller, who has to release it.
            msg_release(m);
        }
    }
}

TEST_F(UiTest, TakingTheLastMessageMendsTheTail) {
    win_post(1, 100, 0, 0);
    win_post(2, 101, 0, 0);
    // Takes 101, the last in the queue. The tail must fall back to 100, or 102 would be hung on
    // the released record and not be reached from the head.
    msg_release(msg_take(2));
    win_post(3, 102, 0, 0);
    Msg record;
    std::vector<int> numbers;
    while (msg_get(&record, ~0u)) numbers.push_back(record.number);
    EXPECT_EQ(numbers, (std::vector<int>{100, 102}));
}

TEST_F(UiTest, GetCopiesEveryFieldAndRecyclesTheRecord) {
    // The caller holds a record from msg_alloc until msg_append hands it to the queue; msg_get
    // then copies it out and releases it.
    Msg* m = msg_alloc();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->next, nullptr);
    EXPECT_EQ(m->number, 0);
    m->window = 7;
    m->number = MSG_USER2;
    m->p1 = 0x1234;
    m->p2 = 0x56789ABCu;
    m->extra1 = 11;
    m->extra2 = 22;
    msg_append(m);
    Msg record{};
    EXPECT_EQ(msg_get(&record, ~0u), 1);
    EXPECT_EQ(record.window, 7);
    EXPECT_EQ(record.number, MSG_USER2);
    EXPECT_EQ(record.p1, 0x1234);
    EXPECT_EQ(record.p2, 0x56789ABCu);
    EXPECT_EQ(record.extra1, 11u);
    EXPECT_EQ(record.extra2, 22u);
    EXPECT_EQ(msg_alloc(), m) << "the released record comes back first";
}

TEST_F(Dispatch, YieldEndsThePassAndTheRestWaitsForTheNext) {
    win_post(WIN_BODY, MSG_YIELD, 0, 0);
    win_post(WIN_BODY, MSG_COMMAND, KEY_F2, 0);
    main_loop_pass();
    EXPECT_TRUE(deliveries.empty());
    main_loop_pass();
    EXPECT_EQ(deliveries, (std::vector<Delivery>{{WIN_BODY, MSG_COMMAND, KEY_F2, 0}}));
}

TEST_F(Dispatch, QueuedMessagesGoToTheWindowFocusedWhenTaken) {
    win_post(WIN_DEST, MSG_COMMAND, KEY_F2, 0);
    // Changing the focus after posting shows that the window stored in a queued message does not
    // decide where main_loop_pass delivers it.
    win_focus(WIN_SOURCE);
    main_loop_pass();
    EXPECT_EQ(deliveries, (std::vector<Delivery>{{WIN_SOURCE, MSG_COMMAND, KEY_F2, 0}}));
}

TEST_F(Dispatch, PollMakesAKeyMessageForTheFocusedWindow) {
    EXPECT_EQ(msg_poll_keyboard(), nullptr);
    keyboard_push(KEY_PGDN, 1);
    Msg* m = msg_poll_keyboard();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->number, MSG_KEY);
    EXPECT_EQ(m->window, WIN_BODY);
    EXPECT_EQ(m->p1, KEY_PGDN);
    EXPECT_EQ(m->p2, p2_of(KEY_PGDN, 1));
    EXPECT_EQ(msg_poll_keyboard(), nullptr) << "one key per poll";
    // The message that was returned also stands in the queue, so the caller must not release it.
    EXPECT_EQ(queued(), 1);
}

// ---- the heap running dry ----

TEST_F(Dispatch, WithoutRecordsTheKeyWaitsAndPostReportsZero) {
    ui_heap_fail_after(0);
    EXPECT_EQ(win_post(WIN_BODY, MSG_USER0, 0, 0), 0);
    keyboard_push(KEY_F2, 0);
    main_loop_pass();
    EXPECT_TRUE(deliveries.empty());
    // The key has to stay in the BIOS buffer until there is a record for it; taken out first, it
    // would be gone when the allocation fails.
    EXPECT_TRUE(bios_key_waiting()) << "the key is not lost";
    ui_heap_fail_after(-1);
    main_loop_pass();
    EXPECT_EQ(deliveries, (std::vector<Delivery>{{WIN_BODY, MSG_COMMAND, KEY_F2, p2_of(KEY_F2)}}));
}

TEST_F(Dispatch, WithoutARecordForTheCharacterTheKeyMessageStillGoesOn) {
    Msg record{};
    record.number = MSG_KEY;
    record.p1 = A;
    record.p2 = A;
    ui_heap_fail_after(0);
    EXPECT_EQ(msg_translate(&record), 0);
    EXPECT_EQ(queued(), 0) << "no character message without a record";
    // The record's window was left at 0, yet the message arrives at WIN_BODY, which has the focus.
    EXPECT_EQ(msg_dispatch(&record), 1);
    EXPECT_EQ(deliveries, (std::vector<Delivery>{{WIN_BODY, MSG_KEY, 0x61, p2_of(A)}}));
    ui_heap_fail_after(-1);
}

}  // namespace
