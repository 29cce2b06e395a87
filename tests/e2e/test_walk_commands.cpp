// Walks through the command windows: the line-settings menus, the header
// editor, Help, the pop-up box, and the Ctrl-A prefix of ordinary terminals.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "support/case_names.h"
#include "test_walk_fixture.h"

namespace walk {
namespace {

struct MenuCase {
    const char* name;
    int task_row;          // row of "Task select"
    int row;               // row of the sub-menu
    bool by_esc;           // Esc chooses the highlighted row like Enter
    const char* status;    // the status line shown
    const char* words;     // what stty shows of the line afterwards, blank separated
};
void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.name; }

// A Linux pty keeps CS8 and clears PARENB whatever it is told, so of parity and
// word length only PARODD shows there.

const MenuCase MENU_CASES[] = {
    {"Baud76800", 0, 7, false, "Set baud rate to   76800 returns status of: Illegal baud rate", "115200"},
    {"Baud2400", 0, 2, false, "Set baud rate to    2400 returns status of: Success", "2400"},
    {"Baud115200ByEsc", 0, 8, true, "Set baud rate to  115200 returns status of: Success", "115200"},
    {"ParityOdd", 1, 0, false, "Set parity to Odd returns status of: Success", "parodd"},
    {"ParityEven", 1, 1, false, "Set parity to Even returns status of: Success", "-parodd"},
    {"ParityNo", 1, 4, true, "Set parity to No returns status of: Success", "-parenb"},
    {"WordLength7", 2, 1, false, "Set word length to  7 bits returns status of: Success", ""},
    {"WordLength5", 2, 3, false, "Set word length to  5 bits returns status of: Success", ""},
    {"StopBits2", 3, 0, false, "Set stop bits to  2 bits returns status of: Success", "cstopb"},
    {"StopBits1", 3, 1, false, "Set stop bits to  1 bit returns status of: Success", "-cstopb"},
};

class Menus : public Fixture, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(Menus, TheChosenSettingShowsInTheStatusLineAndOnTheLine) {
    const MenuCase& m = GetParam();
    std::string link = dir / "LINK";
    e2e::Options o = options();
    set_env(o, "MAILTERM_COM1", "pty:" + link);
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    t.key(e2e::Key::F5);
    ASSERT_TRUE(focused(t, "Zmodem")) << t.screen();
    t.key(e2e::Key::F10);
    ASSERT_TRUE(t.wait_for_text("Task select")) << t.screen();
    ASSERT_TRUE(t.wait_quiet());
    for (int i = 0; i < m.task_row; ++i) t.key(e2e::Key::Down);
    t.key(e2e::Key::Enter);
    ASSERT_TRUE(t.wait_for_no_text("Task select")) << t.screen();
    ASSERT_TRUE(t.wait_quiet());
    for (int i = 0; i < m.row; ++i) t.key(e2e::Key::Down);
    t.key(m.by_esc ? e2e::Key::Esc : e2e::Key::Enter);
    ASSERT_TRUE(t.wait_for_text(m.status)) << t.screen();
    EXPECT_TRUE(t.wait_for_text("Modem status")) << t.screen();
    // The menu is gone and the Zmodem window has the focus again.
    EXPECT_TRUE(focused(t, "Zmodem")) << t.screen();
    std::string settings = stty(link);
    std::string words = m.words;
    for (size_t at = 0; at < words.size();) {
        size_t end = words.find(' ', at);
        if (end == std::string::npos) end = words.size();
        std::string word = words.substr(at, end - at);
        if (word[0] >= '0' && word[0] <= '9') word = "speed " + word + " baud";
        EXPECT_NE(settings.find(word), std::string::npos) << word << " in\n" << settings;
        if (word.rfind("speed", 0) != 0) {
            EXPECT_TRUE(has_word(settings, word)) << word << " in\n" << settings;
        }
        at = end + 1;
    }
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

INSTANTIATE_TEST_SUITE_P(Each, Menus, ::testing::ValuesIn(MENU_CASES),
                         [](const auto& i) { return std::string(i.param.name); });

// The date stamp of F7, on the clock given to the program.
struct StampCase {
    const char* clock;
    const char* stamp;
};
void PrintTo(const StampCase& c, std::ostream* os) { *os << c.clock; }

const StampCase STAMP_CASES[] = {
    {"2026-12-21 09:05:03", "Date: Mon Dec 21 2026 9:5:3"},
    {"2000-02-29 23:59:58", "Date: Tue Feb 29 2000 23:59:58"},
    {"1999-01-01 00:00:00", "Date: Fri Jan 1 1999 0:0:0"},
    {"2027-07-04 12:30:45", "Date: Sun Jul 4 2027 12:30:45"},
};

// The header editor's walks end alike: from the field, Esc back to Edit
// Header, Esc to the Email body, F3 to the Mail Header that holds the edit.
class EditorWalk : public Fixture {
protected:
    static bool to_mail_header(e2e::Terminal& t) {
        t.key(e2e::Key::Esc);
        if (!focused(t, "Edit Header")) return false;
        t.key(e2e::Key::Esc);
        if (!focused(t, "Email body")) return false;
        t.key(e2e::Key::F3);
        return focused(t, "Mail Header");
    }
};

class HeaderEditor : public EditorWalk, public ::testing::WithParamInterface<StampCase> {};

TEST_P(HeaderEditor, F7StampsTheDateTypingOverwritesDelClosesTheGapAndEscReturnsTheLines) {
    e2e::Options o = options();
    set_env(o, "MAILTERM_TEST_CLOCK", GetParam().clock);
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    t.key(e2e::Key::F7);
    ASSERT_TRUE(focused(t, "Edit Header")) << t.screen();
    ASSERT_TRUE(t.wait_for_row_text(5, GetParam().stamp)) << t.screen();
    ASSERT_TRUE(t.wait_quiet());
    // The longer date line took no room from its neighbours.
    EXPECT_EQ(inner(t, 3), "From: mailterm <help@mailterm.local>");
    EXPECT_EQ(inner(t, 4), "To: New user <you@here>");
    EXPECT_EQ(inner(t, 6), "Subject: How to use mailterm");
    EXPECT_EQ(inner(t, 7), "Message-ID: <howto0@mailterm.local>");
    // Down to the Subject line, then type over its value and close a gap.
    for (int i = 0; i < 3; ++i) t.key(e2e::Key::Down);
    t.type("Hello");
    ASSERT_TRUE(t.wait_for_text("Subject: Helloo use mailterm")) << t.screen();
    t.key(e2e::Key::Del);
    ASSERT_TRUE(t.wait_for_text("Subject: Hello use mailterm-")) << t.screen();
    ASSERT_TRUE(to_mail_header(t)) << t.screen();
    EXPECT_TRUE(t.wait_for_row_text(5, GetParam().stamp)) << t.screen();
    ASSERT_TRUE(t.wait_quiet());
    EXPECT_EQ(inner(t, 6), "Subject: Hello use mailterm-") << t.screen();
    EXPECT_EQ(inner(t, 7), "Message-ID: <howto0@mailterm.local>");
    // Edited lines stay in memory; the document on disk is the one shipped.
    EXPECT_EQ(read_file(drive + "/KORVANE/HOWTO/HOWTO0.QLH"),
              read_file(e2e::source_path("share/drive-c/KORVANE/HOWTO/HOWTO0.QLH")));
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

// The field's keys as a user types them: Backspace, Home and End, and a
// value typed past its end, whose last cell holds while the rest is refused
// at the field's end, where the cursor then stands.
TEST_F(EditorWalk, FieldEditingWithBackspaceHomeEndAndTypingPastTheEnd) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    t.key(e2e::Key::F7);
    ASSERT_TRUE(focused(t, "Edit Header")) << t.screen();
    ASSERT_TRUE(t.wait_quiet());
    for (int i = 0; i < 3; ++i) t.key(e2e::Key::Down);
    t.type("Hello");
    ASSERT_TRUE(t.wait_for_text("Subject: Helloo use mailterm")) << t.screen();
    t.key(e2e::Key::Backspace);
    ASSERT_TRUE(t.wait_for_text("Subject: Hello use mailterm-")) << t.screen();
    t.key(e2e::Key::End);
    t.type("XYZ");
    ASSERT_TRUE(t.wait_for_text("Subject: Hello use mailtermX")) << t.screen();
    ASSERT_TRUE(t.wait_quiet());
    EXPECT_FALSE(t.contains("mailtermXY")) << t.screen();
    EXPECT_FALSE(t.contains("mailtermY")) << t.screen();
    int r = -1, c = -1;
    t.cursor(r, c);
    EXPECT_EQ(r, 6);
    EXPECT_EQ(c, 1 + 9 + 19) << "the cursor stands at the field's end, after its last cell";
    t.key(e2e::Key::Home);
    t.type("W");
    EXPECT_TRUE(t.wait_for_text("Subject: Wello use mailtermX")) << t.screen();
    ASSERT_TRUE(to_mail_header(t)) << t.screen();
    EXPECT_TRUE(t.wait_for_text("Subject: Wello use mailtermX")) << t.screen();
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

INSTANTIATE_TEST_SUITE_P(Clocks, HeaderEditor, ::testing::ValuesIn(STAMP_CASES),
                         [](const auto& i) { return "At_" + case_words(i.param.clock); });

// Help from each window: F1 opens it over that window, Esc gives the focus back.
struct HelpCase {
    const char* window;
    std::vector<e2e::Key> open;   // keys from the Email body to that window
    int depth;                    // Escs back to the Email body
};
void PrintTo(const HelpCase& c, std::ostream* os) {
    *os << c.window << " (keys";
    for (e2e::Key k : c.open) *os << ' ' << e2e::key_name(k);
    *os << ')';
}

class Help : public Fixture, public ::testing::WithParamInterface<HelpCase> {};

TEST_P(Help, F1OpensHelpFromTheWindowAndEscGivesTheFocusBack) {
    const HelpCase& h = GetParam();
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    for (e2e::Key k : h.open) {
        t.key(k);
        ASSERT_TRUE(t.wait_quiet());
    }
    ASSERT_TRUE(focused(t, h.window)) << t.screen();
    t.key(e2e::Key::F1);
    ASSERT_TRUE(focused(t, "Help")) << t.screen();
    EXPECT_TRUE(t.wait_for_text("Welcome to mailterm.")) << t.screen();
    // F1 inside Help closes it and opens it again: Help keeps the focus and
    // still knows where to go back to.
    t.key(e2e::Key::F1);
    ASSERT_TRUE(t.wait_quiet());
    EXPECT_TRUE(focused(t, "Help")) << t.screen();
    t.key(e2e::Key::Esc);
    ASSERT_TRUE(focused(t, h.window)) << t.screen();
    EXPECT_TRUE(quit_from(t, h.depth)) << t.screen();
}

const HelpCase HELP_CASES[] = {
    {"Email body", {}, 0},
    {"Mail Header", {e2e::Key::F3}, 1},
    {"Zmodem", {e2e::Key::F5}, 1},
    {"Edit Header", {e2e::Key::F7}, 1},
    {"Files to send", {e2e::Key::F8}, 1},
    {"Files manager", {e2e::Key::F9}, 1},
    {"Files to send", {e2e::Key::F5, e2e::Key::F8}, 2},
};

INSTANTIATE_TEST_SUITE_P(From, Help, ::testing::ValuesIn(HELP_CASES), [](const auto& i) {
    std::string name = case_words(i.param.window);
    for (e2e::Key k : i.param.open) name += std::string("_") + e2e::key_name(k);
    return name;
});

class Popup : public Fixture {};

TEST_F(Popup, AltF10ShowsTheBlockFramedBoxThatOnlyEnterCloses) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    std::string before = t.screen();
    t.key(e2e::Key::F10, e2e::ALT);
    ASSERT_TRUE(t.wait_for_row_text(15, "▀▀▀▀")) << t.screen();
    ASSERT_TRUE(t.wait_quiet());
    // An empty box: block frame above and below, block sides, nothing inside.
    EXPECT_EQ(t.cell_char(9, 25), U'▄');
    EXPECT_EQ(t.cell_char(15, 25), U'▀');
    for (int r = 10; r <= 14; ++r) {
        EXPECT_EQ(t.cell_char(r, 24), U'█') << r;
        EXPECT_EQ(t.cell_char(r, 55), U'█') << r;
        EXPECT_EQ(t.cells(r, 25, 30), std::string(30, ' ')) << r;
    }
    std::string with_box = t.screen();
    // (F1 is not among them: Help opens from every window, this one too.)
    for (e2e::Key k : {e2e::Key::Esc, e2e::Key::F9, e2e::Key::F5, e2e::Key::Down, e2e::Key::Tab}) {
        t.key(k);
        t.wait_quiet(150);
    }
    t.type("q");
    t.wait_quiet(150);
    EXPECT_TRUE(t.screen() == with_box) << "before:\n" << with_box << "now:\n" << t.screen();
    EXPECT_TRUE(t.running());
    t.key(e2e::Key::Enter);
    ASSERT_TRUE(t.wait_until([&] { return t.screen() == before; })) << t.screen();
    EXPECT_TRUE(quit_from(t, 0));
}

// An ordinary terminal (no function keys of its own) reaches F1, F10, Alt-F10
// and Ctrl-F5 through Ctrl-A.
class CtrlA : public Fixture {
protected:
    e2e::Options plain() const {
        e2e::Options o = options();
        o.term = "vt100";
        return o;
    }
};

TEST_F(CtrlA, OneOpensHelp) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, plain()));
    t.send("\x01" "1");
    ASSERT_TRUE(focused(t, "Help")) << t.screen();
    t.send("\x01" "e");
    ASSERT_TRUE(focused(t, "Email body")) << t.screen();
    EXPECT_TRUE(quit_from(t, 0));
}

TEST_F(CtrlA, ZeroOpensTheTaskMenuInTheZmodemWindow) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, plain()));
    t.send("\x01" "5");
    ASSERT_TRUE(focused(t, "Zmodem")) << t.screen();
    t.send("\x01" "0");
    ASSERT_TRUE(t.wait_for_text("Task select")) << t.screen();
    EXPECT_TRUE(t.contains(" Word length"));
    t.send("\r");
    ASSERT_TRUE(t.wait_for_text("Baud Rate Select")) << t.screen();
    t.send("\x01" "j" "\x01" "j" "\r");
    ASSERT_TRUE(t.wait_for_text("Set baud rate to    2400 returns status of: ")) << t.screen();
    EXPECT_TRUE(quit_from(t, 1));
}

TEST_F(CtrlA, AZeroShowsTheBoxAndEnterClosesIt) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, plain()));
    t.send("\x01" "a0");
    ASSERT_TRUE(t.wait_for_row_text(9, "▄▄▄▄")) << t.screen();
    t.send("\x01" "e");
    t.wait_quiet(150);
    EXPECT_TRUE(t.contains("▄▄▄▄"));
    t.send("\r");
    ASSERT_TRUE(t.wait_for_no_text("▄▄▄▄")) << t.screen();
    EXPECT_TRUE(quit_from(t, 0));
}

TEST_F(CtrlA, CFiveReceivesAFile) {
    std::string sent = dir / "note.txt";
    write_file(sent, random_bytes(5000, 7));
    // sz gives the file's time with it; the stored file keeps it.
    const time_t sent_time = 1620284889;
    struct timespec times[2] = {{sent_time, 0}, {sent_time, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, sent.c_str(), times, 0), 0);
    e2e::Options o = plain();
    set_env(o, "MAILTERM_COM1", "exec:sz -b '" + sent + "'");
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    t.send("\x01" "5");
    ASSERT_TRUE(focused(t, "Zmodem")) << t.screen();
    t.send("\x01" "c5");
    ASSERT_TRUE(t.wait_for_text("Starting to receive...")) << t.screen();
    ASSERT_TRUE(t.wait_for_text("Receive complete", 20000)) << t.screen();
    EXPECT_EQ(read_file(mails + "/Received/note.txt"), read_file(sent));
    struct stat st{};
    ASSERT_EQ(stat((mails + "/Received/note.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, sent_time);
    EXPECT_TRUE(quit_from(t, 1));
}

TEST_F(CtrlA, TheIntroductoryDocumentTellsOfThePrefix) {
    std::string intro = read_file(drive + "/KORVANE/HOWTO/HOWTO0.QLH");
    for (const char* text : {"Ctrl-A 1 to 9 and 0 give F1 to F10", "Ctrl-A c 5 is Ctrl-F5",
                             "Ctrl-A a 0 is Alt-F10", "Ctrl-A e is Esc"}) {
        std::string flat = intro;
        for (char& c : flat) {
            if (c == '\r' || c == '\n') c = ' ';
        }
        for (size_t at; (at = flat.find("  ")) != std::string::npos;) flat.erase(at, 1);
        EXPECT_NE(flat.find(text), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace walk
