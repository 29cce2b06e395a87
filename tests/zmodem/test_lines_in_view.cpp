// What of a transfer a person can read in the Zmodem window: the newest line
// (the progress line, an outcome) in view however many lines came before,
// outcome and closing lines within the window's width with the end of a long
// name kept, and a receive the sender closes at once called complete.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fake_port.h"
#include "support/helpers.h"
#include "ui/window.h"

namespace {

// Checks the text a transfer leaves behind, mostly by calling the engine's reporting methods
// directly with no bytes on the line. The Width tests call BeginBatch, then BeginFile or NameFile,
// then EndFile on a WatchedZmodem, which gathers progress and outcome lines as strings to compare.
// The InView tests use a plain Zmodem that writes to the window, and read the result back from the
// screen or from the window's list of lines. Closing alone runs a whole Receive, against replies
// scripted on the port. Tables of named cases feed the parameterized tests.
constexpr int WIDTH = 78;
constexpr int HEIGHT = 6;   // rows of the Zmodem window in the view tests

// Gives n characters in all, end included: long_name(27, "-1.TXT") is 21 L's and the 6 of the end.
// n must not be below end.size(), or the unsigned subtraction wraps to a huge count and the string
// constructor throws.
std::string long_name(size_t n, const std::string& end) { return std::string(n - end.size(), 'L') + end; }

bool ends_with(const std::string& s, const std::string& end) {
    // The size test comes first because s.size() - end.size() would wrap for a shorter s, and
    // compare throws on a start past the end.
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// ---- the end of a name ----

struct TailCase {
    const char* name;
    std::string text;
    int room;
    std::string shown;
};
// GoogleTest finds this overload by the argument's type and prints the case's name in a failure
// instead of the struct's raw bytes.
void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }

class Tail : public ::testing::TestWithParam<TailCase> {};

TEST_P(Tail, KeepsTheEndOfALongName) {
    const TailCase& c = GetParam();
    // Room for 63 characters and the terminator, the limit that the case with room 200 runs into.
    char out[64];
    name_tail(out, sizeof out, c.text.c_str(), c.room);
    EXPECT_EQ(std::string(out), c.shown);
}

// The room counts the three dots: 11 characters into room 10 give the dots and the last 7. A room
// of 1 is raised to 4, enough for the dots and one character. A room of 200 is held to the 63 the
// buffer takes, so 60 characters of the name follow the dots. The last argument makes each case's
// name part of the test's name, so names must be unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, Tail,
    ::testing::Values(TailCase{"ShortStaysWhole", "REPORT.TXT", 30, "REPORT.TXT"},
                      TailCase{"JustFits", "ABCDEFGHIJ", 10, "ABCDEFGHIJ"},
                      TailCase{"OneOverShowsTheEnd", "ABCDEFGHIJK", 10, "...EFGHIJK"},
                      TailCase{"NumberedNameKeepsItsNumber", long_name(125, "-1.TXT"), 30,
                               "..." + long_name(27, "-1.TXT")},
                      TailCase{"RoomBelowFourIsFour", "ABCDEFGHIJ", 1, "...J"},
                      TailCase{"RoomPastTheBufferIsTheBuffer", long_name(100, "END"), 200,
                               "..." + long_name(60, "END")}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- outcome lines within the width ----

class Width : public ::testing::Test {
protected:
    void SetUp() override {
        ui_init();
        use_test_clock();
    }
    // The clock is shared by the whole program, so the host's is put back for the tests that
    // follow.
    void TearDown() override { dos_use_host_clock(); }
    FakePort port;
    WatchedZmodem z{&port};
};

struct OutcomeCase {
    const char* name;
    bool sending;
    std::string file;
    int64_t length, from, end_at;
    const char* note;        // file_note of a whole file
    FileEnd how;
    const char* why;
    // Its size is also the exact number of outcome lines expected, so an extra or a lost line
    // fails the case.
    std::vector<std::string> starts;   // the start of each outcome line
    std::vector<std::string> holds;    // texts each found on some outcome line
};
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

// Width is already a Test, so the parameter comes from WithParamInterface; TestWithParam would
// bring in a second Test base.
class Outcomes : public Width, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(Outcomes, SayEverythingWithinTheWidth) {
    const OutcomeCase& c = GetParam();
    z.BeginBatch(c.sending);
    z.BeginFile(c.file.c_str(), c.length, c.from);
    z.Progress(c.end_at);
    // The note goes straight into the engine's own buffer, and has to be there before EndFile,
    // which builds the outcome lines from it.
    if (c.note) std::snprintf(z.file_note, sizeof z.file_note, "%s", c.note);
    z.EndFile(c.how, c.why);
    // Fatal, since the loop below indexes outcomes by the positions in starts.
    ASSERT_EQ(z.outcomes.size(), c.starts.size()) << z.all_lines();
    for (size_t i = 0; i < c.starts.size(); ++i) {
        // rfind with position 0 can match only at the start, so this asks whether the line begins
        // with the text.
        EXPECT_EQ(z.outcomes[i].rfind(c.starts[i], 0), 0u) << z.outcomes[i];
        EXPECT_LE(z.outcomes[i].size(), static_cast<size_t>(WIDTH)) << z.outcomes[i];
    }
    for (const std::string& text : c.holds) {
        bool found = false;
        for (const std::string& line : z.outcomes) found = found || line.find(text) != std::string::npos;
        EXPECT_TRUE(found) << text << "\n" << z.all_lines();
    }
    // The progress line fits too, and keeps the name's end.
    ASSERT_FALSE(z.progress.empty());
    EXPECT_LE(z.progress[0].size(), static_cast<size_t>(WIDTH)) << z.progress[0];
}

// 119 L's and "-1.TXT": at 125 characters the name alone is wider than the window, so each line
// showing it has to cut it.
const std::string NUMBERED = long_name(125, "-1.TXT");

// A whole file reads "Received" or "Sent" and its byte count; the other ends read name, colon and
// reason. Expected texts stop at "bytes in " because the figures after it depend on time. A note,
// or the part kept of a long name, goes on a second line indented by two blanks. In the resumed
// case 115200 - 59392 gives the 55808 moved.
INSTANTIATE_TEST_SUITE_P(
    Cases, Outcomes,
    ::testing::Values(
        OutcomeCase{"ShortNameOnOneLine", false, "paced.bin", 115200, 0, 115200, nullptr, FILE_WHOLE, nullptr,
                    {"Received paced.bin: 115200 bytes in "}, {}},
        OutcomeCase{"ResumedNoteOnASecondLine", false, "a-rather-long-file-name.bin", 115200, 59392, 115200,
                    "resumed 59392, moved 55808", FILE_WHOLE, nullptr,
                    {"Received a-rather-long-file-name.bin: 115200 bytes in ", "  (resumed 59392, moved 55808)"},
                    {}},
        OutcomeCase{"LongNameKeepsItsNumber", false, NUMBERED, 5000, 0, 5000, nullptr, FILE_WHOLE, nullptr,
                    {"Received ..."}, {"LLLL-1.TXT: 5000 bytes in "}},
        OutcomeCase{"LongNameAndNote", false, NUMBERED, 5000, 1000, 5000, "resumed 1000, moved 4000", FILE_WHOLE,
                    nullptr, {"Received ...", "  (resumed 1000, moved 4000)"}, {"LL-1.TXT: 5000 bytes in "}},
        OutcomeCase{"PartKeptOfALongName", false, NUMBERED, 5000, 0, 1000, nullptr, FILE_PARTIAL,
                    "the sender ended the file early", {"...", "  kept 1000 of 5000 bytes"},
                    {"LL-1.TXT: the sender ended the file early"}},
        OutcomeCase{"SentShortName", true, "REPORT.TXT", 5000, 0, 5000, nullptr, FILE_WHOLE, nullptr,
                    {"Sent REPORT.TXT: 5000 bytes in "}, {}},
        OutcomeCase{"NotSentAtAByte", true, "REPORT.TXT", 5000, 0, 2048, nullptr, FILE_FAILED,
                    "no answer from the receiver", {"REPORT.TXT: no answer from the receiver at 2048 of 5000 bytes"},
                    {}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Width, TheProgressLineOfALongNameShowsItsEnd) {
    z.BeginBatch(false);
    z.BeginFile(NUMBERED.c_str(), 5000, 0);
    ASSERT_EQ(z.progress.size(), 1u);
    EXPECT_EQ(z.progress[0].rfind("...", 0), 0u) << z.progress[0];
    EXPECT_NE(z.progress[0].find("LL-1.TXT  0 of 5000 (0%)"), std::string::npos) << z.progress[0];
}

TEST_F(Width, AControlByteInANameIsShownAsAQuestionMark) {
    z.BeginBatch(false);
    // ESC and 0x9B each become one question mark, while the printable "[2J" between them stays.
    // The hex escapes end where they should because '[' and '-' are not hex digits.
    std::string name = long_name(100, "\x1b[2J\x9b-1.TXT");
    z.BeginFile(name.c_str(), 10, 0);
    z.Progress(10);
    z.EndFile(FILE_WHOLE);
    ASSERT_EQ(z.outcomes.size(), 1u);
    EXPECT_NE(z.outcomes[0].find("L?[2J?-1.TXT: 10 bytes in "), std::string::npos) << z.outcomes[0];
}

struct SkipCase {
    const char* name;
    int skipped;
    std::string closing;
};
void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

class Skipped : public Width, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(Skipped, TheClosingLineNamesTheEndOfTheSkippedFile) {
    const SkipCase& c = GetParam();
    z.BeginBatch(true);
    for (int i = 0; i < c.skipped; ++i) {
        // A skipped file is only named, never begun, so it has no length or progress.
        z.NameFile(NUMBERED.c_str());
        z.EndFile(FILE_SKIPPED);
    }
    std::string closing = z.ClosingLine();
    EXPECT_LE(closing.size(), static_cast<size_t>(WIDTH)) << closing;
    // The fixed words before the dots take 38 of the 78 columns; with " and 2 more" taking 11, 29
    // are left for the dots and the end of the name.
    EXPECT_EQ(closing.rfind("Send incomplete: the receiver skipped ...", 0), 0u) << closing;
    EXPECT_TRUE(ends_with(closing, c.closing)) << closing;
}

INSTANTIATE_TEST_SUITE_P(Cases, Skipped,
                         ::testing::Values(SkipCase{"One", 1, "LL-1.TXT"}, SkipCase{"Three", 3, "LL-1.TXT and 2 more"}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- the newest line in view ----

class InView : public Width {
protected:
    void SetUp() override {
        // The base set-up runs ui_init, which has to come before the window is given its frame.
        Width::SetUp();
        win_set_frame(WIN_ZMODEM, 3, 1, HEIGHT, 78, WF_ALL);
    }
    // The text on the window's row r, trailing blanks dropped.
    static std::string row(int r) {
        // The window's top row is screen row 3, so r counts from 0 at the top to HEIGHT - 1 at the
        // bottom.
        std::string s = screen_text(3 + r, 1, 78);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }
    // Lines go to the window, as the program's engine puts them there.
    FakePort window_port;
    // Not the inherited z: that one gathers its lines for the test, and these tests need them in
    // the window.
    Zmodem w{&window_port};
};

struct FillCase {
    const char* name;
    int before;   // status lines before the file
};
void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

class Fill : public InView, public ::testing::WithParamInterface<FillCase> {};

TEST_P(Fill, TheProgressLineAndTheOutcomeShowOnTheLastRows) {
    int before = GetParam().before;
    for (int i = 0; i < before; ++i) w.Status("line %d", i);
    w.BeginBatch(false);
    w.BeginFile("paced.bin", 5000, 0);
    // Row of the progress line, which is line number before + 1. With 5 lines before it, it takes
    // the sixth and last row, 5; with 6 or 3000 the list has scrolled and it is on row 5 again.
    int last = before + 1 <= HEIGHT ? before : HEIGHT - 1;
    EXPECT_EQ(row(last), "paced.bin  0 of 5000 (0%)");
    if (before > 0) {
        EXPECT_EQ(row(last - 1), "line " + std::to_string(before - 1));
    }
    w.Progress(5000);
    w.EndFile(FILE_WHOLE);
    // Same row as the progress line: the outcome replaces it and adds no line.
    EXPECT_EQ(row(last).rfind("Received paced.bin: 5000 bytes in ", 0), 0u) << row(last);
    w.Status("%s", w.ClosingLine());
    // The closing line is one further down. After an empty start it is on row 1; with 5 lines
    // before, 7 lines no longer fit in 6 rows, so the list scrolls and it lands on row 5.
    int closing = before + 2 <= HEIGHT ? before + 1 : HEIGHT - 1;
    EXPECT_EQ(row(closing), "Receive complete");
}

INSTANTIATE_TEST_SUITE_P(Cases, Fill,
                         ::testing::Values(FillCase{"Empty", 0}, FillCase{"OneRowLeft", HEIGHT - 1},
                                           FillCase{"JustFull", HEIGHT}, FillCase{"Thousands", 3000}),
                         [](const auto& i) { return std::string(i.param.name); });

// Lines reported while a file moves go above its progress line, which stays
// the newest; the outcome takes its place.
TEST_F(InView, LinesReportedMeanwhileGoAboveTheProgressLine) {
    for (int i = 0; i < 30; ++i) w.Status("line %d", i);
    w.BeginBatch(false);
    w.BeginFile("noisy.bin", 5000, 0);
    for (int i = 0; i < 3; ++i) w.Status("Bad CRC");
    // 84 characters with both names filled in, so it breaks before "as:" and takes two rows. From
    // the bottom up the window then holds the progress line, these two rows and the Bad CRC lines.
    w.Status("origin from:%s saved as:%s<<", std::string(30, 'A').c_str(), std::string(30, 'B').c_str());
    EXPECT_EQ(row(HEIGHT - 1), "noisy.bin  0 of 5000 (0%)");
    EXPECT_EQ(row(HEIGHT - 2).rfind("  as:", 0), 0u) << row(HEIGHT - 2);
    EXPECT_EQ(row(HEIGHT - 4), "Bad CRC");
    w.Progress(5000);
    w.EndFile(FILE_WHOLE);
    EXPECT_EQ(row(HEIGHT - 1).rfind("Received noisy.bin: 5000 bytes in ", 0), 0u) << row(HEIGHT - 1);
    std::vector<std::string> lines = texts_of(WIN_ZMODEM);
    // 30 lines before the file, 3 Bad CRC, 2 rows of the wrapped line and 1 outcome. Index 30 is
    // the first Bad CRC, as the progress line was moved down past it.
    EXPECT_EQ(lines.size(), 30u + 3 + 2 + 1);
    EXPECT_EQ(lines[30], "Bad CRC");
}

// Lines scrolled away from by the user before the transfer: the newest
// still comes into view.
TEST_F(InView, ALongListScrolledToItsTopStillShowsTheNewest) {
    for (int i = 0; i < 500; ++i) w.Status("line %d", i);
    // Puts the view at the oldest line, so the next Status has to bring it all the way back.
    win_first(WIN_ZMODEM);
    w.Status("newest");
    EXPECT_EQ(row(HEIGHT - 1), "newest");
    EXPECT_EQ(row(0), "line " + std::to_string(500 - HEIGHT + 1));
}

// A status line wider than the window goes on at its last blank that fits;
// one without a blank to break at stays whole, for the frame to cut.
TEST_F(InView, AStatusLineWiderThanTheWindowGoesOnOnASecondRow) {
    win_set_frame(WIN_ZMODEM, 3, 1, HEIGHT, 40, WF_ALL);
    w.Status("origin from:%s saved as:%s<<", "AAAAAAAAAAAAAAAAAAAA", ".\\BBBBBBBBBBBBBBBBBBBB");
    std::vector<std::string> lines = texts_of(WIN_ZMODEM);
    ASSERT_EQ(lines.size(), 2u);
    // 38 characters; the next word would pass column 40. The blank at the break is dropped and the
    // second row starts with two of its own.
    EXPECT_EQ(lines[0], "origin from:AAAAAAAAAAAAAAAAAAAA saved");
    EXPECT_EQ(lines[1], "  as:.\\BBBBBBBBBBBBBBBBBBBB<<");
    w.Status("%s", std::string(50, 'w').c_str());
    EXPECT_EQ(texts_of(WIN_ZMODEM).back(), std::string(50, 'w'));
}

// ---- a receive the sender closes at once ----

struct CloseCase {
    const char* name;
    bool zfin_at_once;
    const char* closing;
    bool whole;
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class Closing : public ::testing::TestWithParam<CloseCase> {
protected:
    // A fatal failure here keeps the test body from running without its folder.
    void SetUp() override { ASSERT_TRUE(drive.make("zm_view_", std::filesystem::path("Korvane") / "Mails")); }
    void TearDown() override { drive.remove(); }
    TestDrive drive;
    FakePort port;
    WatchedZmodem z{&port};
    Encoder e{true};
};

TEST_P(Closing, SaysWhetherTheSessionEndedAsTheSenderMeantIt) {
    const CloseCase& c = GetParam();
    if (c.zfin_at_once) {
        // The sender answers the receiver's invitation with ZFIN, then the receiver's own ZFIN
        // with the closing "OO". Without these two replies the port stays silent and Receive has
        // to give up waiting.
        port.when(e.hex(ZRINIT, 0, 0x27), e.hex(ZFIN));
        port.when(e.hex(ZFIN), bytes_of("OO"));
    }
    // Zero in both cases, so the return value cannot tell a session closed properly from silence;
    // ClosingLine and AllWhole do. A session without files counts as whole if the sender closed
    // it.
    EXPECT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_STREQ(z.ClosingLine(), c.closing) << z.all_lines();
    EXPECT_EQ(z.AllWhole(), c.whole);
}

INSTANTIATE_TEST_SUITE_P(Cases, Closing,
                         ::testing::Values(CloseCase{"ZfinAtOnceIsComplete", true, "Receive complete", true},
                                           CloseCase{"SilenceIsNothingReceived", false, "Nothing received", false}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
