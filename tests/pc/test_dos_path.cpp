// Drives, path resolution, current directories and files of the DOS services,
// on a real temporary folder.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test_dos_tree.h"
#include "support/case_names.h"

namespace {

class DosPaths : public DosTree {
protected:
    // The folder named outside is a sibling of the drive's folder, so whatever reaches it has left
    // the drive. OUT leads there, DANGLE leads to a name there that does not exist, and IN stays
    // within the drive. KORVANE gets exactly two entries, MAILS and HOWTO, which a later test
    // counts.
    void SetUp() override {
        DosTree::SetUp();
        dir("KORVANE/MAILS");
        file("KORVANE/HOWTO/HOWTO0.QLH");
        file("ReadMe.txt");
        dir("Mixed/Sub");
        fs::create_directories(base + "/outside");
        // The temporary stream is destroyed at the end of the statement, so the text is on disk
        // before a test looks at it.
        std::ofstream(base + "/outside/secret") << "s";
        fs::create_symlink(base + "/outside", host("OUT"));
        fs::create_symlink(host("KORVANE"), host("IN"));
        fs::create_symlink(base + "/outside/none", host("DANGLE"));
    }
    // Returns the current directory with its drive letter, as in C:\KORVANE\MAILS. The return
    // converts the local buffer into a string of its own, so nothing refers to the buffer
    // afterwards.
    std::string cwd() {
        char buffer[DOS_PATH_MAX];
        EXPECT_EQ(dos_getcwd(buffer, sizeof buffer), 0);
        return buffer;
    }
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

struct ResolveCase {
    const char* cwd;        // C:'s current directory first
    std::string path;
    bool ok;
    // Compared through host(), so an empty text stands for the drive's folder itself. It is not
    // looked at when ok is false.
    std::string rel;        // what it names below drive C:'s folder
};

// Parts that exist take the spelling on disk, parts that do not keep the one given:
// korvane\new\Deeper.txt becomes KORVANE/new/Deeper.txt. Parent steps stop at the root, so
// ..\..\etc\passwd ends as etc/passwd inside the drive. Blanks at the end of a part are dropped,
// but a part of blanks alone is refused. A part may have 255 characters, not 256, and the whole
// path is limited too: 200 and 60 together fail. Links that stay inside are kept as written
// (IN/MAILS), those leading out are refused.
const ResolveCase resolve_cases[] = {
    {"C:\\", "C:\\KORVANE\\MAILS", true, "KORVANE/MAILS"},
    {"C:\\", "c:\\korvane\\mails", true, "KORVANE/MAILS"},
    {"C:\\", "C:/korvane/howto/howto0.qlh", true, "KORVANE/HOWTO/HOWTO0.QLH"},
    {"C:\\", "c:\\README.TXT", true, "ReadMe.txt"},
    {"C:\\", "C:\\mixed\\SUB", true, "Mixed/Sub"},
    {"C:\\", "C:\\..\\..\\etc\\passwd", true, "etc/passwd"},
    {"C:\\", "..", true, ""},
    {"C:\\", "C:\\KORVANE\\..\\..\\..\\readme.txt", true, "ReadMe.txt"},
    {"C:\\KORVANE\\MAILS", "..\\..\\..\\..\\x", true, "x"},
    {"C:\\KORVANE\\MAILS", "..\\HOWTO", true, "KORVANE/HOWTO"},
    {"C:\\KORVANE\\MAILS", ".\\Received", true, "KORVANE/MAILS/Received"},
    {"C:\\KORVANE", "mails", true, "KORVANE/MAILS"},
    {"C:\\KORVANE", "C:mails", true, "KORVANE/MAILS"},
    {"C:\\KORVANE", "C:", true, "KORVANE"},
    {"C:\\KORVANE", "\\", true, ""},
    {"C:\\", "C:\\KORVANE\\NewFile.Txt", true, "KORVANE/NewFile.Txt"},
    {"C:\\", "C:\\korvane\\new\\Deeper.txt", true, "KORVANE/new/Deeper.txt"},
    {"C:\\", "C:\\KORVANE\\MAILS   ", true, "KORVANE/MAILS"},
    {"C:\\", "C:\\KORVANE   \\Mails  \\a.txt ", true, "KORVANE/MAILS/a.txt"},
    {"C:\\", "C:\\\\KORVANE\\\\MAILS\\", true, "KORVANE/MAILS"},
    {"C:\\", "C:\\KORVANE\\.\\MAILS\\.", true, "KORVANE/MAILS"},
    {"C:\\", "C:\\IN\\MAILS", true, "IN/MAILS"},
    {"C:\\", "C:\\" + repeat('n', 200), true, repeat('n', 200)},
    {"C:\\", "C:\\" + repeat('n', 255), true, repeat('n', 255)},
    {"C:\\", "C:\\" + repeat('n', 256), false, ""},
    {"C:\\", "C:\\" + repeat('n', 200) + "\\" + repeat('m', 60), false, ""},
    {"C:\\", "C:\\" + repeat('a', 100) + "\\" + repeat('b', 100) + "\\" + repeat('c', 50), true,
     repeat('a', 100) + "/" + repeat('b', 100) + "/" + repeat('c', 50)},
    {"C:\\", std::string("C:\\") + [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "a\\..\\";
         return s;
     }() + "x",
     false, ""},
    {"C:\\", "D:\\x", false, ""},
    {"C:\\", "", false, ""},
    {"C:\\", "C:\\   \\x", false, ""},
    {"C:\\", "C:\\OUT\\secret", false, ""},
    {"C:\\", "C:\\OUT", false, ""},
    {"C:\\", "C:\\DANGLE", false, ""},
    {"C:\\", "C:\\a*b", false, ""},
    {"C:\\", "C:\\a?b", false, ""},
    {"C:\\", "C:\\*.*", false, ""},
    {"C:\\", "C:\\a\tb", false, ""},
    {"C:\\", "C:\\a\x01z", false, ""},
    {"C:\\", "C:\\a\x7fz", false, ""},
    {"C:\\", "C:\\KORVANE\\a:b", false, ""},
    {"C:\\", "1:\\x", false, ""},
};

class Resolve : public DosPaths, public ::testing::WithParamInterface<ResolveCase> {};
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << case_quoted(c.path) << " from " << case_quoted(c.cwd); }

TEST_P(Resolve, NamesTheRightHostPath) {
    const ResolveCase& c = GetParam();
    // The current directory must be set before resolving, since the relative rows are read against
    // it.
    ASSERT_EQ(dos_chdir(c.cwd), 0);
    // A marker that no row resolves to: after a refusal it must still be there, which shows that
    // the output is written only on success.
    std::string out = "unchanged";
    bool ok = dos_resolve(c.path.c_str(), out);
    ASSERT_EQ(ok, c.ok) << c.path;
    if (c.ok) {
        EXPECT_EQ(out, host(c.rel));
        // Whatever resolves stays inside the drive's folder.
        EXPECT_EQ(out.compare(0, root.size(), root), 0);
    } else {
        EXPECT_EQ(out, "unchanged");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Resolve, ::testing::ValuesIn(resolve_cases), [](const auto& info) {
    const std::string cwd = info.param.cwd == "C:\\" ? "" : "_in_" + case_words(info.param.cwd);
    return case_spelled(info.param.path, 84 - cwd.size()) + cwd;
});

TEST_F(DosPaths, NoCombinationOfHostileNamesLeavesTheDrive) {
    // Every path of up to four pieces from these; whatever resolves must lead
    // inside the drive's folder once links are followed.
    const char* pieces[] = {"..", ".", "\\", "/", "OUT", "IN", "DANGLE", "KORVANE", "c:", "d:", " ", "...", "secret"};
    // With D: on the outside folder, a path beginning with d: may rightly lead there, and the
    // piece "secret" names a real file on it.
    ASSERT_TRUE(dos_map_drive(3, base + "/outside"));
    // The temporary folder may itself lie behind a link, so links are resolved on both sides
    // before the comparison.
    std::string real_root = fs::canonical(root).string();
    // Thirteen pieces in four places make 28561 paths.
    size_t n = std::size(pieces), checked = 0;
    for (size_t a = 0; a < n; ++a)
        for (size_t b = 0; b < n; ++b)
            for (size_t c = 0; c < n; ++c)
                for (size_t d = 0; d < n; ++d) {
                    std::string path = std::string(pieces[a]) + pieces[b] + pieces[c] + pieces[d];
                    std::string out;
                    if (!dos_resolve(path.c_str(), out)) continue;
                    // True only when the path starts with d:. The other paths are read on the
                    // current drive, C:, and are held to its folder.
                    bool on_d = path.rfind("d:", 0) == 0;
                    std::string drive_root = on_d ? fs::canonical(base + "/outside").string() : real_root;
                    // The deepest existing part of the result, links followed.
                    fs::path probe = out;
                    // The climb tests with symlink_status, which does not follow links, so a
                    // dangling link counts as existing and stops it. canonical then fails on that
                    // link and sets ec, and the assertion below reports it instead of passing over
                    // it.
                    std::error_code ec;
                    while (!fs::exists(fs::symlink_status(probe, ec))) probe = probe.parent_path();
                    std::string real = fs::canonical(probe, ec).string();
                    ASSERT_FALSE(ec) << path << " -> " << out;
                    ASSERT_EQ(real.compare(0, drive_root.size(), drive_root), 0) << path << " -> " << out;
                    ++checked;
                }
    // Guards against an empty success: if nearly all paths were refused, the checks inside the
    // loops would hardly run.
    EXPECT_GT(checked, 1000u);
}

TEST_F(DosPaths, ForbiddenCharactersAreRefusedEverywhere) {
    // Each character sits in the middle of a name, a*b for instance, so neither the trimming of
    // blanks nor a drive prefix can hide it.
    for (const char* c = "\"*+,:;<=>?[]|"; *c; ++c) {
        std::string name = std::string("a") + *c + "b";
        std::string path = "C:\\KORVANE\\" + name;
        std::string out;
        // The four calls must agree. If the name check accepted a character that opening refuses,
        // a caller could not rely on checking first.
        EXPECT_FALSE(dos_resolve(path.c_str(), out)) << path;
        EXPECT_FALSE(dos_valid_name(name.c_str())) << name;
        EXPECT_EQ(dos_fopen(path.c_str(), "wb"), nullptr) << path;
        EXPECT_EQ(dos_mkdir(path.c_str()), -1) << path;
    }
    // Nothing of the attempts reached the disk.
    int entries = 0;
    for (auto& e : fs::directory_iterator(host("KORVANE"))) {
        (void)e;
        ++entries;
    }
    // The two entries are MAILS and HOWTO from the set-up; the iterator does not go into
    // subfolders.
    EXPECT_EQ(entries, 2);
}

struct NameCase {
    std::string name;
    bool valid;
};

// A name is a single part of a path, so both slashes are refused, and so are the two dot entries,
// though three dots are a plain name. Blanks may trail but not stand alone. Control characters and
// 0x7F are refused, bytes above that are accepted, and 255 is the greatest length.
const NameCase name_cases[] = {
    {"HOWTO0.QLH", true},     {"readme", true},          {"a b.txt", true},
    {"trailing   ", true},    {"   ", false},            {"", false},
    {".", false},             {"..", false},             {"...", true},
    {".hidden", true},        {"a\\b", false},           {"a/b", false},
    {"caf\xc3\xa9", true},    {repeat('x', 255), true},  {repeat('x', 256), false},
    {"a\x1f", false},         {"a\x7f", false},          {"a!#$%&'()-@^_`{}~", true},
};

class ValidName : public ::testing::TestWithParam<NameCase> {};
void PrintTo(const NameCase& c, std::ostream* os) { *os << case_quoted(c.name); }

TEST_P(ValidName, AcceptsWhatDosAccepts) {
    EXPECT_EQ(dos_valid_name(GetParam().name.c_str()), GetParam().valid) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ValidName, ::testing::ValuesIn(name_cases),
                         [](const auto& info) { return case_spelled(info.param.name); });

TEST(DosValidName, NullIsNotAName) { EXPECT_FALSE(dos_valid_name(nullptr)); }

// ---- current drive and directories ----

struct Step {
    const char* what;
    // One signature for the three operations lets a single table mix them.
    int (*op)(const char* arg);
    const char* arg;
    int result;
    const char* cwd_after;   // getcwd after the step
};

int op_chdir(const char* a) { return dos_chdir(a); }
int op_mkdir(const char* a) { return dos_mkdir(a); }
// Drives count from A = 0, so "D" selects 3. The return value is a fixed 0 because dos_setdisk
// does not report a refusal; whether the drive changed shows in the directory read afterwards.
int op_setdisk(const char* a) {
    dos_setdisk(a[0] - 'A');
    return 0;
}

// The order matters, as a step starts where the one before it ended. Each drive keeps its own
// directory: D:\sub changes nothing while C: is current and shows up once D: is selected. Then
// C:.. moves C: from KORVANE\HOWTO to KORVANE while D: is still current, which the return to C:
// confirms.
const Step steps[] = {
    {"mixed case found", op_chdir, "c:\\korvane\\mails", 0, "C:\\KORVANE\\MAILS"},
    {"parent", op_chdir, "..", 0, "C:\\KORVANE"},
    {"above the root stays at the root", op_chdir, "..\\..\\..\\..", 0, "C:\\"},
    {"relative", op_chdir, "korvane/howto", 0, "C:\\KORVANE\\HOWTO"},
    {"a file is no directory", op_chdir, "HOWTO0.QLH", -1, "C:\\KORVANE\\HOWTO"},
    {"missing", op_chdir, "nosuch", -1, "C:\\KORVANE\\HOWTO"},
    {"unmapped drive", op_chdir, "E:\\", -1, "C:\\KORVANE\\HOWTO"},
    {"link leading out", op_chdir, "C:\\OUT", -1, "C:\\KORVANE\\HOWTO"},
    {"other drive's directory only", op_chdir, "D:\\sub", 0, "C:\\KORVANE\\HOWTO"},
    {"select D:", op_setdisk, "D", 0, "D:\\SUB"},
    {"drive-relative", op_chdir, "C:..", 0, "D:\\SUB"},
    {"back to C:", op_setdisk, "C", 0, "C:\\KORVANE"},
    {"unmapped drive not selected", op_setdisk, "Q", 0, "C:\\KORVANE"},
    {"root", op_chdir, "\\", 0, "C:\\"},
    {"new directory as written", op_mkdir, "C:\\KORVANE\\NewDir", 0, "C:\\"},
    {"existing in another case", op_mkdir, "c:\\korvane\\NEWDIR", -1, "C:\\"},
    {"parent missing", op_mkdir, "C:\\no\\such", -1, "C:\\"},
    {"the root", op_mkdir, "C:\\", -1, "C:\\"},
    {"forbidden", op_mkdir, "C:\\bad|name", -1, "C:\\"},
    {"unmapped", op_mkdir, "E:\\x", -1, "C:\\"},
    {"enter made", op_chdir, "korvane\\newdir", 0, "C:\\KORVANE\\NewDir"},
};

TEST_F(DosPaths, DrivesAndDirectoriesStepByStep) {
    fs::create_directories(base + "/d/SUB");
    ASSERT_TRUE(dos_map_drive(3, base + "/d"));
    for (const Step& s : steps) {
        EXPECT_EQ(s.op(s.arg), s.result) << s.what;
        // Read after failed steps too: a refused change must leave drive and directory where they
        // were.
        EXPECT_EQ(cwd(), s.cwd_after) << s.what;
    }
    EXPECT_TRUE(exists("KORVANE/NewDir"));
    // A refused mkdir must not have made the missing parent on its way.
    EXPECT_FALSE(exists("no"));
}

TEST_F(DosPaths, GetcurdirPerDrive) {
    fs::create_directories(base + "/d/SUB/deep");
    ASSERT_TRUE(dos_map_drive(3, base + "/d"));
    ASSERT_EQ(dos_chdir("D:\\sub\\DEEP"), 0);
    ASSERT_EQ(dos_chdir("C:\\KORVANE"), 0);
    // Here 0 is the current drive and letters count from 1, so 3 is C: and 4 is D:. dos_map_drive
    // counts from 0, which makes D: number 3 there. The text has neither a drive letter nor a
    // leading backslash.
    struct {
        int drive;
        int result;
        const char* text;
    } cases[] = {{0, 0, "KORVANE"}, {3, 0, "KORVANE"}, {4, 0, "SUB\\deep"}, {1, -1, ""}, {27, -1, ""}, {-1, -1, ""}};
    for (auto& c : cases) {
        // Starts with text in it, so the rows that fail show that the buffer is emptied and not
        // left as it was.
        char buffer[64] = "junk";
        EXPECT_EQ(dos_getcurdir(c.drive, buffer, sizeof buffer), c.result) << c.drive;
        EXPECT_STREQ(buffer, c.text) << c.drive;
    }
}

TEST_F(DosPaths, GetcwdRefusesASmallBuffer) {
    ASSERT_EQ(dos_chdir("C:\\KORVANE\\MAILS"), 0);
    std::string text = "C:\\KORVANE\\MAILS";
    // The path has 16 characters and needs 17 bytes with its terminator, so 16 is the largest size
    // that must fail and 17 the smallest that must do.
    for (int size : {0, 1, 5, 16, 17, 64}) {
        char buffer[80];
        std::memset(buffer, '#', sizeof buffer);
        int r = dos_getcwd(buffer, size);
        if (size > static_cast<int>(text.size())) {
            EXPECT_EQ(r, 0) << size;
            EXPECT_EQ(std::string(buffer), text);
        } else {
            EXPECT_EQ(r, -1) << size;
            // With size 0 there is no byte the call may write, not even a terminator.
            if (size > 0) {
                EXPECT_EQ(buffer[0], '\0') << size;
            }
            // The first byte past the stated size must keep its filler in both branches. The array
            // has 80 bytes, so this index is valid for the largest size, 64.
            EXPECT_EQ(buffer[size], '#') << "wrote past the buffer at " << size;
        }
    }
}

TEST_F(DosPaths, CurrentDirectoryAlwaysFitsTheProgramsBuffers) {
    // "C:\" and the names must stay below 64 characters.
    std::string a = repeat('a', 30), b = repeat('b', 29), c = repeat('c', 1), d = repeat('d', 2);
    dir(a + "/" + b + "/" + c + "/" + d);
    // 3 + 30 + 1 + 29 = 63, the longest text that fits a 64-byte buffer with its terminator.
    std::string fits = "C:\\" + a + "\\" + b;                // 63 characters
    ASSERT_EQ(fits.size(), 63u);
    EXPECT_EQ(dos_chdir(fits.c_str()), 0);
    EXPECT_EQ(cwd(), fits);
    EXPECT_EQ(dos_chdir(c.c_str()), -1);                     // 65 characters
    EXPECT_EQ(cwd(), fits);
    // A file below it can still be named.
    std::string out;
    // The limit holds for the current directory, not for paths: starting from the longest
    // directory allowed, a deeper file still resolves.
    EXPECT_TRUE(dos_resolve((c + "\\" + d + "\\file").c_str(), out));
    EXPECT_EQ(out, host(a + "/" + b + "/" + c + "/" + d + "/file"));
}

TEST_F(DosPaths, StartupDriveCheck) {
    // The start-up check: select C:, then see whether C: is current.
    dos_init();
    EXPECT_EQ(dos_getdisk(), 0);
    // The return value is 26 even when the drive is not selected, so it cannot serve as a success
    // test. A caller has to ask dos_getdisk, as the next line does.
    EXPECT_EQ(dos_setdisk(2), 26);
    EXPECT_EQ(dos_getdisk(), 0) << "an unmapped C: must not become current";
    ASSERT_TRUE(dos_map_drive(0, base));
    ASSERT_TRUE(dos_map_drive(2, root));
    dos_setdisk(2);
    EXPECT_EQ(dos_getdisk(), 2);
    // -1 and 26 lie just outside the range 0 to 25. Such numbers are ignored and the current drive
    // stays.
    for (int bad : {-1, 26, 100}) {
        dos_setdisk(bad);
        EXPECT_EQ(dos_getdisk(), 2) << bad;
    }
}

TEST_F(DosPaths, MapDrive) {
    struct {
        int drive;
        std::string folder;
        bool ok;
    } cases[] = {
        {3, base + "/outside", true},
        {4, base + "/missing", false},
        {5, base + "/outside/secret", false},   // a file is no folder
        {6, "", false},
        {-1, base, false},
        {26, base, false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(dos_map_drive(c.drive, c.folder), c.ok) << c.folder;
        // Only numbers from 0 to 25 stand for a drive, so the question whether it is mapped is
        // left out for the two rows beyond them.
        if (c.drive >= 0 && c.drive < 26) {
            EXPECT_EQ(dos_drive_mapped(c.drive), c.ok) << c.folder;
        }
    }
    // The folder is kept with its links resolved, so it may differ from the text that was passed
    // in.
    EXPECT_EQ(dos_drive_folder(3), fs::canonical(base + "/outside").string());
    EXPECT_EQ(dos_drive_folder(4), "");
    // Mapping again starts the drive at its root.
    ASSERT_EQ(dos_chdir("C:\\KORVANE"), 0);
    ASSERT_TRUE(dos_map_drive(2, root));
    EXPECT_EQ(cwd(), "C:\\");
    // Unmapping takes effect at once, for the current drive as well: a path that resolved before
    // is refused afterwards.
    dos_unmap_drives();
    EXPECT_FALSE(dos_drive_mapped(2));
    EXPECT_FALSE(dos_drive_mapped(3));
    std::string out;
    EXPECT_FALSE(dos_resolve("C:\\KORVANE", out));
}

TEST_F(DosPaths, InitPutsEverythingBack) {
    // Changes the directory, the break flag and the clock first, so that the checks after dos_init
    // would notice a value that survived it.
    ASSERT_EQ(dos_chdir("C:\\KORVANE"), 0);
    dos_set_break_flag(0);
    dos_use_test_clock(DosDate{2001, 3, 1, 0}, 0, 0);
    dos_init();
    EXPECT_EQ(dos_getdisk(), 0);
    EXPECT_FALSE(dos_drive_mapped(2));
    EXPECT_EQ(dos_get_break_flag(), 1);
    EXPECT_FALSE(dos_test_clock());
    // Drive C: must be mapped again before its directory can be read; the KORVANE set above must
    // not come back with it.
    ASSERT_TRUE(dos_map_drive(2, root));
    dos_setdisk(2);
    EXPECT_EQ(cwd(), "C:\\");
}

// Turns a host folder into a current drive and directory. A folder that no drive holds, or that
// does not exist, gives false and leaves both alone.
TEST_F(DosPaths, EnterHostDirectory) {
    fs::create_directories(base + "/d");
    struct {
        std::string host_dir;
        bool ok;
        const char* cwd;   // after
    } cases[] = {
        {root + "/KORVANE/MAILS", true, "C:\\KORVANE\\MAILS"},
        {root, true, "C:\\"},
        {root + "/IN/MAILS", true, "C:\\KORVANE\\MAILS"},   // the link's target is what counts
        {base + "/outside", false, "C:\\"},
        {root + "/nosuch", false, "C:\\"},
    };
    for (auto& c : cases) {
        // Starting afresh for each row keeps a directory entered by one from passing as the result
        // of the next.
        dos_init();
        ASSERT_TRUE(dos_map_drive(0, base + "/d"));
        ASSERT_TRUE(dos_map_drive(2, root));
        dos_setdisk(2);
        EXPECT_EQ(dos_enter_host_directory(c.host_dir), c.ok) << c.host_dir;
        EXPECT_EQ(cwd(), c.cwd) << c.host_dir;
    }
    // Nested drive folders: the drive with the deeper folder holds it.
    dos_init();
    ASSERT_TRUE(dos_map_drive(2, root));
    // Both drives hold the folder entered below. D: lies deeper, so it wins: drive 3 becomes
    // current and its directory is MAILS, not KORVANE\MAILS.
    ASSERT_TRUE(dos_map_drive(3, root + "/KORVANE"));
    ASSERT_TRUE(dos_enter_host_directory(root + "/KORVANE/MAILS"));
    EXPECT_EQ(dos_getdisk(), 3);
    EXPECT_EQ(cwd(), "D:\\MAILS");
}

TEST_F(DosPaths, ADriveOnTheHostRoot) {
    // This folder is a slash by itself, so joining a name to it must not double the slash. The
    // last check expects /no-such-entry-here with a single one.
    ASSERT_TRUE(dos_map_drive(3, "/"));
    std::string drive_path = "D:" + base + "/c/KORVANE/New.txt";
    for (char& c : drive_path)
        if (c == '/') c = '\\';
    FILE* f = dos_fopen(drive_path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << drive_path;
    dos_fclose(f);
    EXPECT_TRUE(exists("KORVANE/New.txt"));
    std::string out;
    EXPECT_TRUE(dos_resolve("D:\\..\\..", out));
    EXPECT_EQ(out, "/");
    EXPECT_TRUE(dos_resolve("D:\\no-such-entry-here", out));
    EXPECT_EQ(out, "/no-such-entry-here");
}

TEST_F(DosPaths, EveryServiceLetsTheDevicesRun) {
    // Static, because the hook is a lambda without captures and can only reach a variable that
    // outlives the call frame.
    static int runs;
    cpu_set_device_hook([] { ++runs; });
    char buffer[64];
    std::string out;
    DosFind find;
    DosDate date;
    DosTime time;
    struct {
        const char* what;
        // The shared parameter list lets the lambdas do without captures and so become plain
        // function pointers. Each one uses just the arguments it needs.
        void (*call)(char*, std::string&, DosFind&, DosDate&, DosTime&);
    } services[] = {
        {"getdisk", [](char*, std::string&, DosFind&, DosDate&, DosTime&) { dos_getdisk(); }},
        {"setdisk", [](char*, std::string&, DosFind&, DosDate&, DosTime&) { dos_setdisk(2); }},
        {"getcwd", [](char* b, std::string&, DosFind&, DosDate&, DosTime&) { dos_getcwd(b, 64); }},
        {"getcurdir", [](char* b, std::string&, DosFind&, DosDate&, DosTime&) { dos_getcurdir(0, b, 64); }},
        {"chdir", [](char*, std::string&, DosFind&, DosDate&, DosTime&) { dos_chdir("C:\\KORVANE"); }},
        {"mkdir", [](char*, std::string&, DosFind&, DosDate&, DosTime&) { dos_mkdir("C:\\X"); }},
        {"fopen", [](char*, std::string&, DosFind&, DosDate&, DosTime&) { dos_fopen("C:\\nosuch", "rb"); }},
        {"remove", [](char*, std::string&, DosFind&, DosDate&, DosTime&) { dos_remove("C:\\nosuch"); }},
        {"resolve", [](char*, std::string& o, DosFind&, DosDate&, DosTime&) { dos_resolve("C:\\", o); }},
        {"findfirst", [](char*, std::string&, DosFind& f, DosDate&, DosTime&) { dos_findfirst("C:\\*.*", &f, 0x37); }},
        {"findnext", [](char*, std::string&, DosFind& f, DosDate&, DosTime&) { dos_findnext(&f); }},
        {"getdate", [](char*, std::string&, DosFind&, DosDate& d, DosTime&) { dos_getdate(&d); }},
        {"gettime", [](char*, std::string&, DosFind&, DosDate&, DosTime& t) { dos_gettime(&t); }},
        {"get break", [](char*, std::string&, DosFind&, DosDate&, DosTime&) { dos_get_break_flag(); }},
        {"set break", [](char*, std::string&, DosFind&, DosDate&, DosTime&) { dos_set_break_flag(1); }},
        {"get vector", [](char*, std::string&, DosFind&, DosDate&, DosTime&) { dos_get_vector(0x23); }},
        {"set vector", [](char*, std::string&, DosFind&, DosDate&, DosTime&) {
             dos_set_vector(0x23, cpu_default_routine);
         }},
        {"drive mapped", [](char*, std::string&, DosFind&, DosDate&, DosTime&) { dos_drive_mapped(2); }},
    };
    // The rows run in order, and findnext continues the search that the findfirst row left in
    // find.
    for (auto& s : services) {
        runs = 0;
        s.call(buffer, out, find, date, time);
        // Exactly one run: a service built on another one must not let the devices run a second
        // time.
        EXPECT_EQ(runs, 1) << s.what;
    }
    // The hook is global, so leaving it set would carry it into later tests.
    cpu_set_device_hook(nullptr);
}

TEST_F(DosPaths, ADirectoryGoneFromTheDiskCannotBeListed) {
    // The directory is entered first and then deleted behind the services' back, so the drive
    // still has it as current.
    ASSERT_EQ(dos_chdir("C:\\KORVANE\\MAILS"), 0);
    fs::remove(host("KORVANE/MAILS"));
    DosFind f;
    EXPECT_EQ(dos_findfirst("*.*", &f, 0x37), -1);
    EXPECT_EQ(dos_fopen("new.txt", "wb"), nullptr);
    // The parent still exists, so a program can get out of the vanished directory with an ordinary
    // change.
    EXPECT_EQ(dos_chdir(".."), 0);
    EXPECT_EQ(cwd(), "C:\\KORVANE");
}

// ---- files ----

TEST_F(DosPaths, FopenCreatesAsWrittenAndFindsAnyCase) {
    ASSERT_EQ(dos_chdir("c:\\korvane\\mails"), 0);
    // A new file takes the spelling given here, which the opens below then find under other
    // spellings.
    FILE* f = dos_fopen("Quilbex.ini", "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("settings", f);
    dos_fclose(f);
    EXPECT_TRUE(exists("KORVANE/MAILS/Quilbex.ini"));

    f = dos_fopen("C:\\KORVANE\\MAILS\\QUILBEX.INI", "rb");
    ASSERT_NE(f, nullptr);
    // All 16 bytes start as zero, so the 8 bytes read are followed by a terminator for the
    // comparison.
    char buffer[16] = {};
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, f), 8u);
    dos_fclose(f);
    EXPECT_STREQ(buffer, "settings");

    // "wb" on the other case empties the same file rather than making a second one.
    f = dos_fopen("quilbex.INI", "wb");
    ASSERT_NE(f, nullptr);
    dos_fclose(f);
    EXPECT_EQ(fs::file_size(host("KORVANE/MAILS/Quilbex.ini")), 0u);
    // On a host that tells cases apart, this name would exist if the second open had made a new
    // file.
    EXPECT_FALSE(exists("KORVANE/MAILS/quilbex.INI"));
}

// A transfer writes 1 KiB at a time; the host sees one call per 16 KiB.
TEST_F(DosPaths, FilesReachTheHostInLargeBlocks) {
    FILE* f = dos_fopen("C:\\KORVANE\\BLOCKS.BIN", "wb");
    ASSERT_NE(f, nullptr);
    std::vector<char> piece(1024, 'x');
    for (int i = 0; i < 15; ++i) ASSERT_EQ(std::fwrite(piece.data(), 1, piece.size(), f), piece.size());
    // 15 KiB fit into the buffer, so the host file is still empty.
    EXPECT_EQ(fs::file_size(host("KORVANE/BLOCKS.BIN")), 0u);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(std::fwrite(piece.data(), 1, piece.size(), f), piece.size());
    // With 17 KiB written, one block of 16 KiB has gone out and the last 1 KiB waits for the
    // close.
    EXPECT_EQ(fs::file_size(host("KORVANE/BLOCKS.BIN")), 16u * 1024);
    EXPECT_EQ(dos_fclose(f), 0);
    EXPECT_EQ(fs::file_size(host("KORVANE/BLOCKS.BIN")), 17u * 1024);
    // Closing a null handle reports failure like any other failed close.
    EXPECT_EQ(dos_fclose(nullptr), EOF);
}

TEST_F(DosPaths, FopenRefuses) {
    struct {
        const char* path;
        const char* mode;
    } cases[] = {
        {"C:\\KORVANE", "rb"},          // a directory
        {"C:\\", "rb"},
        {"C:\\nosuch.txt", "rb"},
        {"C:\\nodir\\new.txt", "wb"},
        {"E:\\x.txt", "wb"},
        {"C:\\*.txt", "rb"},
        {"C:\\OUT\\secret", "rb"},
        {"C:\\OUT\\new", "wb"},
        {"C:\\DANGLE", "wb"},
        {"C:\\ReadMe.txt", nullptr},
        {nullptr, "rb"},
    };
    for (auto& c : cases) {
        FILE* f = dos_fopen(c.path, c.mode);
        EXPECT_EQ(f, nullptr) << (c.path ? c.path : "(null)");
        // Keeps a wrongly opened file from staying open while the remaining rows run.
        if (f) std::fclose(f);
    }
    // Opening DANGLE with "wb" would create the link's target if the link were followed, so a null
    // result alone does not prove that nothing was written.
    EXPECT_FALSE(fs::exists(base + "/outside/none"));
    EXPECT_FALSE(fs::exists(base + "/outside/new"));
}

TEST_F(DosPaths, Remove) {
    file("KORVANE/MAILS/Old.txt");
    // The rows depend on their order: the first removes the file under another spelling, and the
    // second must then find it gone.
    struct {
        const char* path;
        int result;
    } cases[] = {
        {"c:\\korvane\\mails\\old.TXT", 0},
        {"c:\\korvane\\mails\\old.TXT", -1},   // gone already
        {"C:\\KORVANE\\MAILS", -1},            // a directory
        {"C:\\OUT\\secret", -1},
        {"C:\\*.*", -1},
        {"E:\\x", -1},
    };
    for (auto& c : cases) EXPECT_EQ(dos_remove(c.path), c.result) << c.path;
    EXPECT_FALSE(exists("KORVANE/MAILS/Old.txt"));
    EXPECT_TRUE(exists("KORVANE/MAILS"));
    EXPECT_TRUE(fs::exists(base + "/outside/secret"));
}

// What the receiver does with a name a peer sent: ".\" and the part after the
// last slash or backslash, opened "wb" in the Received folder.
struct ReceivedCase {
    std::string base;
    bool opens;
    std::string rel;   // the file made, below Received
};

const ReceivedCase received_cases[] = {
    {"report.txt", true, "report.txt"},
    {"Report.TXT  ", true, "Report.TXT"},
    {"..", false, ""},
    {".", false, ""},
    {"", false, ""},
    {"C:x", false, ""},
    {"D:", false, ""},
    {"a\x1b[2Jb", false, ""},
    {"con?", false, ""},
    {std::string(300, 'r'), false, ""},
    {"...", true, "..."},
    {"MAILS", true, "MAILS"},
};

class ReceivedName : public DosPaths, public ::testing::WithParamInterface<ReceivedCase> {};

// Cut to 40 characters because one row is 300 letters long.
void PrintTo(const ReceivedCase& c, std::ostream* os) { *os << case_quoted(c.base.substr(0, 40)); }

TEST_P(ReceivedName, StaysInTheReceivedFolder) {
    const ReceivedCase& c = GetParam();
    dir("KORVANE/MAILS/Received");
    // A file one level above Received; a name that climbed out could overwrite it, which the end
    // of the test would show.
    file("KORVANE/MAILS/keep.txt", "kept");
    ASSERT_EQ(dos_chdir("C:\\KORVANE\\MAILS\\RECEIVED"), 0);
    // The prefix ties the name to the current directory, so a drive letter at its start has no
    // effect.
    std::string local = ".\\" + c.base;
    FILE* f = dos_fopen(local.c_str(), "wb");
    // Not fatal, so the folder is still examined when a name was opened or refused wrongly.
    EXPECT_EQ(f != nullptr, c.opens);
    if (f) std::fclose(f);
    int made = 0;
    for (auto& e : fs::directory_iterator(host("KORVANE/MAILS/Received"))) {
        EXPECT_EQ(e.path().filename().string(), c.rel);
        ++made;
    }
    // Counting catches a file left behind by a refused open as well as a second file made by an
    // accepted one.
    EXPECT_EQ(made, c.opens ? 1 : 0);
    // Nothing outside Received changed.
    std::ifstream kept(host("KORVANE/MAILS/keep.txt"));
    std::string text((std::istreambuf_iterator<char>(kept)), {});
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(fs::file_size(host("ReadMe.txt")), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceivedName, ::testing::ValuesIn(received_cases),
                         [](const auto& info) { return case_spelled(info.param.base); });

// ---- break flag and vectors ----

void routine_a() {}
// Has a body as empty as the one above: the tests compare addresses and never call either, and two
// routines are needed to tell vectors apart.
void routine_b() {}

TEST(DosBreakAndVectors, BreakFlag) {
    dos_init();
    EXPECT_EQ(dos_get_break_flag(), 1);
    // A set value other than zero reads back as 1, so 5 and 0xFF do not come back unchanged. The
    // second 0 shows that the flag can be cleared again.
    struct {
        uint8_t set, read;
    } cases[] = {{0, 0}, {1, 1}, {5, 1}, {0, 0}, {0xFF, 1}};
    for (auto& c : cases) {
        dos_set_break_flag(c.set);
        EXPECT_EQ(dos_get_break_flag(), c.read) << int(c.set);
    }
}

TEST(DosBreakAndVectors, VectorsReadBackWhatWasSet) {
    // The vectors are global, so they are put back to the default before the test and again at its
    // end.
    cpu_init();
    for (uint8_t v : {0x1B, 0x23, 0x0C, 0x0B}) {
        EXPECT_EQ(dos_get_vector(v), cpu_default_routine);
        dos_set_vector(v, routine_a);
        EXPECT_EQ(dos_get_vector(v), routine_a);
        // Both ways of reading must see the same table, not a copy kept by the DOS services.
        EXPECT_EQ(cpu_get_vector(v), routine_a);
    }
    dos_set_vector(0x1B, routine_b);
    EXPECT_EQ(dos_get_vector(0x1B), routine_b);
    // Changing 0x1B must not touch 0x23, which still has the routine from the loop.
    EXPECT_EQ(dos_get_vector(0x23), routine_a);
    // Null stands for the default routine, so a vector read back afterwards is still one that can
    // be called.
    dos_set_vector(0x23, nullptr);
    EXPECT_EQ(dos_get_vector(0x23), cpu_default_routine);
    cpu_init();
}

}  // namespace
