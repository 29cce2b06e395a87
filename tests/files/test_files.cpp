// The files manager on a test machine whose drive C: is a real temporary folder.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "files/files.h"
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

// Values as a person writes them: the full year and months from 1. set_mtime turns them into the
// counts that std::tm wants.
struct Stamp {
    int year, month, day, hour, minute, second;
};

// For 2001-03-01 tm_year becomes 101 and tm_mon 2. The ASSERT only leaves this helper, so after a
// failure the calling test is marked failed but runs on.
void set_mtime(const fs::path& path, const Stamp& s) {
    std::tm tm{};
    tm.tm_year = s.year - 1900;
    tm.tm_mon = s.month - 1;
    tm.tm_mday = s.day;
    tm.tm_hour = s.hour;
    tm.tm_min = s.minute;
    tm.tm_sec = s.second;
    tm.tm_isdst = -1;
    // mktime reads the fields as local time, which SetUp has fixed to UTC; access and modification
    // time both get the result.
    std::time_t t = std::mktime(&tm);
    utimbuf times{t, t};
    ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

// Cuts as well as pads: a string longer than n loses its end, so the result has exactly n
// characters.
std::string padded(std::string s, size_t n) {
    s.resize(n, ' ');
    return s;
}

// Stands for the pop-up window's own procedure: records what reaches it.
std::vector<std::pair<uint16_t, uint16_t>> popup_messages;
// Returning 1 reports the message as handled. The list is global because a window procedure is a
// plain function; SetUp empties it for each test.
int16_t popup_recorder(int, uint16_t msg, uint16_t p1, MsgParam) {
    popup_messages.emplace_back(msg, p1);
    return 1;
}

// Each test gets a fresh folder as C:, freshly initialised windows, and the files manager focused
// as if it had just been opened from the main window. Tests then make entries with file() and
// dir(), call fm_list() and send keys.
class FilesTest : public ::testing::Test {
protected:
    // This member must stay above root, which is initialised from it: members are built in the
    // order of their declaration.
    TempDrive drive{"mt_files"};
    const fs::path root = drive.root;

    void SetUp() override {
        // The expected listing lines hold clock times, so the zone is fixed; tzset makes the C
        // library take it up before the first time is converted.
        setenv("TZ", "UTC0", 1);
        tzset();
        machine_reset_for_test();
        ASSERT_TRUE(drive.map());
        ASSERT_EQ(dos_chdir("C:\\"), 0);
        ui_init();
        mail_init();
        files_init();
        win_set_proc(WIN_FILES, fm_files_proc);
        win_set_proc(WIN_SENDLIST, fm_sendlist_proc);
        // The pop-up window gets the recorder instead of its own procedure, so the erase tests can
        // see exactly which message it was sent.
        win_set_proc(WIN_POPUP, popup_recorder);
        popup_messages.clear();
        // The files manager is opened from the main window.
        win_push_focus(WIN_BODY);
        // With WIN_BODY on the focus stack, closing the files manager returns there; the frame and
        // open tests count on it.
        win_focus(WIN_FILES);
    }

    void TearDown() override {
        // Runs before the members are destroyed, so the drive is unmapped while its folder still
        // exists.
        dos_unmap_drives();
    }

    // The parent folder must exist already. The temporary stream is closed at the end of its
    // statement, and only then is the time set, since the write itself would move it.
    void file(const fs::path& rel, size_t size, Stamp s = {2020, 6, 15, 12, 30, 10}) {
        fs::path p = root / rel;
        std::ofstream(p, std::ios::binary) << std::string(size, 'x');
        set_mtime(p, s);
    }
    // Missing parents are created too, but only the last folder gets the stamp. An entry made
    // inside it later moves its time again.
    void dir(const fs::path& rel, Stamp s = {2020, 6, 15, 12, 30, 10}) {
        fs::create_directories(root / rel);
        set_mtime(root / rel, s);
    }

    // Calls the window procedure directly with the key in both parameters, bypassing the keyboard
    // and the main loop. KeysThroughTheMainLoop covers that longer way.
    int16_t key(int w, uint16_t k) { return win_send(w, MSG_COMMAND, k, k); }

    // Puts the cursor of WIN_FILES on the listing line of the entry name (a
    // long name shows cut, so a long enough start of it counts).
    bool select(const std::string& name) {
        win_first(WIN_FILES);
        std::vector<ListItem*> lines = lines_of(WIN_FILES);
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string t = lines[i]->text;
            // Short names stand right-aligned in the line, so the leading blanks go before the
            // comparison. A line of blanks only is no entry and is passed over.
            size_t a = t.find_first_not_of(' ');
            if (a == std::string::npos) continue;
            std::string shown = t.substr(a);
            // The name must be followed by a blank or by the end of the line, so that asking for A
            // does not stop at AB.
            bool whole = shown.compare(0, name.size(), name) == 0 &&
                         (shown.size() == name.size() || shown[name.size()] == ' ');
            // A 70-character name fills the whole 63-character line, which then is just the start
            // of the name. The lower limit of 40 keeps a short line from counting as a cut name.
            bool cut = shown.size() >= 40 && name.size() > shown.size() && name.compare(0, shown.size(), shown) == 0;
            if (whole || cut) {
                win_select_index(WIN_FILES, static_cast<int>(i));
                // Reads the cursor back, so true means that it really stands on the line and not
                // only that the line was found.
                return win_item_index(WIN_FILES) == static_cast<int>(i);
            }
        }
        return false;
    }

    std::string cwd() {
        char buffer[256];
        // EXPECT is used because ASSERT needs a function that returns void.
        EXPECT_EQ(dos_getcwd(buffer, sizeof buffer), 0);
        return buffer;
    }
};

// --- listing line formats ---

struct FormatCase {
    const char* label;
    const char* name;
    bool is_dir;
    size_t size;
    Stamp stamp;
    // Written out in full even where the window cuts it; the test shortens it to 63 characters
    // before comparing.
    const char* expected;
};
// GoogleTest finds this by its name and prints the label in failure messages instead of the bytes
// of the struct. The other PrintTo functions serve their case types the same way.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.label; }

// Years are shown less 1900, so 1999 gives 99 and 2026 gives 126. The name takes 16 columns and
// the size 8; the 30-character name pushes its line to 64 characters before the attributes, so
// even the last digit of the time is cut. All seconds are even, because a DOS file time counts
// them in steps of two.
const FormatCase format_cases[] = {
    {"file_2001", "REPORT.TXT", false, 1234, {2001, 3, 1, 13, 45, 30},
     "      REPORT.TXT     1234 bytes 03-01-101 13:45:30 --w"},
    {"file_1999", "OLD.DOC", false, 0, {1999, 12, 31, 23, 59, 58},
     "         OLD.DOC        0 bytes 12-31-99 23:59:58 --w"},
    {"big_file", "BIG.BIN", false, 12345678, {2026, 12, 21, 9, 5, 2},
     "         BIG.BIN 12345678 bytes 12-21-126 09:05:02 --w"},
    {"hidden_file", ".PROFILE", false, 7, {2010, 1, 2, 3, 4, 6},
     "        .PROFILE        7 bytes 01-02-110 03:04:06 h-w"},
    {"directory", "MAILS", true, 0, {2001, 3, 1, 13, 45, 30},
     "           MAILS <dir>          03-01-101 13:45:30"},
    {"long_name", "A_NAME_LONGER_THAN_SIXTEEN.TXT", false, 5, {2005, 5, 5, 5, 5, 4},
     "A_NAME_LONGER_THAN_SIXTEEN.TXT        5 bytes 05-05-105 05:05:04"},
};

// FilesTest already is a test class, so only the parameter interface is added here; TestWithParam
// would bring in a second Test base.
class ListingFormat : public FilesTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(ListingFormat, LineShowsTheEntry) {
    const FormatCase& c = GetParam();
    if (c.is_dir) dir(c.name, c.stamp);
    else file(c.name, c.size, c.stamp);
    fm_list();
    std::vector<ListItem*> lines = lines_of(WIN_FILES);
    // Only the entry itself is listed: the root directory has no . and .. lines.
    ASSERT_EQ(lines.size(), 1u);
    // A line keeps at most 63 characters.
    EXPECT_EQ(std::string(lines[0]->text), std::string(c.expected).substr(0, 63));
    EXPECT_EQ(lines[0]->kind, FM_LINE);
    EXPECT_EQ(lines[0]->tag, 0);
    // One more than the 63 characters that the line can show.
    EXPECT_EQ(lines[0]->length, 64);
    EXPECT_EQ(lines[0]->flags & DOS_A_DIR, c.is_dir ? DOS_A_DIR : 0);
    // Shown on the screen from the window's first inside cell.
    win_redraw(WIN_FILES);
    // Padding the expected text also proves that the rest of the 63 cells is blank.
    EXPECT_EQ(screen_text(3, 1, 63), padded(std::string(c.expected).substr(0, 63), 63));
    // The high byte of a text cell is its colour attribute; the first line carries the cursor and
    // so is highlighted.
    EXPECT_EQ(video_cell(3, 1) >> 8, ATTR_HIGHLIGHT);
}

INSTANTIATE_TEST_SUITE_P(Formats, ListingFormat, ::testing::ValuesIn(format_cases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(FilesTest, ReadOnlyFileAndDirectoryShowTheirAttributes) {
    dir("RO", {2001, 3, 1, 13, 45, 30});
    file("LOCKED.TXT", 3, {2001, 3, 1, 13, 45, 30});
    fs::permissions(root / "RO", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(root / "LOCKED.TXT", fs::perms::owner_read);
    DosFind find;
    ASSERT_EQ(dos_findfirst("RO", &find, 0x37), 0);
    // A privileged user can write despite the permission bits. The answer of the DOS layer itself
    // decides whether the read-only attribute can be seen at all.
    if (find.attrib != (DOS_A_DIR | DOS_A_RDONLY)) GTEST_SKIP() << "the host lets this user write anywhere";
    fm_list();
    std::vector<std::string> t = texts_of(WIN_FILES);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], "      LOCKED.TXT        3 bytes 03-01-101 13:45:30 --r");
    // Attribute 0x11 is not exactly a directory: file format, size 0.
    EXPECT_EQ(t[1], "              RO        0 bytes 03-01-101 13:45:30 --r");
    // The line looks like that of a file, yet Enter still goes into the directory: the way a line
    // is formatted does not decide what Enter does.
    ASSERT_TRUE(select("RO"));
    key(WIN_FILES, KEY_ENTER);
    EXPECT_EQ(cwd(), "C:\\RO");
}

// --- listing and walking ---

TEST_F(FilesTest, ListingTwiceGivesTheSameLinesInTheSamePlaces) {
    dir("SUB");
    file("A.TXT", 1);
    file("B.TXT", 2);
    fm_list();
    std::vector<ListItem*> first = lines_of(WIN_FILES);
    std::vector<std::string> first_texts = texts_of(WIN_FILES);
    ASSERT_EQ(first.size(), 3u);
    fm_list();
    // This compares pointers: the second listing must refill the same line objects, not replace
    // them by equal ones.
    EXPECT_EQ(lines_of(WIN_FILES), first);
    EXPECT_EQ(texts_of(WIN_FILES), first_texts);
    EXPECT_EQ(first[0]->text, std::string("           A.TXT        1 bytes 06-15-120 12:30:10 --w"));
    // The tag numbers the entries from 0 in listing order; a picked node later keeps this number
    // as its index.
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i]->tag, i);
}

TEST_F(FilesTest, RedrawnEmptyWindowListsFromItsFirstLine) {
    file("A.TXT", 1);
    // A redraw before the first listing gives the window an empty line.
    win_redraw(WIN_FILES);
    fm_list();
    fm_list();
    std::vector<std::string> t = texts_of(WIN_FILES);
    // Exactly one line means that the listing took over the empty line instead of adding its entry
    // below it.
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].substr(0, 16), "           A.TXT");
}

TEST_F(FilesTest, WalkingIntoASubdirectoryAndBackLeavesNoStaleLines) {
    dir("SUB");
    file("A.TXT", 1);
    file("B.TXT", 2);
    file("C.TXT", 3);
    // SUB is given one entry, which together with . and .. makes three lines against four in the
    // root. The shorter listing is what would expose a line left over from the longer one.
    file("SUB/INNER.QLH", 4);
    fm_list();
    std::vector<std::string> top = texts_of(WIN_FILES);
    ASSERT_EQ(top.size(), 4u);

    ASSERT_TRUE(select("SUB"));
    EXPECT_EQ(key(WIN_FILES, KEY_ENTER), 1);
    EXPECT_EQ(cwd(), "C:\\SUB");
    std::vector<std::string> inner = texts_of(WIN_FILES);
    ASSERT_EQ(inner.size(), 3u);   // nothing after the last entry
    EXPECT_EQ(inner[0].substr(0, 16), "               .");
    EXPECT_EQ(inner[1].substr(0, 16), "              ..");
    EXPECT_EQ(inner[2].substr(0, 16), "       INNER.QLH");

    ASSERT_TRUE(select(".."));
    key(WIN_FILES, KEY_ENTER);
    EXPECT_EQ(cwd(), "C:\\");
    // Whole lines are compared, sizes and times included, so going back must rebuild the parent's
    // listing exactly.
    EXPECT_EQ(texts_of(WIN_FILES), top);
    // The screen shows the parent from the top row.
    EXPECT_EQ(screen_text(3, 1, 16), "           A.TXT");
}

TEST_F(FilesTest, DirectoryThatCannotBeEnteredIsListedAgain) {
    dir("GONE");
    file("A.TXT", 1);
    fm_list();
    ASSERT_TRUE(select("GONE"));
    // The directory goes after the listing was made, so Enter acts on a line whose target no
    // longer exists.
    fs::remove(root / "GONE");
    key(WIN_FILES, KEY_ENTER);
    EXPECT_EQ(cwd(), "C:\\");
    std::vector<std::string> t = texts_of(WIN_FILES);
    ASSERT_EQ(t.size(), 1u);   // the line of the directory that went goes too
    EXPECT_EQ(t[0].substr(0, 16), "           A.TXT");
}

// F9 again, from each window that opens the files manager, after entries
// went on the host: only what is there is listed, and nothing else can be
// picked or opened.
TEST_F(FilesTest, EveryListingShowsOnlyTheEntriesThatAreThere) {
    for (const char* name : {"A1.QLH", "A2.QLH", "A3.QLH", "B1.QLH", "B2.QLH", "B3.QLH"}) file(name, 4);
    fm_list();
    ASSERT_EQ(texts_of(WIN_FILES).size(), 6u);
    for (const char* name : {"A1.QLH", "A2.QLH", "A3.QLH"}) fs::remove(root / name);
    // The cursor stood below the entries that are left.
    win_select_index(WIN_FILES, 5);
    fm_list();
    std::vector<ListItem*> lines = lines_of(WIN_FILES);
    ASSERT_EQ(lines.size(), 3u);
    const char* left[] = {"B1.QLH", "B2.QLH", "B3.QLH"};
    for (size_t i = 0; i < lines.size(); ++i) {
        // The names have 6 characters, so 10 blanks come before them in the 16-column field.
        EXPECT_EQ(std::string(lines[i]->text).substr(0, 16), padded(std::string(16 - 6, ' ') + left[i], 16));
        EXPECT_EQ(lines[i]->tag, i);
        // No entry was picked yet, so no line may point to a node.
        EXPECT_EQ(lines[i]->user, nullptr);
    }
    EXPECT_EQ(win_item_index(WIN_FILES), 0);
    win_redraw(WIN_FILES);
    // The listing starts at screen row 3, which puts a fourth line at row 6.
    EXPECT_EQ(screen_text(6, 1, 20), padded("", 20)) << "the fourth row is empty on the screen";
    // Ins on the last line picks an entry that exists.
    win_select_index(WIN_FILES, 5);
    // Index 5 was asked for with three lines left, so the cursor stands on the last of them, and
    // Ins must pick B3.QLH and not an entry that went.
    key(WIN_FILES, KEY_INS);
    std::vector<std::string> sent = texts_of(WIN_SENDLIST);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].substr(0, 9), "C:\\B3.QLH");
}

TEST_F(FilesTest, LinesOfOtherKindsDoNotOutliveAListing) {
    file("A.TXT", 1);
    // A line that fm_list did not make: its kind is not FM_LINE, and the next listing has to drop
    // it.
    win_add_line(WIN_FILES, "a line left by someone else", -1);
    fm_list();
    std::vector<ListItem*> lines = lines_of(WIN_FILES);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]->kind, FM_LINE);
}

// The directory being listed is removed on the host: the next listing names
// it and shows the nearest directory above that is still there.
TEST_F(FilesTest, ListingADirectoryThatWentShowsTheOneAbove) {
    dir("KEEP/AAA/BBB");
    file("KEEP/X.QLH", 2);
    file("KEEP/AAA/BBB/Y.QLH", 2);
    ASSERT_EQ(dos_chdir("KEEP\\AAA\\BBB"), 0);
    fm_list();
    ASSERT_EQ(texts_of(WIN_FILES).size(), 3u);
    // This takes away the current directory and its parent, so the search for one that is left has
    // to climb two levels, to KEEP.
    fs::remove_all(root / "KEEP" / "AAA");
    fm_list();
    EXPECT_EQ(cwd(), "C:\\KEEP");
    std::vector<ListItem*> lines = lines_of(WIN_FILES);
    // The note comes first, then . and .. and X.QLH, which is why the file is looked up at index
    // 3.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(std::string(lines[0]->text), "C:\\KEEP\\AAA\\BBB is gone; this is C:\\KEEP\\");
    EXPECT_NE(lines[0]->kind, FM_LINE);
    EXPECT_EQ(std::string(lines[3]->text).substr(0, 16), "           X.QLH");
    // The note is no entry: Enter and Ins on it do nothing.
    win_first(WIN_FILES);
    EXPECT_EQ(key(WIN_FILES, KEY_ENTER), 1);
    EXPECT_EQ(key(WIN_FILES, KEY_INS), 1);
    EXPECT_EQ(win_focused(), WIN_FILES);
    EXPECT_EQ(cwd(), "C:\\KEEP");
    // Nothing was picked, but the send list may hold the single empty line that a redraw gives an
    // empty window.
    EXPECT_TRUE(texts_of(WIN_SENDLIST).empty() || texts_of(WIN_SENDLIST) == std::vector<std::string>{""});
    // Walking on from there works as ever.
    ASSERT_TRUE(select(".."));
    key(WIN_FILES, KEY_ENTER);
    EXPECT_EQ(cwd(), "C:\\");
    EXPECT_EQ(texts_of(WIN_FILES).size(), 1u);
    EXPECT_TRUE(fs::exists(root / "KEEP" / "X.QLH"));
}

// Takes from this thread the right to read any directory, as an ordinary
// user lacks it, and gives it back at the end.
class NoReadOverride {
public:
    // Version 3 of the capability calls uses two structures of 32 bits each, and process id 0 in
    // the header means the calling thread. If reading fails, dropped_ stays false and the
    // destructor changes nothing.
    NoReadOverride() {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        if (syscall(SYS_capget, &header, saved_) != 0) return;
        __user_cap_data_struct reduced[2];
        std::memcpy(reduced, saved_, sizeof reduced);
        // Both capabilities have numbers below 32, so they lie in the first structure. Only the
        // effective set is reduced; the permitted set stays, and that is what lets the destructor
        // raise them again.
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        // The header is filled in afresh because the kernel may write to it during the call
        // before.
        header = {_LINUX_CAPABILITY_VERSION_3, 0};
        dropped_ = syscall(SYS_capset, &header, reduced) == 0;
    }
    ~NoReadOverride() {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Restores only after a successful drop; otherwise saved_ may hold nothing but its zeros.
        if (dropped_) syscall(SYS_capset, &header, saved_);
    }
    bool dropped() const { return dropped_; }

private:
    __user_cap_data_struct saved_[2] = {};
    bool dropped_ = false;
};

TEST_F(FilesTest, DirectoryThatCannotBeListedIsLeftAgain) {
    dir("LOCKED");
    file("LOCKED/SECRET.TXT", 1);
    file("A.TXT", 1);
    // Execute without read permission lets a process change into the directory but not list it,
    // which is the case wanted here.
    fs::permissions(root / "LOCKED", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
    fm_list();
    std::vector<std::string> before = texts_of(WIN_FILES);
    ASSERT_TRUE(select("LOCKED"));
    // Lives until the test body ends, also when the test is skipped, so the rights are back before
    // TearDown runs and the folder is cleaned up.
    NoReadOverride guard;
    DosFind find;
    // The test makes sense only if the listing really fails, so this is tried first through the
    // same DOS layer.
    if (!guard.dropped() || dos_findfirst("LOCKED\\*.*", &find, 0x37) == 0)
        GTEST_SKIP() << "this process reads every directory";
    key(WIN_FILES, KEY_ENTER);
    // Changing into LOCKED works but listing it does not, so the files manager has to go back and
    // show the root as before.
    EXPECT_EQ(cwd(), "C:\\");
    EXPECT_EQ(texts_of(WIN_FILES), before);
}

TEST_F(FilesTest, DirectoryWithBlanksInItsNameIsEntered) {
    dir("MY DIR");
    file("MY DIR/X.TXT", 1);
    dir("MY");   // the first word alone names another directory
    fm_list();
    ASSERT_TRUE(select("MY DIR"));
    key(WIN_FILES, KEY_ENTER);
    EXPECT_EQ(cwd(), "C:\\MY DIR");
}

struct LongDirCase {
    const char* label;
    size_t length;
    bool entered;        // a current directory keeps at most 63 characters
};
void PrintTo(const LongDirCase& c, std::ostream* os) { *os << c.label; }

const LongDirCase long_dir_cases[] = {
    {"sixty", 60, true},
    {"sixty_one", 61, false},
    {"seventy", 70, false},
};

class LongDirectory : public FilesTest, public ::testing::WithParamInterface<LongDirCase> {};

TEST_P(LongDirectory, EnteredWhenItsPathFits) {
    const LongDirCase& c = GetParam();
    std::string name(c.length, 'D');
    dir(name);
    file("A.TXT", 1);
    fm_list();
    std::vector<std::string> top = texts_of(WIN_FILES);
    // For 70 characters the line shows only the first 63 of the name, so select() finds it as a
    // cut name; the shorter ones match whole.
    ASSERT_TRUE(select(name));
    key(WIN_FILES, KEY_ENTER);
    std::vector<std::string> t = texts_of(WIN_FILES);
    if (c.entered) {
        EXPECT_EQ(cwd(), "C:\\" + name);
        // The new directory is empty, so only . and .. are listed.
        ASSERT_EQ(t.size(), 2u);
        EXPECT_EQ(t[0].substr(0, 16), "               .");
        EXPECT_EQ(t[1].substr(0, 16), "              ..");
    } else {
        EXPECT_EQ(cwd(), "C:\\");
        EXPECT_EQ(t, top);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongDirectory, ::testing::ValuesIn(long_dir_cases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(FilesTest, EnterInAnEmptyListingDoesNothing) {
    fm_list();   // the root holds nothing
    // The redraw gives the window an empty line, so the keys below meet a current line that is no
    // entry.
    win_redraw(WIN_FILES);
    EXPECT_EQ(key(WIN_FILES, KEY_ENTER), 1);
    EXPECT_EQ(key(WIN_FILES, KEY_INS), 1);
    EXPECT_EQ(cwd(), "C:\\");
    EXPECT_EQ(win_focused(), WIN_FILES);
    // The path still has its starting value, which shows that no document was chosen. Other tests
    // use the same check.
    EXPECT_EQ(std::string(doc_path), "TestM.txt");
}

struct SystemCase {
    const char* label;
    bool fifo;           // else a link that leads nowhere
};
void PrintTo(const SystemCase& c, std::ostream* os) { *os << c.label; }

const SystemCase system_cases[] = {{"fifo", true}, {"broken_link", false}};

class SystemEntry : public FilesTest, public ::testing::WithParamInterface<SystemCase> {};

// Opening a FIFO for reading can block until a writer comes, and the link has no target, so Enter
// must not try to load either of them.
TEST_P(SystemEntry, IsListedWithItsLetterAndEnterLeavesItAlone) {
    const SystemCase& c = GetParam();
    fs::path p = root / "ODD";
    if (c.fifo) ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
    else fs::create_symlink(root / "NOWHERE", p);
    fm_list();
    ASSERT_TRUE(select("ODD"));
    ListItem* line = win_current(WIN_FILES);
    EXPECT_TRUE(line->flags & DOS_A_SYSTEM);
    EXPECT_EQ(std::string(line->text).substr(0, 31), "             ODD        0 bytes");
    std::string text = line->text;
    // The middle one of the three attribute letters is the s for system. The line is shorter than
    // 63 characters, so its end is not cut.
    EXPECT_EQ(text.substr(text.size() - 3), "-sw");
    EXPECT_EQ(key(WIN_FILES, KEY_ENTER), 1);
    EXPECT_EQ(win_focused(), WIN_FILES);
    EXPECT_STREQ(doc_path, "TestM.txt");
    // Neither the path nor the node of a chosen document may be set by an Enter that does nothing.
    EXPECT_EQ(chosen_node, nullptr);
    EXPECT_EQ(cwd(), "C:\\");
}

INSTANTIATE_TEST_SUITE_P(Kinds, SystemEntry, ::testing::ValuesIn(system_cases),
                         [](const auto& info) { return std::string(info.param.label); });

// --- the node store ---

TEST_F(FilesTest, CurrentDirectoryNodesAreReusedMostRecentFirst) {
    dir("ONE");
    dir("TWO");
    FileNode* root_node = fm_current_dir();
    EXPECT_STREQ(root_node->name, "C:\\");
    ASSERT_EQ(dos_chdir("ONE"), 0);
    FileNode* one = fm_current_dir();
    EXPECT_STREQ(one->name, "C:\\ONE\\");
    ASSERT_EQ(dos_chdir("..\\TWO"), 0);
    FileNode* two = fm_current_dir();
    // The directory asked for last stands at the head of the list, which now reads two, one, root.
    EXPECT_EQ(dir_nodes, two);
    ASSERT_EQ(dos_chdir("..\\ONE"), 0);
    // The same pointer comes back: a known directory is moved to the front and gets no second
    // node. The list becomes one, two, root, and the checks below follow it in both directions.
    EXPECT_EQ(fm_current_dir(), one);
    EXPECT_EQ(dir_nodes, one);
    EXPECT_EQ(one->prev, nullptr);
    EXPECT_EQ(one->next, two);
    EXPECT_EQ(two->prev, one);
    EXPECT_EQ(two->next, root_node);
    EXPECT_EQ(root_node->prev, two);
    EXPECT_EQ(root_node->next, nullptr);
}

// --- picking ---

struct PickCase {
    const char* label;
    const char* folder;     // "" = the root
    std::string name;
    bool picked;
};
void PrintTo(const PickCase& c, std::ostream* os) { *os << c.label; }

// In the root 3 + 60 = 63 characters fit and 3 + 61 = 64 do not. In SUB the 58-character name
// would come to 7 + 58 = 65, although 3 + 58 = 61 would fit without the folder.
const PickCase pick_cases[] = {
    {"root", "", "FILE.TXT", true},
    {"subdirectory", "SUB", "FILE.TXT", true},
    {"blanks", "", "MY MAIL.QLH", true},
    // C:\ and the name must fit 63 characters.
    {"sixty_in_root", "", std::string(60, 'N'), true},
    {"sixty_one_in_root", "", std::string(61, 'N'), false},
    {"sixty_three", "", std::string(63, 'N'), false},
    {"seventy", "", std::string(70, 'N'), false},
    {"fits_only_without_folder", "SUB", std::string(58, 'N'), false},
};

class Picking : public FilesTest, public ::testing::WithParamInterface<PickCase> {};

TEST_P(Picking, InsAddsTheFullPathPaddedTo63) {
    const PickCase& c = GetParam();
    std::string folder = c.folder;
    if (!folder.empty()) {
        dir(folder);
        ASSERT_EQ(dos_chdir(folder.c_str()), 0);
    }
    file(fs::path(folder) / c.name, 10);
    fm_list();
    ASSERT_TRUE(select(c.name));
    EXPECT_EQ(key(WIN_FILES, KEY_INS), 1);
    // Ins narrows the files window from 78 columns to 41 to make room for the send list, even when
    // the pick is refused.
    EXPECT_EQ(win_table[WIN_FILES].width, 41);
    std::vector<ListItem*> sent;
    // The send list may also hold an empty line from a redraw, so only lines made by a pick are
    // counted.
    for (ListItem* p : lines_of(WIN_SENDLIST))
        if (p->kind == FM_LINE) sent.push_back(p);
    if (!c.picked) {
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(picked_nodes, nullptr);
        // A refused pick gives its node back: it is on the spare list, and no picked node is left
        // behind.
        EXPECT_NE(spare_nodes, nullptr);
        return;
    }
    std::string path = "C:\\" + (folder.empty() ? "" : folder + "\\") + c.name;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::string(sent[0]->text), padded(path, 63));
    EXPECT_EQ(sent[0]->kind, FM_LINE);
    ASSERT_NE(picked_nodes, nullptr);
    // The send line points to its node, the node to its directory, and the index leads back to the
    // listing line. Del relies on the first of these links.
    EXPECT_EQ(sent[0]->user, picked_nodes);
    EXPECT_EQ(picked_nodes->name, c.name);
    EXPECT_EQ(picked_nodes->dir, fm_current_dir());
    EXPECT_EQ(picked_nodes->index, win_current(WIN_FILES)->tag);
    // The window shows the path from its first inside cell.
    EXPECT_EQ(screen_text(3, 43, 36), padded(path, 36).substr(0, 36));
}

INSTANTIATE_TEST_SUITE_P(Names, Picking, ::testing::ValuesIn(pick_cases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(FilesTest, DirectoryLineIsPickedLikeAFile) {
    dir("SUB");
    fm_list();
    ASSERT_TRUE(select("SUB"));
    key(WIN_FILES, KEY_INS);
    std::vector<std::string> t = texts_of(WIN_SENDLIST);
    ASSERT_EQ(t.size(), 1u);
    // The path of a picked directory is written without a closing backslash, just like that of a
    // file.
    EXPECT_EQ(t[0], padded("C:\\SUB", 63));
}

TEST_F(FilesTest, NothingIsPickedInADirectoryWhosePathIsCut) {
    // C:\ and four names of 14 characters make 62: the path gets no closing '\'.
    std::string deep = "AAAAAAAAAAAAAA/BBBBBBBBBBBBBB/CCCCCCCCCCCCCC/DDDDDDDDDDDDDD";
    dir(deep);
    file(fs::path(deep) / "F", 1);
    std::string dos_deep = deep;
    for (char& c : dos_deep)
        if (c == '/') c = '\\';
    ASSERT_EQ(dos_chdir(dos_deep.c_str()), 0);
    FileNode* node = fm_current_dir();
    EXPECT_EQ(std::strlen(node->name), 62u);
    // Index 61 is the last of the 62 characters. Without the closing backslash a name cannot
    // simply be appended to this path.
    EXPECT_NE(node->name[61], '\\');
    fm_list();
    ASSERT_TRUE(select("F"));
    key(WIN_FILES, KEY_INS);
    // Even a one-character name would need 62 + 1 + 1 = 64 characters, one too many, so Ins and
    // the Enter below are both refused.
    EXPECT_EQ(picked_nodes, nullptr);
    key(WIN_FILES, KEY_ENTER);
    EXPECT_STREQ(doc_path, "TestM.txt");
    EXPECT_EQ(win_focused(), WIN_FILES);
}

TEST_F(FilesTest, PickingTwiceGivesTwoLinesAndDelRemovesOne) {
    file("A.TXT", 1);
    file("B.TXT", 1);
    fm_list();
    ASSERT_TRUE(select("A.TXT"));
    key(WIN_FILES, KEY_INS);
    // There is no check for duplicates: the second Ins on the same entry makes a line and a node
    // of its own.
    key(WIN_FILES, KEY_INS);
    ASSERT_TRUE(select("B.TXT"));
    key(WIN_FILES, KEY_INS);
    ASSERT_EQ(texts_of(WIN_SENDLIST).size(), 3u);

    key(WIN_FILES, KEY_F8);
    EXPECT_EQ(win_focused(), WIN_SENDLIST);
    win_first(WIN_SENDLIST);
    // The node is remembered before Del, because the line that leads to it is gone afterwards.
    FileNode* first_node = static_cast<FileNode*>(win_current(WIN_SENDLIST)->user);
    ASSERT_NE(first_node, nullptr);
    EXPECT_EQ(key(WIN_SENDLIST, KEY_DEL), 1);
    std::vector<std::string> left = texts_of(WIN_SENDLIST);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0], padded("C:\\A.TXT", 63));
    EXPECT_EQ(left[1], padded("C:\\B.TXT", 63));
    // The node moves from the picked list to the head of the spare list; the loop below makes sure
    // that it is not linked in both.
    EXPECT_EQ(spare_nodes, first_node);
    for (FileNode* p = picked_nodes; p; p = p->next) EXPECT_NE(p, first_node);
    // The second A.TXT line has moved up into the first row of the window.
    EXPECT_EQ(screen_text(3, 43, 8), "C:\\A.TXT");
}

TEST_F(FilesTest, KeysThroughTheMainLoop) {
    file("A.TXT", 1);
    file("B.TXT", 2);
    fm_list();
    win_first(WIN_FILES);
    win_redraw(WIN_FILES);
    // Down, Ins, Up, Ins, F8, Del, Esc as the keyboard gives them.
    const uint16_t keys[] = {KEY_DOWN, KEY_INS, KEY_UP, KEY_INS, KEY_F8, KEY_DEL, KEY_ESC};
    for (uint16_t k : keys) {
        keyboard_push(k, 0);
        // One pass handles one key, so each key acts on the focus that the key before it left.
        main_loop_pass();
    }
    EXPECT_EQ(win_focused(), WIN_FILES);
    std::vector<std::string> t = texts_of(WIN_SENDLIST);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0], padded("C:\\A.TXT", 63));
    EXPECT_EQ(screen_text(3, 43, 8), "C:\\A.TXT");
    keyboard_push(KEY_ESC, 0);
    main_loop_pass();
    EXPECT_EQ(win_focused(), WIN_BODY);
    // Closing the files manager gives its window the full width again.
    EXPECT_EQ(win_table[WIN_FILES].width, 78);
}

TEST_F(FilesTest, DelInAnEmptySendListDeletesNothing) {
    // Enters the send list the way F8 would, with the files manager as the window to return to.
    win_push_focus(WIN_FILES);
    win_focus(WIN_SENDLIST);
    // The redraw creates the empty line that Del then finds under the cursor.
    win_redraw(WIN_SENDLIST);
    std::vector<ListItem*> before = lines_of(WIN_SENDLIST);
    EXPECT_EQ(key(WIN_SENDLIST, KEY_DEL), 1);
    // The empty line must still be the same object, and no node may reach the spare list, since
    // none belonged to it.
    EXPECT_EQ(lines_of(WIN_SENDLIST), before);
    EXPECT_EQ(spare_nodes, nullptr);
    // A pick made now is the list's first line.
    file("A.TXT", 1);
    fm_list();
    ASSERT_TRUE(select("A.TXT"));
    key(WIN_FILES, KEY_INS);
    std::vector<std::string> t = texts_of(WIN_SENDLIST);
    // The pick takes the place of the empty line, so no blank entry stays in the list.
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0], padded("C:\\A.TXT", 63));
}

TEST_F(FilesTest, UnpickFindsTheNodeByNameWhenTheLineHasNone) {
    file("A.TXT", 1);
    fm_list();
    ListItem* line = lines_of(WIN_FILES)[0];
    // Works straight on a listing line, without the send list, and hangs the node on that line.
    ASSERT_EQ(fm_pick(line), 1);
    FileNode* node = picked_nodes;
    // Without this link fm_unpick has to search the picked nodes for the entry's name.
    line->user = nullptr;
    EXPECT_EQ(fm_unpick(line), 1);
    EXPECT_EQ(picked_nodes, nullptr);
    EXPECT_EQ(spare_nodes, node);
    // Nothing is picked any more, so the call reports 0 and moves no node.
    EXPECT_EQ(fm_unpick(line), 0);
    // A node taken again comes back cleared.
    ASSERT_EQ(fm_pick(line), 1);
    EXPECT_EQ(picked_nodes, node);
    // This link could still point into the spare list if the node were reused as it was.
    EXPECT_EQ(node->next, nullptr);
    EXPECT_STREQ(node->name, "A.TXT");
}

TEST_F(FilesTest, EntryPathOfAPickedFile) {
    dir("SUB");
    file("SUB/DOC.QLH", 5);
    ASSERT_EQ(dos_chdir("SUB"), 0);
    fm_list();
    ASSERT_TRUE(select("DOC.QLH"));
    char dest[64];
    // The buffer is filled with a letter first, so the zeros checked after the path must have been
    // written by the call.
    std::memset(dest, 'z', sizeof dest);
    ASSERT_EQ(fm_entry_path(dest, sizeof dest, win_current(WIN_FILES)), 1);
    EXPECT_STREQ(dest, "C:\\SUB\\DOC.QLH");
    for (size_t i = std::strlen(dest); i < sizeof dest; ++i) EXPECT_EQ(dest[i], '\0');
}

// --- keys ---

TEST_F(FilesTest, F2ChoosesTheEntryWithoutLoading) {
    file("DOC.QLH", 5);
    fm_list();
    ASSERT_TRUE(select("DOC.QLH"));
    // F2 sets the same path and node as Enter does, but the files manager keeps the focus.
    EXPECT_EQ(key(WIN_FILES, KEY_F2), 1);
    EXPECT_STREQ(doc_path, "C:\\DOC.QLH");
    ASSERT_NE(chosen_node, nullptr);
    EXPECT_STREQ(chosen_node->name, "DOC.QLH");
    EXPECT_EQ(win_focused(), WIN_FILES);
}

// Stands for the header editor's procedure: records the messages it gets.
std::vector<uint16_t> editor_messages;
// Takes the place of the editor's own procedure and keeps only the message numbers, which is all
// that the open test compares.
int16_t editor_recorder(int, uint16_t msg, uint16_t, MsgParam) {
    editor_messages.push_back(msg);
    return 1;
}

struct OpenCase {
    const char* label;
    int opener;          // the window the files manager returns to
    bool editor_reopened;
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.label; }

const OpenCase open_cases[] = {
    {"from_the_main_window", WIN_BODY, false},
    {"from_the_header_editor", WIN_EDITHDR, true},
};

class OpenFile : public FilesTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenFile, EnterLoadsTheEntryAndReturns) {
    const OpenCase& c = GetParam();
    editor_messages.clear();
    win_set_proc(WIN_EDITHDR, editor_recorder);
    // Takes away the WIN_BODY that SetUp pushed, so that the opener of the case is the window to
    // return to.
    win_pop_focus();
    win_push_focus(c.opener);
    dir("SUB");
    file("SUB/DOC.QLH", 20);
    ASSERT_EQ(dos_chdir("SUB"), 0);
    fm_list();
    ASSERT_TRUE(select("DOC.QLH"));
    EXPECT_EQ(key(WIN_FILES, KEY_ENTER), 1);
    EXPECT_STREQ(doc_path, "C:\\SUB\\DOC.QLH");
    ASSERT_NE(chosen_node, nullptr);
    EXPECT_STREQ(chosen_node->name, "DOC.QLH");
    EXPECT_EQ(chosen_node->dir, fm_current_dir());
    EXPECT_EQ(win_focused(), c.opener);
    // The header editor gets exactly one MSG_USER0 when the files manager returns to it; from the
    // main window it gets no message at all.
    EXPECT_EQ(editor_messages, c.editor_reopened ? std::vector<uint16_t>{MSG_USER0} : std::vector<uint16_t>{});
    // The working directory stays the one listed.
    EXPECT_EQ(cwd(), "C:\\SUB");
}

INSTANTIATE_TEST_SUITE_P(Openers, OpenFile, ::testing::ValuesIn(open_cases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(FilesTest, EnterOnADocumentShowsItInTheMailWindows) {
    dir("MAILS");
    {
        // The inner block closes the stream, so the text is on the disk before the file is listed
        // and loaded.
        std::ofstream out(root / "MAILS" / "NOTE.QLH", std::ios::binary);
        // Lines end in a single CR, and the empty line between two of them separates the header
        // from the body.
        out << "From: ann@example.org\rSubject: Lunch\r\rSee you at noon.\r";
    }
    ASSERT_EQ(dos_chdir("MAILS"), 0);
    fm_list();
    ASSERT_TRUE(select("NOTE.QLH"));
    key(WIN_FILES, KEY_ENTER);
    EXPECT_EQ(win_focused(), WIN_BODY);
    std::vector<std::string> header = texts_of(WIN_HEADER);
    EXPECT_EQ(header, (std::vector<std::string>{"From: ann@example.org", "Subject: Lunch"}));
    std::vector<std::string> body = texts_of(WIN_BODY);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body[0], "See you at noon.");
}

TEST_F(FilesTest, EnterOnAFileThatVanishedKeepsTheScreenAndTheDisk) {
    file("KEEP.TXT", 3);
    file("GONE.QLH", 5);
    fm_list();
    ASSERT_TRUE(select("GONE.QLH"));
    // The line is still listed, so Enter goes through its usual steps: it sets the path and
    // returns to the main window although there is nothing to load.
    fs::remove(root / "GONE.QLH");
    EXPECT_EQ(key(WIN_FILES, KEY_ENTER), 1);
    EXPECT_STREQ(doc_path, "C:\\GONE.QLH");
    EXPECT_EQ(win_focused(), WIN_BODY);
    EXPECT_TRUE(fs::exists(root / "KEEP.TXT"));
    EXPECT_EQ(fs::file_size(root / "KEEP.TXT"), 3u);
}

TEST_F(FilesTest, NameOf63CharactersCannotBeOpened) {
    std::string name(63, 'L');
    file(name, 5);
    fm_list();
    ASSERT_TRUE(select(name));
    EXPECT_EQ(key(WIN_FILES, KEY_ENTER), 1);
    EXPECT_STREQ(doc_path, "TestM.txt");
    EXPECT_EQ(chosen_node, nullptr);
    EXPECT_EQ(win_focused(), WIN_FILES);
    EXPECT_EQ(picked_nodes, nullptr);
}

struct FrameCase {
    const char* label;
    uint16_t first_key;     // in WIN_FILES
    uint16_t second_key;    // in the window the first key focused, 0 = none
    int focused;
    uint16_t files_width;
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.label; }

// Closing leaves the window at 78 columns. Once F8 has shown the send list the width stays 41,
// also after the focus has come back.
const FrameCase frame_cases[] = {
    {"esc_closes", KEY_ESC, 0, WIN_BODY, 78},
    {"f9_closes", KEY_F9, 0, WIN_BODY, 78},
    {"f8_shows_send_list", KEY_F8, 0, WIN_SENDLIST, 41},
    {"esc_leaves_send_list", KEY_F8, KEY_ESC, WIN_FILES, 41},
    {"f8_leaves_send_list", KEY_F8, KEY_F8, WIN_FILES, 41},
};

class FilesFrames : public FilesTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FilesFrames, KeysMoveTheFocusAndTheFrame) {
    const FrameCase& c = GetParam();
    file("A.TXT", 1);
    fm_list();
    EXPECT_EQ(key(WIN_FILES, c.first_key), 1);
    if (c.second_key) {
        // The second key goes to the window that has the focus now, which in these cases is the
        // send list.
        EXPECT_EQ(key(win_focused(), c.second_key), 1);
    }
    EXPECT_EQ(win_focused(), c.focused);
    EXPECT_EQ(win_table[WIN_FILES].width, c.files_width);
    // Only the width may change; position and height stay the same in every case.
    EXPECT_EQ(win_table[WIN_FILES].row, 3);
    EXPECT_EQ(win_table[WIN_FILES].col, 1);
    EXPECT_EQ(win_table[WIN_FILES].height, 21);
}

INSTANTIATE_TEST_SUITE_P(Keys, FilesFrames, ::testing::ValuesIn(frame_cases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(FilesTest, OnlyCommandsAreHandled) {
    const uint16_t messages[] = {MSG_KEY, MSG_CHAR, MSG_SYSKEY, MSG_USER0};
    for (uint16_t m : messages) {
        // Escape would close the window as a command, but under any of these messages it must be
        // left unhandled, which is what 0 reports.
        EXPECT_EQ(fm_files_proc(WIN_FILES, m, KEY_ESC, KEY_ESC), 0) << m;
        EXPECT_EQ(fm_sendlist_proc(WIN_SENDLIST, m, KEY_ESC, KEY_ESC), 0) << m;
    }
    EXPECT_EQ(win_focused(), WIN_FILES);
}

TEST_F(FilesTest, DownGoesToTheListNavigation) {
    file("A.TXT", 1);
    file("B.TXT", 1);
    fm_list();
    win_first(WIN_FILES);
    EXPECT_EQ(key(WIN_FILES, KEY_DOWN), 1);
    EXPECT_EQ(win_item_index(WIN_FILES), 1);
    // Row 4 is the second line. The name B.TXT comes after 11 blanks from column 1, so column 12
    // is its first letter.
    EXPECT_EQ(video_cell(4, 12) >> 8, ATTR_HIGHLIGHT);
}

struct EraseCase {
    const char* label;
    bool is_dir;
    bool box;
};
void PrintTo(const EraseCase& c, std::ostream* os) { *os << c.label; }

// The box depends on the archive bit of the entry: the new file carries it, the directory does
// not.
const EraseCase erase_cases[] = {
    {"file_with_archive_bit", false, true},
    {"directory_without_it", true, false},
};

class EraseBox : public FilesTest, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(EraseBox, ShiftDelShowsTheBoxAndErasesNothing) {
    const EraseCase& c = GetParam();
    if (c.is_dir) dir("ENTRY");
    else file("ENTRY", 9);
    fm_list();
    ASSERT_TRUE(select("ENTRY"));
    EXPECT_EQ(key(WIN_FILES, KEY_SHIFT_DEL), 1);
    EXPECT_TRUE(fs::exists(root / "ENTRY"));
    if (!c.box) {
        EXPECT_EQ(win_focused(), WIN_FILES);
        // Without the box the pop-up window must not even have been given lines.
        EXPECT_EQ(win_table[WIN_POPUP].first_visible, nullptr);
        EXPECT_TRUE(popup_messages.empty());
        return;
    }
    EXPECT_EQ(win_focused(), WIN_POPUP);
    // The newest entry of the focus stack is at index 0, so the box returns to the files manager
    // when it closes.
    EXPECT_EQ(focus_stack[0], WIN_FILES);
    ASSERT_EQ(popup_messages.size(), 1u);
    EXPECT_EQ(popup_messages[0].first, MSG_KEY);
    EXPECT_EQ(popup_messages[0].second, KEY_F10);
    std::vector<std::string> t = texts_of(WIN_POPUP);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[1], "    You shall definitively");
    EXPECT_EQ(t[2], "       erase this file!");
    EXPECT_EQ(t[3], "       RET = Yes, ....");
    // The screen row belongs to the third line, t[2]: 7 blanks and 16 letters make the 23 cells
    // compared.
    EXPECT_EQ(screen_text(12, 25, 23), "       erase this file!");
    // A second time the box keeps its four lines.
    key(WIN_FILES, KEY_SHIFT_DEL);
    EXPECT_EQ(texts_of(WIN_POPUP).size(), 4u);
    // Showing the box twice, with no answer given, leaves the file with its 9 bytes.
    EXPECT_EQ(fs::file_size(root / "ENTRY"), 9u);
}

INSTANTIATE_TEST_SUITE_P(Entries, EraseBox, ::testing::ValuesIn(erase_cases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
