// Directory search of the DOS services on a real temporary folder: order,
// attributes, masks, patterns, packed dates and several searches at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_dos_tree.h"
#include "support/case_names.h"

namespace {

// The volume bit is the one left out; a row of its own below shows that it adds nothing to a
// listing.
constexpr uint8_t ALL = DOS_A_RDONLY | DOS_A_HIDDEN | DOS_A_SYSTEM | DOS_A_DIR | DOS_A_ARCH;   // 0x37

class DosFindTest : public DosTree {
protected:
    // The base set-up goes first, because the helpers used here write into the tree it prepares.
    // The exact lists further down depend on this set of names, so a file added here has to be
    // added to those lists too.
    void SetUp() override {
        DosTree::SetUp();
        dir("KORVANE/MAILS");
        dir("KORVANE/HowTo");
        // Upper and lower case are mixed on purpose: sorting by bytes would put HowTo, MAILS and
        // Zeta before ab.txt, while the lists expect case to be ignored. The lengths of 1, 2 and 3
        // bytes are what the Sizes test reads back.
        file("KORVANE/b.txt", "bb");
        file("KORVANE/A.TXT", "a");
        file("KORVANE/c.Txt", "ccc");
        file("KORVANE/Zeta");
        file("KORVANE/.hidden");
        file("KORVANE/notes.md");
        file("KORVANE/ab.txt");
        file("KORVANE/x.tar.gz");
        file("ROOTFILE.TXT");
        dir("Empty");
        // A fifo is neither file nor directory. It is listed only when the mask has the system
        // bit.
        ASSERT_EQ(mkfifo(host("KORVANE/pipe").c_str(), 0644), 0);
        // Names DOS cannot reach are not listed.
        file("KORVANE/bad:name");
        file("KORVANE/what?");
        // Path resolution drops trailing blanks from a name, so no DOS path could lead back to
        // this entry.
        file("KORVANE/trail ");
        fs::create_directories(base + "/outside");
        // This link leads out of the drive's folder to a folder that exists, and it is missing
        // even from the listing with the full mask. The link on the next line stays inside and is
        // listed as a directory.
        fs::create_symlink(base + "/outside", host("KORVANE/escape"));
        fs::create_symlink(host("KORVANE/MAILS"), host("KORVANE/inlink"));
    }

    // Every name a search hands out, in order.
    std::vector<std::string> list(const char* pattern, uint8_t mask) {
        std::vector<std::string> names;
        DosFind f;
        // A result of 0 means f holds an entry, so the first and the following entries go through
        // the same body and -1 ends the loop. A search that fails at once gives an empty list.
        for (int r = dos_findfirst(pattern, &f, mask); r == 0; r = dos_findnext(&f)) {
            names.push_back(f.name);
            // A search that never ended would hang the test; with this cap it returns 1001 names
            // and fails the comparison instead.
            if (names.size() > 1000) break;
        }
        return names;
    }
    // Runs the search until a record carries exactly this name, case included, and returns a copy
    // of it. The pattern may match many entries, so the same wildcard serves for looking up
    // different ones.
    DosFind entry(const char* pattern, const std::string& name, uint8_t mask = ALL) {
        DosFind f;
        for (int r = dos_findfirst(pattern, &f, mask); r == 0; r = dos_findnext(&f))
            if (name == f.name) return f;
        // ADD_FAILURE records the failure without leaving the function, which the fatal macros
        // cannot do here because a value must be returned. The caller then compares against an
        // empty record and fails there as well.
        ADD_FAILURE() << name << " not found by " << pattern;
        return DosFind{};
    }
};

using Names = std::vector<std::string>;

struct ListCase {
    const char* what;
    const char* pattern;
    uint8_t mask;
    // The complete listing in its expected order; an empty list means that findfirst already
    // fails.
    Names names;
};

// Plain files come with whatever mask is given; the directory, hidden and system bits each add
// their kind. An entry of two kinds would need both bits. In patterns the last dot separates name
// and extension. With a?.txt the question mark may match nothing at the end, so A.TXT fits beside
// ab.txt. With a*z.txt the star takes the rest of the name and the z after it is ignored. The
// pattern *. demands an empty extension, which leaves out .hidden.
const ListCase list_cases[] = {
    {"everything, dot entries first", "C:\\KORVANE\\*.*", ALL,
     {".", "..", ".hidden", "A.TXT", "ab.txt", "b.txt", "c.Txt", "HowTo", "inlink", "MAILS", "notes.md", "pipe",
      "x.tar.gz", "Zeta"}},
    {"plain files only with mask 0", "C:\\KORVANE\\*.*", 0,
     {"A.TXT", "ab.txt", "b.txt", "c.Txt", "notes.md", "x.tar.gz", "Zeta"}},
    {"read-only and archive bits do not filter", "C:\\KORVANE\\*.*", DOS_A_RDONLY | DOS_A_ARCH,
     {"A.TXT", "ab.txt", "b.txt", "c.Txt", "notes.md", "x.tar.gz", "Zeta"}},
    {"directories", "C:\\KORVANE\\*.*", DOS_A_DIR,
     {".", "..", "A.TXT", "ab.txt", "b.txt", "c.Txt", "HowTo", "inlink", "MAILS", "notes.md", "x.tar.gz", "Zeta"}},
    {"hidden", "C:\\KORVANE\\*.*", DOS_A_HIDDEN,
     {".hidden", "A.TXT", "ab.txt", "b.txt", "c.Txt", "notes.md", "x.tar.gz", "Zeta"}},
    {"system", "C:\\KORVANE\\*.*", DOS_A_SYSTEM,
     {"A.TXT", "ab.txt", "b.txt", "c.Txt", "notes.md", "pipe", "x.tar.gz", "Zeta"}},
    {"volume asks for nothing more", "C:\\KORVANE\\*.*", DOS_A_VOLUME,
     {"A.TXT", "ab.txt", "b.txt", "c.Txt", "notes.md", "x.tar.gz", "Zeta"}},
    {"a lone star is every name", "C:\\KORVANE\\*", ALL,
     {".", "..", ".hidden", "A.TXT", "ab.txt", "b.txt", "c.Txt", "HowTo", "inlink", "MAILS", "notes.md", "pipe",
      "x.tar.gz", "Zeta"}},
    {"extension, case ignored", "C:\\KORVANE\\*.txt", ALL, {"A.TXT", "ab.txt", "b.txt", "c.Txt"}},
    {"question mark takes one", "C:\\KORVANE\\?.TXT", ALL, {"A.TXT", "b.txt", "c.Txt"}},
    {"question mark takes none at the end", "C:\\KORVANE\\a?.txt", ALL, {"A.TXT", "ab.txt"}},
    {"star ends its part", "C:\\KORVANE\\a*z.txt", ALL, {"A.TXT", "ab.txt"}},
    {"no dot: names without extension", "C:\\KORVANE\\*.", ALL, {"HowTo", "inlink", "MAILS", "pipe", "Zeta"}},
    {"last dot splits", "C:\\KORVANE\\*.gz", ALL, {"x.tar.gz"}},
    {"plain name, other case", "C:\\KORVANE\\mails", ALL, {"MAILS"}},
    {"plain name needs the mask", "C:\\KORVANE\\mails", 0, {}},
    {"hidden by name", "C:\\KORVANE\\.HIDDEN", ALL, {".hidden"}},
    {"no match", "C:\\KORVANE\\*.doc", ALL, {}},
    {"the root has no dot entries", "C:\\*.*", ALL, {"Empty", "KORVANE", "ROOTFILE.TXT"}},
    {"relative to the current directory", "*.*", ALL, {"Empty", "KORVANE", "ROOTFILE.TXT"}},
    {"an empty directory has its dot entries", "C:\\EMPTY\\*.*", ALL, {".", ".."}},
    {"an empty directory without the mask", "C:\\EMPTY\\*.*", 0, {}},
    {"through a link that stays inside", "C:\\KORVANE\\INLINK\\*.*", ALL, {".", ".."}},
    {"through a link that leads out", "C:\\KORVANE\\escape\\*.*", ALL, {}},
    {"missing directory", "C:\\NOSUCH\\*.*", ALL, {}},
    {"a file is no directory", "C:\\ROOTFILE.TXT\\*.*", ALL, {}},
    {"unmapped drive", "E:\\*.*", ALL, {}},
    {"empty pattern", "C:\\KORVANE\\", ALL, {}},
    {"forbidden character", "C:\\KORVANE\\a|b", ALL, {}},
    {"above the root stays at the root", "C:\\..\\..\\*.*", ALL, {"Empty", "KORVANE", "ROOTFILE.TXT"}},
};

// The fixture already derives from the GoogleTest base class, so only the parameter interface is
// added. TestWithParam would bring in that base a second time.
class ListDirectory : public DosFindTest, public ::testing::WithParamInterface<ListCase> {};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ListCase; otherwise a failing case would be shown as raw bytes.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.what; }

// Whole vectors are compared, so a missing name, an extra name and a wrong order all fail here.
TEST_P(ListDirectory, HandsOutTheRightEntriesInOrder) {
    const ListCase& c = GetParam();
    EXPECT_EQ(list(c.pattern, c.mask), c.names) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, ListDirectory, ::testing::ValuesIn(list_cases),
                         CaseName());

// A failed findfirst must leave the record in a state that findnext refuses, so that a caller who
// ignores the result gets no leftover entry. Null arguments count as ordinary failures with -1.
TEST_F(DosFindTest, NoEntryMeansFailureAndNoFindNext) {
    DosFind f;
    EXPECT_EQ(dos_findfirst("C:\\KORVANE\\*.doc", &f, ALL), -1);
    EXPECT_EQ(dos_findnext(&f), -1);
    EXPECT_EQ(dos_findfirst(nullptr, &f, ALL), -1);
    EXPECT_EQ(dos_findfirst("C:\\*.*", nullptr, ALL), -1);
    EXPECT_EQ(dos_findnext(nullptr), -1);
    // After the last entry find next keeps failing.
    ASSERT_EQ(dos_findfirst("C:\\ROOTFILE.TXT", &f, ALL), 0);
    EXPECT_EQ(dos_findnext(&f), -1);
    EXPECT_EQ(dos_findnext(&f), -1);
}

struct AttribCase {
    const char* name;
    // Compared as a whole byte, so an extra bit is as wrong as a missing one.
    uint8_t attrib;
};

TEST_F(DosFindTest, Attributes) {
    file("KORVANE/locked.txt");
    ASSERT_EQ(chmod(host("KORVANE/locked.txt").c_str(), 0444), 0);
    dir("KORVANE/RODIR");
    ASSERT_EQ(chmod(host("KORVANE/RODIR").c_str(), 0555), 0);
    dir("KORVANE/.config");
    // The target does not exist, so there is nothing to tell a file from a directory; the link is
    // expected as a system entry.
    fs::create_symlink(base + "/outside/none", host("KORVANE/broken"));
    // Directories carry the directory bit and no archive bit, plain files the archive bit. A
    // leading dot adds hidden, except for the two dot entries, and a mode without write permission
    // adds read-only: locked.txt with 0444 gives 0x20 | 0x01 = 0x21.
    const AttribCase cases[] = {
        {".", DOS_A_DIR},
        {"..", DOS_A_DIR},
        {"MAILS", DOS_A_DIR},
        {"A.TXT", DOS_A_ARCH},
        {".hidden", DOS_A_ARCH | DOS_A_HIDDEN},
        {".config", DOS_A_DIR | DOS_A_HIDDEN},
        {"locked.txt", DOS_A_ARCH | DOS_A_RDONLY},
        {"RODIR", DOS_A_DIR | DOS_A_RDONLY},
        {"pipe", DOS_A_SYSTEM},
        {"broken", DOS_A_SYSTEM},
        {"inlink", DOS_A_DIR},
    };
    for (const AttribCase& c : cases) EXPECT_EQ(entry("C:\\KORVANE\\*.*", c.name).attrib, c.attrib) << c.name;
    // The loop uses EXPECT, so this line is reached even after a mismatch and the folder is
    // writable again before the tree is torn down.
    chmod(host("KORVANE/RODIR").c_str(), 0755);
}

TEST_F(DosFindTest, Sizes) {
    file("KORVANE/empty.txt", "");
    file("KORVANE/big.bin");
    // A sparse file larger than 2 GiB reads as the largest size DOS can hold.
    ASSERT_EQ(truncate(host("KORVANE/big.bin").c_str(), 3LL << 30), 0);
    // The sparse file has 3 * 2^30 = 3221225472 bytes, more than INT32_MAX = 2147483647. Cutting
    // it to 32 bits would give -1073741824, so the size has to be capped. Directories report 0,
    // whatever the host says.
    struct {
        const char* name;
        int32_t size;
    } cases[] = {{"A.TXT", 1}, {"b.txt", 2}, {"c.Txt", 3}, {"empty.txt", 0}, {"MAILS", 0}, {"big.bin", INT32_MAX}};
    for (auto& c : cases) EXPECT_EQ(entry("C:\\KORVANE\\*.*", c.name).size, c.size) << c.name;
}

struct DateCase {
    int year, month, day, hour, minute, second;
    // the fields as a reader of the packed values sees them
    int read_month, read_day, read_year /* minus 1900 */, read_hour, read_minute, read_second;
};

// Seconds are stored halved: 31 becomes 15 and reads back as 30, 59 becomes 29 and reads back as
// 58. The year has seven bits counted from 1980, so 2107 (127) is the last one that fits. For 1975
// the time of day is dropped along with the date.
const DateCase date_cases[] = {
    {2001, 3, 1, 13, 45, 30, 3, 1, 101, 13, 45, 30},
    {2001, 3, 1, 13, 45, 31, 3, 1, 101, 13, 45, 30},   // two-second steps
    {1999, 12, 31, 23, 59, 59, 12, 31, 99, 23, 59, 58},
    {1980, 1, 1, 0, 0, 0, 1, 1, 80, 0, 0, 0},
    {2024, 2, 29, 12, 0, 2, 2, 29, 124, 12, 0, 2},
    {1975, 6, 15, 10, 0, 0, 1, 1, 80, 0, 0, 0},        // before 1980: the first day DOS knows
    {2107, 12, 31, 23, 59, 58, 12, 31, 207, 23, 59, 58},
};

class PackedDate : public DosFindTest, public ::testing::WithParamInterface<DateCase> {};
void PrintTo(const DateCase& c, std::ostream* os) {
    *os << c.year << '-' << c.month << '-' << c.day << ' ' << c.hour << ':' << c.minute << ':' << c.second;
}

// The date holds the day in bits 0-4, the month in 5-8 and the year above them; the time holds
// half seconds in 0-4, minutes in 5-10 and hours above. 2001-03-01 packs to 21 << 9 | 3 << 5 | 1 =
// 10849, and 13:45:30 to 13 << 11 | 45 << 5 | 15 = 28079.
TEST_P(PackedDate, FromTheHostModificationTime) {
    const DateCase& c = GetParam();
    stamp("KORVANE/A.TXT", c.year, c.month, c.day, c.hour, c.minute, c.second);
    DosFind f = entry("C:\\KORVANE\\A.TXT", "A.TXT");
    EXPECT_EQ((f.date >> 5) & 0x0F, c.read_month);
    EXPECT_EQ(f.date & 0x1F, c.read_day);
    // The field counts from 1980 and the reader from 1900, so 2001 is 21 + 80 = 101.
    EXPECT_EQ((f.date >> 9) + 80, c.read_year);
    EXPECT_EQ(f.time >> 11, c.read_hour);
    EXPECT_EQ((f.time >> 5) & 0x3F, c.read_minute);
    EXPECT_EQ((f.time & 0x1F) * 2, c.read_second);
}

INSTANTIATE_TEST_SUITE_P(Cases, PackedDate, ::testing::ValuesIn(date_cases), CaseByPrint{});

TEST_F(DosFindTest, DotEntriesCarryTheirDirectoriesDates) {
    stamp("KORVANE", 2001, 3, 1, 13, 45, 30);
    // The empty relative path is the drive's root folder, which is the parent of KORVANE and so
    // the source of the date on its ".." entry.
    stamp("", 1999, 12, 31, 23, 59, 58);
    DosFind dot = entry("C:\\KORVANE\\*.*", ".");
    DosFind dotdot = entry("C:\\KORVANE\\*.*", "..");
    EXPECT_EQ(dot.date, (2001 - 1980) << 9 | 3 << 5 | 1);
    EXPECT_EQ(dotdot.date, (1999 - 1980) << 9 | 12 << 5 | 31);
}

TEST_F(DosFindTest, SeveralSearchesAtOnce) {
    // The reference lists are taken one after another, before the searches overlap.
    Names korvane = list("C:\\KORVANE\\*.*", ALL);
    Names rootnames = list("C:\\*.*", ALL);
    Names txt = list("C:\\KORVANE\\*.TXT", ALL);
    DosFind a, b, c;
    Names got_a, got_b, got_c;
    int ra = dos_findfirst("C:\\KORVANE\\*.*", &a, ALL);
    int rb = dos_findfirst("C:\\*.*", &b, ALL);
    int rc = dos_findfirst("C:\\KORVANE\\*.TXT", &c, ALL);
    // The searches have 14, 3 and 4 entries, so the second and third run out while the first goes
    // on. Ending one must not disturb the others.
    while (ra == 0 || rb == 0 || rc == 0) {
        // The name is saved before findnext overwrites the record.
        if (ra == 0) got_a.push_back(a.name), ra = dos_findnext(&a);
        if (rb == 0) got_b.push_back(b.name), rb = dos_findnext(&b);
        if (rc == 0) got_c.push_back(c.name), rc = dos_findnext(&c);
    }
    EXPECT_EQ(got_a, korvane);
    EXPECT_EQ(got_b, rootnames);
    EXPECT_EQ(got_c, txt);
}

TEST_F(DosFindTest, AbandonedSearchesDoNotMixWithNewOnes) {
    // Many searches started and left; a very old one ends rather than handing
    // out another search's entries, and the newer ones go on.
    Names rest = list("C:\\KORVANE\\*.*", ALL);
    // The findfirst calls below already consume the first entry, so findnext has only the
    // remainder to give.
    rest.erase(rest.begin());
    std::vector<DosFind> finds(100);
    for (auto& f : finds) ASSERT_EQ(dos_findfirst("C:\\KORVANE\\*.*", &f, ALL), 0);
    for (size_t i = 0; i < finds.size(); ++i) {
        Names got;
        while (dos_findnext(&finds[i]) == 0) got.push_back(finds[i].name);
        // Only the 32 newest searches stay alive: of the 100 started, numbers 0 to 67 must end at
        // once and 68 to 99 must give their full remainder. This number has to follow the
        // services' own limit if that changes.
        if (i < finds.size() - 32) {
            EXPECT_TRUE(got.empty()) << i;
        } else {
            EXPECT_EQ(got, rest) << i;
        }
    }
}

TEST_F(DosFindTest, ListingTheSameDirectoryTwiceGivesTheSameEntries) {
    Names first = list("C:\\KORVANE\\*.*", ALL);
    Names second = list("C:\\KORVANE\\*.*", ALL);
    EXPECT_EQ(first, second);
    ASSERT_EQ(dos_chdir("C:\\KORVANE\\MAILS"), 0);
    // The current directory is now MAILS, so the parent part leads back to KORVANE and the listing
    // must be the same as by the absolute path.
    EXPECT_EQ(list("..\\*.*", ALL), first);
}

struct MatchCase {
    const char* name;
    const char* pattern;
    bool match;
};

const MatchCase match_cases[] = {
    {"README.TXT", "*.*", true},    {"README", "*.*", true},       {".profile", "*.*", true},
    {"README", "*", true},          {"a.b.c", "*", true},          {"readme.txt", "README.TXT", true},
    {"README.TXT", "*.TXT", true},  {"README.TXT", "*.TX", false}, {"README.TXT", "*.TX?", true},
    {"README.TX", "*.TX?", true},   {"README.T", "*.TX?", false},  {"README", "*.", true},
    {"README.TXT", "*.", false},    {"README", "READ????", true},  {"READMEX", "READ??", false},
    {"AB", "A?", true},             {"A", "A?", true},             {"AC", "A?C", false},
    {"ABC", "A?C", true},           {"ABC.TXT", "A*", false},      {"ABC", "A*", true},
    {"ABC", "A*Q", true},           {".", "*.*", true},            {"..", "*", true},
    {".", "?", false},              {"..", "..", true},            {"x.tar.gz", "*.gz", true},
    {"x.tar.gz", "x.tar.*", true},  {"x.tar.gz", "x.*", false},    {"caf\xc3\xa9", "CAF*", true},
    {"README.TXT", "*.TXT  ", true},
};

// No fixture is needed: the matcher takes two strings and no drive.
class MatchPattern : public ::testing::TestWithParam<MatchCase> {};
void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << case_quoted(c.name) << " against " << case_quoted(c.pattern);
}

TEST_P(MatchPattern, AsFindFirstMatches) {
    const MatchCase& c = GetParam();
    EXPECT_EQ(dos_match_pattern(c.name, c.pattern), c.match) << c.name << " against " << c.pattern;
}

// Name and pattern both go into the test name, since README appears with several patterns and
// GoogleTest needs distinct names.
INSTANTIATE_TEST_SUITE_P(Cases, MatchPattern, ::testing::ValuesIn(match_cases), [](const auto& info) {
    return case_spelled(info.param.name) + "_against_" + case_spelled(info.param.pattern);
});

}  // namespace
