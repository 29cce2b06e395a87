// The shell's command windows driven through the keyboard and the main loop:
// opening and returning, Help, the pop-up, Modem commands, the ZMODEM window's
// two-level settings menu on a real port, modem-status events, and the
// collection of the send batch.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "files/files.h"
#include "hdredit/hdredit.h"
#include "mail/mail.h"
#include "pc/dos/dos.h"
#include "pc/host/serial_line_open.h"
#include "pc/hw/keyboard.h"
#include "pc/hw/serial_reg.h"
#include "pc/hw/video.h"
#include "pc/machine.h"
#include "serial/pc8250.h"
#include "shell/commands.h"
#include "shell/shell.h"
#include "support/case_names.h"
#include "support/helpers.h"
#include "support/temp_drive.h"
#include "ui/window.h"

namespace {

// Each cell holds the character in its low byte and the colour attribute in its high byte, so
// comparing two of these snapshots also catches a change of colour with the same text.
std::vector<uint16_t> whole_screen() {
    std::vector<uint16_t> cells;
    for (int r = 0; r < VIDEO_ROWS; ++r)
        for (int c = 0; c < VIDEO_COLS; ++c) cells.push_back(video_cell(r, c));
    return cells;
}

// Base of the fixtures here. The windows, the engine pointer and the port pointer are globals that
// outlive a test, so each test starts from a reset machine with the Email body focused, no engine
// and no port. A derived fixture calls this SetUp first and adds its own parts after it.
class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        machine_reset_for_test();
        ui_init();
        files_init();
        hdredit_init();
        // The engine pointer is put aside and set to null, so a transfer started by a test ends at
        // once with a "no memory for the transfer" line. TearDown puts the pointer back for tests
        // outside this fixture.
        saved_engine = zmodem;
        zmodem = nullptr;
        commands_port = nullptr;
        hdredit_setup();
        win_open(WIN_DEST);
        win_open(WIN_SOURCE);
        win_open(WIN_BODY);
        // The body must hold the focus before any key is pressed: the navigation cases expect
        // WIN_BODY in the stack as the window to return to.
        win_focus(WIN_BODY);
        win_redraw(WIN_SOURCE);
        win_redraw(WIN_DEST);
        win_redraw(WIN_BODY);
    }
    void TearDown() override {
        zmodem = saved_engine;
        commands_port = nullptr;
        ui_init();
    }
    Zmodem* saved_engine = nullptr;
};

// ---- the table the installer fills ----

struct InstallCase {
    int window;
    const char* title;
    WinProc proc;
};
// GoogleTest finds this overload by the argument's type and uses it to describe the parameter in
// its messages, where it would otherwise dump the struct's raw bytes.
void PrintTo(const InstallCase& c, std::ostream* os) { *os << "window " << c.window << ", " << c.title; }

// TEST_P needs a class that is both a test fixture and a parameter holder; the second base
// supplies GetParam().
class Installed : public Commands, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(Installed, TitleAndProcedureAreInTheTable) {
    // Runs the installer once more, so the entries checked are those it leaves behind and not ones
    // altered by the windows SetUp opened.
    ui_init();
    const InstallCase& c = GetParam();
    ASSERT_NE(win_table[c.window].title, nullptr);
    EXPECT_STREQ(win_table[c.window].title, c.title);
    EXPECT_EQ(win_table[c.window].proc, c.proc);
    EXPECT_EQ(win_table[c.window].default_proc, &default_proc);
}

// Tests are named by window number because GoogleTest wants unique names made of letters, digits
// and underscores; the titles hold spaces, and several are empty and would clash.
INSTANTIATE_TEST_SUITE_P(
    Windows, Installed,
    ::testing::Values(InstallCase{WIN_BODY, "Email body", body_proc}, InstallCase{WIN_SOURCE, "Source", wnoop_proc},
                      InstallCase{WIN_DEST, "Destination", wnoop_proc},
                      InstallCase{WIN_FILES, "Files manager", fm_files_proc},
                      InstallCase{WIN_SENDLIST, "Files to send", fm_sendlist_proc},
                      InstallCase{WIN_HEADER, "Mail Header", header_proc},
                      InstallCase{WIN_EDITHDR, "Edit Header", hdr_edit_proc}, InstallCase{WIN_HELP, "Help", help_proc},
                      InstallCase{WIN_POPUP, "", popup_proc}, InstallCase{WIN_FIELD, "", field_edit_proc},
                      InstallCase{WIN_MODEM, "Modem commands", modem_proc},
                      InstallCase{WIN_ZMODEM, "Zmodem", zmodem_proc}, InstallCase{WIN_MENU, "", menu_proc},
                      InstallCase{WIN_STATUS, "Modem status", wnoop_proc}, InstallCase{20, "", wnoop_proc}),
    [](const auto& info) { return "Window" + std::to_string(info.param.window); });

// ---- opening and returning ----

struct NavCase {
    const char* name;
    std::vector<uint16_t> keys;
    // The window that holds the focus after the last key, not after each one.
    int want_focus;
    // Compared entry by entry from index 0, the top. Entries past the end of this list are not
    // looked at, so an empty list means the stack is not checked, not that it must be empty.
    std::vector<int> want_stack;   // the top entries of the focus stack
};
void PrintTo(const NavCase& c, std::ostream* os) { *os << c.name; }

class Navigate : public Commands, public ::testing::WithParamInterface<NavCase> {};

TEST_P(Navigate, KeysMoveBetweenWindowsThroughTheFocusStack) {
    const NavCase& c = GetParam();
    // Shift-Tab is the one key in these cases that is sent with a non-zero second argument to
    // press; a new case that needs another shifted key has to extend this choice.
    for (uint16_t key : c.keys) press(key, key == KEY_SHIFT_TAB ? 2 : 0);
    EXPECT_EQ(win_focused(), c.want_focus);
    for (std::size_t i = 0; i < c.want_stack.size(); ++i) EXPECT_EQ(focus_stack[i], c.want_stack[i]) << "entry " << i;
}

// A BIOS key code: the scan code 0x1E in the high byte and the character 0x61, a small a, in the
// low byte. It serves as a key that the windows have no command for.
const uint16_t KEY_A = 0x1E61;

// F5 then F4 shows the nesting: Zmodem is pushed over the body, giving the stack WIN_ZMODEM,
// WIN_BODY with the focus in Modem. Esc then takes Zmodem off again, which leaves WIN_BODY on top.
// The two cases that leave the header also check that entry 0 still reads WIN_BODY after the
// return.
INSTANTIATE_TEST_SUITE_P(
    Cases, Navigate,
    ::testing::Values(
        NavCase{"F3OpensTheHeader", {KEY_F3}, WIN_HEADER, {WIN_BODY}},
        NavCase{"EscLeavesTheHeader", {KEY_F3, KEY_ESC}, WIN_BODY, {WIN_BODY}},
        NavCase{"F3LeavesTheHeader", {KEY_F3, KEY_F3}, WIN_BODY, {WIN_BODY}},
        NavCase{"HeaderScrollsWithoutLeaving", {KEY_F3, KEY_DOWN, KEY_PGDN}, WIN_HEADER, {WIN_BODY}},
        NavCase{"F4OpensModem", {KEY_F4}, WIN_MODEM, {WIN_BODY}},
        NavCase{"F4LeavesModem", {KEY_F4, KEY_F4}, WIN_BODY, {}},
        NavCase{"OtherKeysStayInModem", {KEY_F4, KEY_DOWN, KEY_F2}, WIN_MODEM, {}},
        NavCase{"F5OpensZmodem", {KEY_F5}, WIN_ZMODEM, {WIN_BODY}},
        NavCase{"EscLeavesZmodem", {KEY_F5, KEY_ESC}, WIN_BODY, {}},
        NavCase{"F5LeavesZmodem", {KEY_F5, KEY_F5}, WIN_BODY, {}},
        NavCase{"ZmodemOpensModemOnTopOfItself", {KEY_F5, KEY_F4}, WIN_MODEM, {WIN_ZMODEM, WIN_BODY}},
        NavCase{"ModemReturnsToZmodem", {KEY_F5, KEY_F4, KEY_ESC}, WIN_ZMODEM, {WIN_BODY}},
        NavCase{"ZmodemOpensTheSendList", {KEY_F5, KEY_F8}, WIN_SENDLIST, {WIN_ZMODEM, WIN_BODY}},
        NavCase{"BodyOpensTheSendList", {KEY_F8}, WIN_SENDLIST, {WIN_BODY}},
        NavCase{"F6OpensTheEditor", {KEY_F6}, WIN_EDITOR, {WIN_BODY}},
        NavCase{"F7OpensTheHeaderEditor", {KEY_F7}, WIN_EDITHDR, {WIN_BODY}},
        NavCase{"PopupIgnoresAllButEnter", {KEY_ALT_F10, KEY_A, KEY_ESC, KEY_SHIFT_TAB, KEY_F2, KEY_UP}, WIN_POPUP,
                {WIN_BODY}},
        NavCase{"EnterClosesThePopup", {KEY_ALT_F10, KEY_ESC, KEY_ENTER}, WIN_BODY, {}},
        NavCase{"F1OpensHelp", {KEY_F1}, WIN_HELP, {}},
        NavCase{"EscClosesHelp", {KEY_F1, KEY_ESC}, WIN_BODY, {}},
        NavCase{"F1InHelpClosesAndOpensAgain", {KEY_F1, KEY_F1}, WIN_HELP, {}},
        NavCase{"ShiftTabReachesSource", {KEY_SHIFT_TAB}, WIN_SOURCE, {}},
        NavCase{"SourceKeepsTheFocus", {KEY_SHIFT_TAB, KEY_SHIFT_TAB, KEY_A}, WIN_SOURCE, {}},
        NavCase{"ShiftTabFromHelpGoesOnToBody", {KEY_SHIFT_TAB, KEY_F1, KEY_SHIFT_TAB}, WIN_BODY, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Commands, EscInTheBodyEndsTheProgramWithStatusZero) {
    // EXPECT_EXIT runs the statement in a child process, so the exit ends the child and not the
    // test program. The procedure is called directly with the command message that carries the Esc
    // key.
    EXPECT_EXIT(body_proc(WIN_BODY, MSG_COMMAND, KEY_ESC, KEY_ESC), ::testing::ExitedWithCode(0), "");
}

TEST_F(Commands, F6EmptiesTheEditBufferBeforeOpeningTheEditor) {
    // The buffer is filled first, since one that was empty from the start would pass even if F6
    // left it alone.
    std::strcpy(edit_buffer, "left over");
    press(KEY_F6);
    EXPECT_STREQ(edit_buffer, "");
    EXPECT_EQ(win_focused(), WIN_EDITOR);
}

TEST_F(Commands, F2WithoutAChosenEntryLoadsNothing) {
    win_add_line(WIN_BODY, "kept", -1);
    std::vector<std::string> before = texts_of(WIN_BODY);
    // Guards the premise: with an entry left over from elsewhere, F2 would have something to load
    // and the test would prove nothing.
    ASSERT_EQ(chosen_node, nullptr);
    press(KEY_F2);
    EXPECT_EQ(texts_of(WIN_BODY), before);
    EXPECT_EQ(win_focused(), WIN_BODY);
}

// ---- the files manager opened from the command windows ----

struct FilesCase {
    const char* name;
    std::vector<uint16_t> keys;
    std::vector<int> want_stack;
};
void PrintTo(const FilesCase& c, std::ostream* os) { *os << c.name; }

// Adds a temporary folder that DOS calls see as drive C, holding one plain text file and one mail
// document. The base SetUp comes first because it resets the machine, and the mapping is made
// after that.
class OpenFiles : public Commands, public ::testing::WithParamInterface<FilesCase> {
protected:
    void SetUp() override {
        Commands::SetUp();
        std::ofstream(folder / "NOTES.TXT") << "some notes";
        // Lines in a mail document end in a bare carriage return, and an empty line parts the
        // header from the body.
        std::ofstream(folder / "REPORT.QLH") << "From: someone\rSubject: a test\r\rHello body\rsecond line\r";
        ASSERT_TRUE(drive.map());
        // F9 lists the current directory, so it has to be the root of the mapped drive, where the
        // two files are.
        ASSERT_EQ(dos_chdir("c:\\"), 0);
    }
    void TearDown() override {
        Commands::TearDown();
        // The drive is unmapped here, while the TempDrive member still exists; members are
        // destroyed after TearDown has run.
        dos_unmap_drives();
    }
    // Must stay above folder: members are initialised in the order they are declared, and folder
    // is copied from drive.root.
    TempDrive drive{"mailterm-files"};
    const std::filesystem::path folder = drive.root;
};

// Looks for the name anywhere in a listed line, with the line turned to upper case first. The name
// passed in must therefore be in upper case itself, or it can't match.
bool listed(const std::string& name) {
    for (const std::string& line : texts_of(WIN_FILES)) {
        std::string upper = line;
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char above 0x7F may be.
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (upper.find(name) != std::string::npos) return true;
    }
    return false;
}

TEST_P(OpenFiles, F9ListsTheCurrentDirectoryInTheFilesManager) {
    const FilesCase& c = GetParam();
    for (uint16_t key : c.keys) press(key);
    EXPECT_EQ(win_focused(), WIN_FILES);
    for (std::size_t i = 0; i < c.want_stack.size(); ++i) EXPECT_EQ(focus_stack[i], c.want_stack[i]) << "entry " << i;
    EXPECT_TRUE(listed("NOTES.TXT"));
    EXPECT_TRUE(listed("REPORT.QLH"));
    EXPECT_EQ(video_cell(2, 2), 'F' | (ATTR_TITLE_FOCUS << 8)) << "the files manager's title shows the focus";
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenFiles,
                         ::testing::Values(FilesCase{"FromTheBody", {KEY_F9}, {WIN_BODY}},
                                           FilesCase{"FromZmodem", {KEY_F5, KEY_F9}, {WIN_ZMODEM, WIN_BODY}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Puts the cursor of the files manager on the line that lists `name`.
bool select_entry(const std::string& name) {
    std::vector<std::string> lines = texts_of(WIN_FILES);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::size_t a = lines[i].find_first_not_of(' ');
        // The name must follow the leading blanks and be followed by a blank itself, so "AAA" does
        // not match a longer name such as "AAAB". The case must match as well. When no line fits,
        // the cursor is not touched and the caller gets false.
        if (a != std::string::npos && lines[i].compare(a, name.size() + 1, name + " ") == 0) {
            win_first(WIN_FILES);
            win_select_index(WIN_FILES, static_cast<int>(i));
            return true;
        }
    }
    return false;
}

// The text has to lie within a single line of the body; a phrase split over two lines is not
// found.
bool body_shows(const std::string& text) {
    for (const std::string& line : texts_of(WIN_BODY))
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// F2 in the files manager inside AAA, then a walk elsewhere: F2 in the Email
// body still loads the entry chosen, by its full path.
class ChosenEntry : public OpenFiles {};

TEST_F(ChosenEntry, F2LoadsTheEntryChosenWhereverTheWalkWentSince) {
    std::filesystem::create_directory(folder / "AAA");
    std::ofstream(folder / "AAA" / "NOTE1.QLH") << "Subject: one\r\rthe first note\r";
    // A document of the same name where the walk ends must not stand in.
    std::ofstream(folder / "NOTE1.QLH") << "Subject: other\r\rthe wrong note\r";
    press(KEY_F9);
    ASSERT_TRUE(select_entry("AAA"));
    press(KEY_ENTER);
    ASSERT_TRUE(select_entry("NOTE1.QLH"));
    press(KEY_F2);
    // Going up to the root makes it the manager's directory, and the root holds the other
    // NOTE1.QLH. Had only the bare name been kept, the F2 below would find that one.
    ASSERT_TRUE(select_entry(".."));
    press(KEY_ENTER);
    press(KEY_ESC);
    ASSERT_EQ(win_focused(), WIN_BODY);
    press(KEY_F2);
    EXPECT_TRUE(body_shows("the first note"));
    EXPECT_FALSE(body_shows("the wrong note"));
    // The receive directory, where a transfer leaves the program, changes nothing.
    std::filesystem::create_directory(folder / "RECEIVED");
    ASSERT_EQ(dos_chdir("c:\\RECEIVED"), 0);
    // Loads a different mail in between, so that "the first note" seen afterwards must come from
    // the second F2 and not from the load before.
    load_mail("c:\\REPORT.QLH");
    ASSERT_TRUE(body_shows("Hello body"));
    press(KEY_F2);
    EXPECT_TRUE(body_shows("the first note"));
}

TEST_F(ChosenEntry, F2AfterTheChosenDocumentWentKeepsTheScreenAndSaysSo) {
    press(KEY_F9);
    ASSERT_TRUE(select_entry("REPORT.QLH"));
    press(KEY_F2);
    press(KEY_ESC);
    // Gives the body and the header something to lose; the two copies taken next are what the
    // failed F2 must leave standing.
    load_mail("c:\\REPORT.QLH");
    std::vector<std::string> before = texts_of(WIN_BODY);
    std::vector<std::string> header = texts_of(WIN_HEADER);
    // The file goes away on the host after it was chosen, so the program learns of it only when F2
    // tries to load it.
    std::filesystem::remove(folder / "REPORT.QLH");
    press(KEY_F2);
    std::vector<std::string> after = texts_of(WIN_BODY);
    // Exactly one line is added, the message. The size is asserted before the comparison because
    // std::equal reads as many elements from the second list as the first one has.
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
    EXPECT_EQ(after.back(), "F2: C:\\REPORT.QLH is not there any more; nothing loaded");
    EXPECT_EQ(texts_of(WIN_HEADER), header);
    EXPECT_TRUE(std::filesystem::exists(folder / "NOTES.TXT"));
    EXPECT_EQ(win_focused(), WIN_BODY);
}

// ---- Help ----

TEST_F(Commands, HelpRemembersWhereItCameFromAndShowsItsTitleInColour) {
    press(KEY_F5);
    press(KEY_F1);
    // Help keeps the window to go back to in help_return, apart from the focus stack; Esc uses it
    // and sets it to 0 again.
    EXPECT_EQ(help_return, WIN_ZMODEM);
    EXPECT_EQ(video_cell(18, 2), 'H' | (ATTR_TITLE_FOCUS << 8));
    press(KEY_ESC);
    EXPECT_EQ(help_return, 0);
    EXPECT_EQ(win_focused(), WIN_ZMODEM);
}

// ---- the pop-up and Modem commands ----

TEST_F(Commands, PopupShowsAnEmptyBlockBoxAndEnterPutsTheScreenBack) {
    // Thirty lines of text put something under the box, so a part of the screen that was not
    // restored would show up in the comparison at the end.
    for (int i = 0; i < 30; ++i) win_printf(WIN_BODY, "body line %d with some text to cover the box", i);
    win_redraw(WIN_BODY);
    std::vector<uint16_t> before = whole_screen();
    press(KEY_ALT_F10);
    // The mask drops the colour. In the PC character set 0xDC is the lower half block, used for
    // the top edge in row 9, 0xDF the upper half block for the bottom edge in row 15, and 0xDB the
    // full block for the left side in column 24.
    EXPECT_EQ(video_cell(9, 25) & 0xFF, 0xDC);
    EXPECT_EQ(video_cell(15, 25) & 0xFF, 0xDF);
    EXPECT_EQ(video_cell(10, 24) & 0xFF, 0xDB);
    EXPECT_EQ(screen_text(11, 25, 30), std::string(30, ' '));
    press(KEY_ENTER);
    // Compares characters and colours of the full screen, not just the area of the box.
    EXPECT_EQ(whole_screen(), before);
}

TEST_F(Commands, ModemCommandsShowOneLineWhateverTheKeys) {
    press(KEY_F4);
    for (uint16_t key : {KEY_DOWN, KEY_F2, KEY_PGDN}) press(key);
    EXPECT_EQ(texts_of(WIN_MODEM), std::vector<std::string>{"No modem in this version!"});
    EXPECT_EQ(screen_text(3, 1, 25), "No modem in this version!");
}

// ---- the settings menu on a real port ----

class Menu : public Commands {
protected:
    void SetUp() override {
        Commands::SetUp();
        std::string error;
        std::unique_ptr<SerialLine> line = serial_line_open("pty", error);
        ASSERT_TRUE(line) << error;
        machine_attach_line(0, std::move(line));
        port = std::make_unique<PC8250>(&state, -1);
        port->open(0, 19200, 'N', 8, 1, 1, 1, 0, 0, 0);
        ASSERT_EQ(port->status, 0);
        // Must be set before F5, because the Zmodem window writes the line of the port when it
        // opens.
        commands_port = port.get();
        press(KEY_F5);
    }
    void TearDown() override {
        // Taken down in the reverse order of use: first the pointer the commands go through, then
        // the port, then the line under the port.
        commands_port = nullptr;
        port.reset();
        machine_attach_line(0, nullptr);
        Commands::TearDown();
    }
    // The port keeps working on this state through a pointer, so it is declared first and outlives
    // the port.
    UartState state{};
    std::unique_ptr<PC8250> port;
};

TEST_F(Menu, F10OpensTheTaskMenuAndTiesTheStatusLineToTheEditBuffer) {
    press(KEY_F10);
    EXPECT_EQ(win_focused(), WIN_MENU);
    EXPECT_STREQ(win_table[WIN_MENU].title, "Task select");
    EXPECT_EQ(win_table[WIN_MENU].height, 4);
    EXPECT_EQ(texts_of(WIN_MENU), (std::vector<std::string>{" Baudrate", " Parity", " Word length", " Stop bits"}));
    // These two globals carry the answer of a menu: the window that asked, and the message by
    // which it learns the row chosen.
    EXPECT_EQ(menu_requester, WIN_ZMODEM);
    EXPECT_EQ(menu_reply, MSG_TASK_CHOSEN);
    EXPECT_EQ(screen_text(7, 25, 9), " Baudrate");
    EXPECT_EQ(video_cell(7, 25) >> 8, ATTR_HIGHLIGHT) << "the first row is highlighted";
    ASSERT_EQ(texts_of(WIN_STATUS).size(), 1u);
    // Compares addresses, not text. The status line points at edit_buffer itself, so a command
    // changes the line by writing to the buffer, and the next redraw shows it.
    EXPECT_EQ(win_table[WIN_STATUS].first_visible->text, edit_buffer);
}

struct ChoiceCase {
    const char* name;
    // Both count presses of Down from the first row: task_row in the Task select menu, row in the
    // sub-menu that follows. Row 5 of the baud menu, for example, is 19200.
    int task_row, row;
    uint16_t close_key;
    const char* want_status;
    // The settings expected on the port afterwards. All four are checked in each case, so a choice
    // that disturbs a neighbouring setting fails too.
    int32_t want_rate;
    char want_parity;
    int16_t want_word_length, want_stop_bits;
};
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class Choose : public Menu, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(Choose, SetsTheLineAndShowsTheResult) {
    const ChoiceCase& c = GetParam();
    press(KEY_F10);
    for (int i = 0; i < c.task_row; ++i) press(KEY_DOWN);
    press(KEY_ENTER);
    EXPECT_EQ(win_focused(), WIN_MENU) << "the sub-menu opens at once";
    // The sub-menus answer with consecutive messages from MSG_USER0 on, in the order of the task
    // rows: Baudrate (0) with MSG_USER0, Stop bits (3) with MSG_USER3. Reordering the rows or the
    // messages breaks this link.
    EXPECT_EQ(menu_reply, MSG_USER0 + c.task_row);
    for (int i = 0; i < c.row; ++i) press(KEY_DOWN);
    press(c.close_key);
    EXPECT_EQ(win_focused(), WIN_ZMODEM);
    // With the menu closed no window is waiting for an answer, which is marked by -1.
    EXPECT_EQ(menu_requester, -1);
    EXPECT_STREQ(edit_buffer, c.want_status);
    EXPECT_EQ(screen_text(23, 1, static_cast<int>(std::strlen(c.want_status))), c.want_status);
    EXPECT_EQ(port->line.rate, c.want_rate);
    EXPECT_EQ(port->line.parity, c.want_parity);
    EXPECT_EQ(port->line.word_length, c.want_word_length);
    EXPECT_EQ(port->line.stop_bits, c.want_stop_bits);
}

// The port starts at 19200 8N1, so the cases that choose a value it already has rest on the status
// text alone. The refused 76800 leaves the line at 115200, not at the starting rate. Stop bits
// lists 2 before 1, and five presses of Down end on its last row, 1 bit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Choose,
    ::testing::Values(
        ChoiceCase{"Baud19200", 0, 5, KEY_ENTER, "Set baud rate to   19200 returns status of: Success", 19200, 'N', 8, 1},
        ChoiceCase{"Baud600", 0, 0, KEY_ENTER, "Set baud rate to     600 returns status of: Success", 600, 'N', 8, 1},
        ChoiceCase{"Baud115200", 0, 8, KEY_ENTER, "Set baud rate to  115200 returns status of: Success", 115200, 'N', 8,
                   1},
        ChoiceCase{"Baud76800IsRefused", 0, 7, KEY_ENTER,
                   "Set baud rate to   76800 returns status of: Illegal baud rate", 115200, 'N', 8, 1},
        ChoiceCase{"EscChoosesTheHighlightedRow", 0, 4, KEY_ESC, "Set baud rate to    9600 returns status of: Success",
                   9600, 'N', 8, 1},
        ChoiceCase{"F10ChoosesToo", 0, 1, KEY_F10, "Set baud rate to    1200 returns status of: Success", 1200, 'N', 8,
                   1},
        ChoiceCase{"ParityOdd", 1, 0, KEY_ENTER, "Set parity to Odd returns status of: Success", 19200, 'O', 8, 1},
        ChoiceCase{"ParitySpace", 1, 3, KEY_ENTER, "Set parity to Space returns status of: Success", 19200, 'S', 8, 1},
        ChoiceCase{"ParityNo", 1, 4, KEY_ENTER, "Set parity to No returns status of: Success", 19200, 'N', 8, 1},
        ChoiceCase{"WordLength7", 2, 1, KEY_ENTER, "Set word length to  7 bits returns status of: Success", 19200, 'N', 7,
                   1},
        ChoiceCase{"StopBits1", 3, 1, KEY_ENTER, "Set stop bits to  1 bit returns status of: Success", 19200, 'N', 8, 1},
        ChoiceCase{"StopBits2", 3, 0, KEY_ENTER, "Set stop bits to  2 bits returns status of: Success", 19200, 'N', 8,
                   2},
        ChoiceCase{"DownStopsAtTheLastRow", 3, 5, KEY_ENTER, "Set stop bits to  1 bit returns status of: Success", 19200,
                   'N', 8, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Menu, LeftAndRightDoNothingInTheMenu) {
    press(KEY_F10);
    press(KEY_DOWN);
    press(KEY_RIGHT);
    press(KEY_LEFT);
    EXPECT_EQ(win_focused(), WIN_MENU);
    // The index is 1 from the single Down; Left and Right neither moved the row nor closed the
    // menu.
    EXPECT_EQ(win_item_index(WIN_MENU), 1);
}

TEST_F(Menu, ARowBeyondTheTableIsIgnored) {
    LineSettings before = port->line;
    std::strcpy(edit_buffer, "unchanged");
    // The task menu has rows 0 to 3, so 4 is the first one past its end. The message is sent
    // directly because the keyboard can't get there: Down stops at the last row.
    EXPECT_EQ(zmodem_proc(WIN_ZMODEM, MSG_TASK_CHOSEN, 4, 0), 0);
    EXPECT_EQ(win_focused(), WIN_ZMODEM);
    // Row 9 lies past the highest row chosen in the cases above, 8 for 115200, and far past the
    // two rows of Stop bits. The same number is tried on all four sub-menus.
    for (uint16_t reply : {MSG_USER0, MSG_USER1, MSG_USER2, MSG_USER3}) {
        EXPECT_EQ(zmodem_proc(WIN_ZMODEM, reply, 9, 0), 0);
    }
    EXPECT_STREQ(edit_buffer, "unchanged");
    EXPECT_EQ(port->line.rate, before.rate);
    EXPECT_EQ(port->line.stop_bits, before.stop_bits);
}

// ---- modem-status events ----

TEST_F(Menu, AStatusEventChangesNothingAndDrawsNothing) {
    for (int i = 0; i < 3; ++i) win_add_line(WIN_ZMODEM, "transfer line", -1);
    win_redraw(WIN_ZMODEM);
    std::vector<uint16_t> screen = whole_screen();
    std::vector<std::string> lines = texts_of(WIN_ZMODEM);
    LineSettings before = port->line;
    std::strcpy(edit_buffer, "status before");
    // As the interrupt service calls it: window 0, the new modem status.
    EXPECT_EQ(zmodem_proc(0, MSG_USER0, 3, 0), 0);
    EXPECT_EQ(whole_screen(), screen);
    EXPECT_EQ(texts_of(WIN_ZMODEM), lines);
    EXPECT_EQ(port->line.rate, before.rate) << "row 3 of the baud menu is not chosen by an event";
    EXPECT_STREQ(edit_buffer, "status before");
    EXPECT_TRUE(modem_status_pending());
}

TEST_F(Menu, TheNextCommandInTheWindowShowsTheLatestStatus) {
    zmodem_proc(0, MSG_USER0, 0x10, 0);
    // The second event replaces the first. In the modem status register 0xB0 is 0x80 + 0x20 +
    // 0x10, that is DCD, DSR and CTS on; 0x40, RI, is off.
    zmodem_proc(0, MSG_USER0, 0xB0, 0);
    // Any pending status is written when the window handles a command, and the mark is cleared
    // with it, so the second Down below adds no further line.
    press(KEY_DOWN);
    EXPECT_FALSE(modem_status_pending());
    EXPECT_EQ(texts_of(WIN_ZMODEM).back(), "Modem status: CTS on, DSR on, DCD on, RI off");
    press(KEY_DOWN);
    // The window's first line is the port's line, shown when it opened.
    EXPECT_EQ(texts_of(WIN_ZMODEM),
              (std::vector<std::string>{"COM1: a line attached by the program, 19200 8N1, peer not connected",
                                        "Modem status: CTS on, DSR on, DCD on, RI off"}))
        << "shown once";
}

// The line-state row before a transfer tells the peer as the UART shows it:
// a pty's peer that opens the line, and later leaves it.
TEST_F(Menu, TheLineStateRowFollowsThePeerOfTheLine) {
    SerialLine* line = machine_line(0);
    ASSERT_NE(line, nullptr);
    // Each pass waits for a line event (at most a millisecond).
    auto wait_for_carrier = [&](bool up) {
        // The loop is bounded, so a carrier that never changes fails the test after about five
        // seconds at most instead of hanging it. The state is read once more afterwards for the
        // result.
        for (int pass = 0; pass < 5000 && ((line->modem_status() & MODEM_DCD) != 0) != up; ++pass) machine_wait(1);
        return ((line->modem_status() & MODEM_DCD) != 0) == up;
    };
    // Opening the other end of the pty plays the peer. O_NOCTTY keeps it from becoming the
    // controlling terminal of the test process.
    int peer = open(line->host_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(peer, 0) << line->host_path();
    ASSERT_TRUE(wait_for_carrier(true)) << "the pty shows its peer";
    press(KEY_CTRL_F5, 4);
    std::vector<std::string> lines = texts_of(WIN_ZMODEM);
    // Asserted before end() - 3 is formed, which would be out of bounds on a shorter list.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"COM1: a line attached by the program, 19200 8N1, peer connected",
                                        "Starting to receive...", "Nothing received: no memory for the transfer"}));
    close(peer);
    ASSERT_TRUE(wait_for_carrier(false)) << "the pty shows its peer gone";
    press(KEY_CTRL_F5, 4);
    lines = texts_of(WIN_ZMODEM);
    ASSERT_GE(lines.size(), 3u);
    // The second attempt appends three lines again, so the line-state row is once more the third
    // from the end.
    EXPECT_EQ(lines[lines.size() - 3], "COM1: a line attached by the program, 19200 8N1, peer not connected");
}

// ---- the send batch ----

struct BatchCase {
    const char* name;
    int names;
    // The row of the send list the cursor stands on before the batch starts. It matters: with five
    // names listed and the cursor on row 2, nothing is collected.
    int cursor_row;
    std::vector<std::string> want_list;   // send_list up to its first null
};
void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class Batch : public Commands, public ::testing::WithParamInterface<BatchCase> {};

// Kept outside the test body so that the c_str() pointers handed to the window stay valid after
// the body has returned, until the next case clears the list.
std::vector<std::string> file_names;

TEST_P(Batch, CollectsAtMostSixteenNamesAndListsThem) {
    const BatchCase& c = GetParam();
    file_names.clear();
    for (int i = 0; i < c.names; ++i) file_names.push_back("FILE" + std::to_string(i) + ".TXT");
    // A loop of its own, after all names are in: a push_back may move the strings, and pointers
    // taken earlier would then be invalid.
    for (const std::string& name : file_names) win_add_line(WIN_SENDLIST, name.c_str(), -1);
    win_set_cursor(WIN_SENDLIST, c.cursor_row, 0);
    press(KEY_F5);
    press(KEY_SHIFT_F5, 1);
    std::vector<std::string> got;
    int i = 0;
    // The array is read up to its seventeenth entry, enough for sixteen names and the null that
    // ends them.
    for (; i < 17 && send_list[i]; ++i) got.emplace_back(send_list[i]);
    EXPECT_EQ(got, c.want_list);
    // Checked apart from the loop: even with twenty names listed, the entry after the sixteenth
    // stays null and ends the array.
    EXPECT_EQ(send_list[16], nullptr);
    // The port's line when the window opened, then the names.
    const char* no_line = "COM1: no line (MAILTERM_COM1 is unset)";
    std::vector<std::string> want_lines = {no_line};
    // The window shows its opening line, the names collected and four more lines. Three names give
    // 1 + 3 + 4 = 8 lines; an empty list still gives 6, because its one empty name is listed too.
    want_lines.insert(want_lines.end(), c.want_list.begin(), c.want_list.end());
    // No engine here: the batch fails as a whole, and says so twice over.
    for (const char* line :
         {no_line, "Starting to send...", "Error sending file", "Nothing sent: no memory for the transfer"})
        want_lines.push_back(line);
    EXPECT_EQ(texts_of(WIN_ZMODEM), want_lines);
}

// Builds names by the same pattern as the test body; the two must change together.
std::vector<std::string> names_upto(int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back("FILE" + std::to_string(i) + ".TXT");
    return names;
}

// Sixteen and twenty names lie at and beyond the limit: both must give FILE0.TXT to FILE15.TXT,
// the last four being left out in the second case.
INSTANTIATE_TEST_SUITE_P(Cases, Batch,
                         ::testing::Values(BatchCase{"EmptyListGivesOneEmptyName", 0, 0, {""}},
                                           BatchCase{"ThreeNames", 3, 0, names_upto(3)},
                                           BatchCase{"SixteenNames", 16, 0, names_upto(16)},
                                           BatchCase{"AtMostSixteen", 20, 0, names_upto(16)},
                                           BatchCase{"CursorOnRowTwoStopsAtOnce", 5, 2, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
