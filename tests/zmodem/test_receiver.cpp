// The receiver against a scripted sender, on the test clock, storing into a
// real folder mapped as drive C:.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "fake_port.h"
#include "receiver_fixture.h"
#include "support/helpers.h"
#include "zmodem/partials.h"
#include "support/case_names.h"

namespace fs = std::filesystem;

namespace {

// A disk that takes only `bytes` more per file: writes past the limit fail
// (EFBIG) as they would on a full disk.
class DiskLimit {
public:
    explicit DiskLimit(rlim_t bytes) {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit r = saved_;
        r.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    ~DiskLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
private:
    rlimit saved_;
};

TEST_F(Receiver, SilentLineGivesUpAfterFiveInvitations) {
    EXPECT_EQ(z.Receive(nullptr), 0);
    std::vector<std::string> want = {"Trying to wakeup sender"};
    for (int i = 0; i < 5; ++i) want.push_back("Got TIMEOUT");
    want.push_back("Try later, sender doesn't answer");
    EXPECT_EQ(z.lines, want);
    EXPECT_EQ(count_of(invite()), 5u);
}

TEST_F(Receiver, ImmediateZfinIsAnswered) {
    port.when(invite(), e.hex(ZFIN));
    port.when(e.hex(ZFIN), bytes_of("OO"));
    EXPECT_EQ(z.Receive(nullptr), 0);
    EXPECT_TRUE(z.has_line("AckZFIN"));
    EXPECT_TRUE(ends_with(e.hex(ZFIN)));
    EXPECT_EQ(port.purges, 1);
}

TEST_F(Receiver, FileIsStoredWhole) {
    for (size_t size : {0u, 1u, 1023u, 1024u, 1025u, 2048u, 70000u}) {
        Bytes d = pattern(size, static_cast<unsigned>(size));
        std::string name = "data" + std::to_string(size) + ".bin";
        FakePort p;
        TestZmodem rz(&p);
        p.when(invite(), zfile(info(name, std::to_string(size))));
        p.when(rpos(0), frames(d));
        p.when(invite(), e.hex(ZFIN));
        p.when(e.hex(ZFIN), bytes_of("OO"));
        ASSERT_EQ(rz.Receive(nullptr), 0) << size << "\n" << rz.all_lines();
        EXPECT_EQ(read_file<Bytes>(received / name), d) << size;
        EXPECT_EQ(rz.file_length, static_cast<int32_t>(size));
        EXPECT_EQ(rz.file, nullptr);
    }
    // A file that came whole leaves no record of partial files behind.
    EXPECT_FALSE(fs::exists(received / ".partial"));
    EXPECT_EQ(files_under_root(), 7u);
}

// A folder the caller gives (the tool's current folder, drive C:'s root
// here) takes the file, its numbered names and its record; nothing goes to
// Received. A folder that is not there refuses the file.
TEST_F(Receiver, TheCallersFolderTakesTheFiles) {
    Bytes d = pattern(3000, 7);
    std::ofstream(root / "here.bin", std::ios::binary) << "not ours";
    z.receive_folder = "C:\\";
    script_one("here.bin", d);
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(root / "here-1.bin"), d);
    EXPECT_EQ(read_file(root / "here.bin"), "not ours");
    EXPECT_FALSE(fs::exists(received));
    EXPECT_NE(z.all_lines().find("saved as:.\\here-1.bin<<"), std::string::npos) << z.all_lines();

    FakePort p;
    TestZmodem gone(&p);
    gone.receive_folder = "C:\\nowhere";
    p.when(invite(), zfile(info("lost.bin", "10")));
    p.when(e.hex(ZSKIP, 0, 0x27), e.hex(ZFIN));
    p.when(e.hex(ZFIN), bytes_of("OO"));
    gone.Receive(nullptr);
    EXPECT_NE(gone.all_lines().find("Cannot enter C:\\nowhere, file skipped"), std::string::npos) << gone.all_lines();
    EXPECT_FALSE(fs::exists(root / "nowhere"));
    EXPECT_FALSE(fs::exists(root / "lost.bin"));
}

struct NameCase {
    const char* sent;
    const char* stored;   // null: refused
    const char* line;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << case_quoted(c.sent); }

class ReceivedName : public Receiver, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ReceivedName, KeepsOnlyASafeBaseName) {
    const NameCase& c = GetParam();
    Bytes d = pattern(300);
    port.when(invite(), zfile(info(c.sent, "300 0 0 0 0 0")));
    if (c.stored) {
        port.when(rpos(0), frames(d));
        script_finish();
    } else {
        // Refused: ZSKIP at the next invitation, then the sender ends.
        port.when(e.hex(ZSKIP, 0, 0x27), e.hex(ZFIN));
        port.when(e.hex(ZFIN), bytes_of("OO"));
    }
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_TRUE(z.has_line(c.line)) << z.all_lines();
    if (c.stored) {
        EXPECT_EQ(read_file<Bytes>(received / c.stored), d);
        EXPECT_EQ(files_under_root(), 1u);
        EXPECT_EQ(count_of(e.hex(ZSKIP, 0, 0x27)), 0u);
    } else {
        EXPECT_EQ(files_under_root(), 0u);
        EXPECT_EQ(count_of(e.hex(ZSKIP, 0, 0x27)), 1u);
        EXPECT_EQ(count_of(rpos(0)), 0u);
    }
}

const std::string long_name(200, 'n');

INSTANTIATE_TEST_SUITE_P(
    Names, ReceivedName,
    ::testing::Values(
        NameCase{"dir\\sub\\report.txt", "report.txt", "origin from:dir\\sub\\report.txt saved as:.\\report.txt<<"},
        NameCase{"../../x", "x", "origin from:../../x saved as:.\\x<<"},
        NameCase{"C:\\AUTOEXEC.BAT", "AUTOEXEC.BAT", "origin from:C:\\AUTOEXEC.BAT saved as:.\\AUTOEXEC.BAT<<"},
        NameCase{"C:AUTOEXEC.BAT", nullptr, "origin from:C:AUTOEXEC.BAT refused: not a file name"},
        NameCase{"..", nullptr, "origin from:.. refused: not a file name"},
        NameCase{"dir\\..", nullptr, "origin from:dir\\.. refused: not a file name"},
        NameCase{"", nullptr, "origin from: refused: empty name"},
        NameCase{"dir/", nullptr, "origin from:dir/ refused: empty name"},
        NameCase{"a*b?", nullptr, "origin from:a*b? refused: not a file name"},
        NameCase{long_name.c_str(), nullptr,
                 "origin from:nnnnnnnnnnnnnnnnnnnnnnnnnnnnnn refused: name too long"}),
    [](const auto& i) { return case_spelled(i.param.sent); });

// The modification time a sender gives in its file information (octal
// seconds since 1970) is the stored file's; without one the file keeps the
// time it was written, and so does a file that did not come whole.
struct TimeCase {
    const char* what;
    const char* rest;       // after the length
    size_t sent;            // bytes the sender sends of 1000
    long long want;         // the file's modification time; -1: its own (recent)
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.what; }

class ReceivedTime : public Receiver, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(ReceivedTime, IsTheSendersWhenTheFileCameWhole) {
    const TimeCase& c = GetParam();
    Bytes d = pattern(1000);
    port.when(invite(), zfile(info("t.bin", std::string("1000") + c.rest)));
    port.when(rpos(0), frames(Bytes(d.begin(), d.begin() + static_cast<long>(c.sent))));
    script_finish();
    z.Receive(nullptr);
    struct stat st{};
    ASSERT_EQ(::stat((received / "t.bin").c_str(), &st), 0) << z.all_lines();
    EXPECT_EQ(static_cast<size_t>(st.st_size), c.sent);
    if (c.want >= 0)
        EXPECT_EQ(static_cast<long long>(st.st_mtime), c.want) << c.what;
    else
        EXPECT_GT(static_cast<long long>(st.st_mtime), 1700000000LL) << c.what << ": the file keeps its own time";
}

INSTANTIATE_TEST_SUITE_P(
    Times, ReceivedTime,
    ::testing::Values(TimeCase{"octal_time_kept", " 14467147011 100644 0 1 1000", 1000, 1692192265LL},
                      TimeCase{"odd_second_kept", " 1 100644", 1000, 1},
                      TimeCase{"zero_is_no_time", " 0 0 0 0 0", 1000, -1},
                      TimeCase{"no_time_given", "", 1000, -1},
                      TimeCase{"not_octal_is_no_time", " 14467147019", 1000, -1},
                      TimeCase{"a_short_file_keeps_its_own", " 14467147011", 600, -1}),
    [](const ::testing::TestParamInfo<TimeCase>& i) { return std::string(i.param.what); });

// Data subpackets up to 8 KiB are taken, as senders that use them (sz -8)
// expect of a receiver; one more byte is the store's own margin; beyond it a
// subpacket is too long and its data asked for again.
struct BlockCase {
    const char* what;
    size_t block;
    bool taken;
};
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.what; }

class DataBlock : public Receiver, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(DataBlock, UpToEightKibibytesAreTaken) {
    const BlockCase& c = GetParam();
    for (bool crc32 : {true, false}) {
        FakePort p;
        TestZmodem rz(&p);
        Encoder enc(crc32);
        Bytes d = pattern(3 * c.block + 100, static_cast<unsigned>(c.block));
        std::string name = std::string(c.what) + (crc32 ? ".32" : ".16");
        p.when(invite(), enc.bin(ZFILE) + enc.data(info(name, std::to_string(d.size())), ZCRCW));
        Bytes frame = enc.bin(ZDATA, 0);
        for (size_t at = 0; at < d.size(); at += c.block) {
            size_t n = std::min(c.block, d.size() - at);
            frame = frame + enc.data(Bytes(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n)),
                                     at + n >= d.size() ? ZCRCE : ZCRCG);
        }
        frame = frame + enc.bin(ZEOF, static_cast<int32_t>(d.size()));
        p.when(rpos(0), frame);
        if (c.taken) {
            p.when(invite(), enc.hex(ZFIN));
        } else {
            // Asked for again, the sender gives up.
            p.when(rpos(0), enc.hex(ZFIN));
            p.when(invite(), enc.hex(ZFIN));
        }
        p.when(enc.hex(ZFIN), bytes_of("OO"));
        rz.Receive(nullptr);
        if (c.taken) {
            EXPECT_EQ(read_file<Bytes>(received / name), d) << name << "\n" << rz.all_lines();
            EXPECT_FALSE(rz.has_line("Data subpacket too long")) << name;
        } else {
            EXPECT_TRUE(rz.has_line("Data subpacket too long")) << name << "\n" << rz.all_lines();
            EXPECT_EQ(fs::file_size(received / name), 0u) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DataBlock,
    ::testing::Values(BlockCase{"block_1024", 1024, true}, BlockCase{"block_4096", 4096, true},
                      BlockCase{"block_8192", 8192, true}, BlockCase{"block_8193", 8193, true},
                      BlockCase{"block_8194", 8194, false}),
    [](const ::testing::TestParamInfo<BlockCase>& i) { return std::string(i.param.what); });

TEST_F(Receiver, NameOf125IsKept) {
    std::string name(125, 'k');
    script_one(name, pattern(10));
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / name), pattern(10));
    EXPECT_EQ(std::string(z.local_name), ".\\" + name);
}

TEST_F(Receiver, InformationWithoutLengthOrNul) {
    // No number after the NUL: length -1, the file still stored.
    port.when(invite(), zfile(info("plain.txt")));
    port.when(rpos(0), frames(pattern(50)));
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0);
    EXPECT_EQ(z.file_length, -1);
    EXPECT_EQ(read_file<Bytes>(received / "plain.txt"), pattern(50));

    // 1025 bytes and no NUL: the name is all of it, too long.
    FakePort p;
    TestZmodem rz(&p);
    p.when(invite(), zfile(Bytes(1025, 'q')));
    p.when(e.hex(ZSKIP, 0, 0x27), e.hex(ZFIN));
    p.when(e.hex(ZFIN), bytes_of("OO"));
    ASSERT_EQ(rz.Receive(nullptr), 0);
    EXPECT_EQ(rz.lines[1].substr(0, 42), "origin from:qqqqqqqqqqqqqqqqqqqqqqqqqqqqqq");
    EXPECT_NE(rz.lines[1].find("name too long"), std::string::npos);
}

TEST_F(Receiver, WrongDataOffsetAsksForTheCount) {
    Bytes d = pattern(3000);
    port.when(invite(), zfile(info("f.bin", "3000")));
    // 1024 bytes arrive, then a ZDATA at 5000.
    port.when(rpos(0), frames(Bytes(d.begin(), d.begin() + 1024), 0, false) + e.bin(ZDATA, 5000));
    port.when(rpos(1024), frames(Bytes(d.begin() + 1024, d.end()), 1024));
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "f.bin"), d);
}

TEST_F(Receiver, WrongEofOffsetIsIgnored) {
    Bytes d = pattern(1000);
    port.when(invite(), zfile(info("g.bin", "1000")));
    port.when(rpos(0), frames(d, 0, false) + e.bin(ZEOF, 999) + e.bin(ZEOF, 1000));
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "g.bin"), d);
    // Only one ZRPOS: the wrong ZEOF got no answer.
    EXPECT_EQ(count_of(e.hex(ZRPOS, 0)), 1u);
    EXPECT_EQ(count_of(bytes_of("**\x18" "B09")), 1u);
}

TEST_F(Receiver, TwentyErrorsEndTheFile) {
    port.when(invite(), zfile(info("h.bin", "1000")));
    Bytes bad = e.bin(ZDATA, 0);
    bad[bad.size() - 1] ^= 0x01;   // a broken check byte
    for (int i = 0; i < 20; ++i) port.when(rpos(0), bad);
    EXPECT_EQ(z.Receive(nullptr), -1);
    EXPECT_TRUE(ends_with(ABORT));
    EXPECT_EQ(count_of(rpos(0)), 20u);
    EXPECT_EQ(z.file, nullptr);
    EXPECT_TRUE(fs::exists(received / "h.bin"));
    EXPECT_TRUE(z.has_line("h.bin: gave up after 20 errors, kept 0 of 1000 bytes")) << z.all_lines();
}

TEST_F(Receiver, SenderStoppingMidFileFails) {
    Bytes d = pattern(5000);
    Bytes part = frames(d, 0, false);
    part.resize(part.size() / 2);
    port.when(invite(), zfile(info("cut.bin", "5000")));
    port.when(rpos(0), part);
    int32_t start = clock_ms();
    EXPECT_EQ(z.Receive(nullptr), -1);
    // The position is asked for again after each silence (a burst may have
    // eaten the request or its answer), and the file given up after
    // SILENCE_TRIES silences, not after twenty time-outs: the first, inside
    // a subpacket that had begun, lasts a second (its end may have been lost
    // while its sender waits), the others ten.
    EXPECT_LT(clock_since(start), (SILENCE_TRIES - 1) * 10000 + 5000);
    EXPECT_GE(clock_since(start), (SILENCE_TRIES - 1) * 10000 + 1000);
    EXPECT_EQ(count_of(rpos(2048)), static_cast<size_t>(SILENCE_TRIES - 1));
    EXPECT_TRUE(z.has_line("Sender silent at 2048, receive ended")) << z.all_lines();
    EXPECT_TRUE(z.has_line("cut.bin: the sender went silent, kept 2048 of 5000 bytes")) << z.all_lines();
    EXPECT_TRUE(ends_with(ABORT));
    EXPECT_EQ(z.file, nullptr);
    // What arrived whole is kept, and no more.
    Bytes kept = read_file<Bytes>(received / "cut.bin");
    EXPECT_LT(kept.size(), d.size());
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), d.begin()));
}

struct CancelCase {
    const char* what;
    size_t cans;
};
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.what; }

class Cancelled : public Receiver, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(Cancelled, EndsWithTheAbortSequence) {
    port.when(invite(), zfile(info("c.bin", "100")));
    // Data started, then CAN.
    Bytes b = e.bin(ZDATA, 0) + Bytes{'a', 'b', 'c'} + Bytes(GetParam().cans, 0x18);
    port.when(rpos(0), b);
    EXPECT_EQ(z.Receive(nullptr), -1);
    EXPECT_TRUE(z.has_line("Sender Canceled"));
    EXPECT_TRUE(ends_with(ABORT));
    EXPECT_EQ(z.file, nullptr);
    EXPECT_TRUE(z.has_line("c.bin: cancelled by the sender, kept 0 of 100 bytes")) << z.all_lines();
}

INSTANTIATE_TEST_SUITE_P(Floods, Cancelled,
                         ::testing::Values(CancelCase{"five", 5}, CancelCase{"flood", 5000}),
                         CaseName());

TEST_F(Receiver, ZcanInsteadOfAHeaderFails) {
    port.when(invite(), zfile(info("c.bin", "100")));
    port.when(rpos(0), Bytes(8, 0x18));
    EXPECT_EQ(z.Receive(nullptr), -1);
    EXPECT_TRUE(z.has_line("Got ZCAN"));
    EXPECT_TRUE(ends_with(ABORT));
}

TEST_F(Receiver, SenderSkipsTheFile) {
    port.when(invite(), zfile(info("skip.bin", "100")));
    port.when(rpos(0), e.hex(ZSKIP));
    script_finish();
    EXPECT_EQ(z.Receive(nullptr), 0);
    EXPECT_TRUE(z.has_line("ReceiveSingleFile: Sender SKIPPED file"));
    EXPECT_EQ(z.file, nullptr);
    EXPECT_TRUE(fs::exists(received / "skip.bin"));
}

TEST_F(Receiver, FileThatCannotBeOpenedIsSkipped) {
    fs::create_directories(received);
    port.when(invite(), zfile(info("busy", "100")));
    port.when(e.hex(ZSKIP, 0, 0x27), e.hex(ZFIN));
    port.when(e.hex(ZFIN), bytes_of("OO"));
    int r;
    {
        // No file can be opened: every descriptor is taken.
        rlimit saved;
        ::getrlimit(RLIMIT_NOFILE, &saved);
        int lowest = ::dup(0);
        ::close(lowest);
        rlimit none = saved;
        none.rlim_cur = static_cast<rlim_t>(lowest);
        ::setrlimit(RLIMIT_NOFILE, &none);
        r = z.Receive(nullptr);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    ASSERT_EQ(r, 0) << z.all_lines();
    EXPECT_TRUE(z.has_line("Cannot write .\\busy, file skipped")) << z.all_lines();
    EXPECT_EQ(files_under_root(), 0u);
    EXPECT_EQ(z.invite_type, ZRINIT);
}

TEST_F(Receiver, FailedCloseSendsZferrNextTime) {
    script_one("full.bin", pattern(100));
    int r;
    {
        DiskLimit limit(50);   // the buffered data fails only when the file is closed
        r = z.Receive(nullptr);
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(z.invite_type, ZFERR);
    EXPECT_TRUE(z.has_line("Disk write failed: .\\full.bin")) << z.all_lines();
    EXPECT_TRUE(ends_with(ABORT));
    EXPECT_EQ(z.file, nullptr);

    // The next transfer invites with ZFERR until a file header comes.
    FakePort p;
    z.port = &p;
    EXPECT_EQ(z.Receive(nullptr), 0);
    Bytes zferr = e.hex(ZFERR, 0, 0x27);
    EXPECT_TRUE(std::equal(zferr.begin(), zferr.end(), p.out.begin()));
    z.port = &port;
}

TEST_F(Receiver, FailedWriteEndsTheReceive) {
    script_one("full.bin", pattern(70000));
    int r;
    {
        DiskLimit limit(20000);
        r = z.Receive(nullptr);
    }
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(z.has_line("Disk write failed: .\\full.bin")) << z.all_lines();
    EXPECT_TRUE(ends_with(ABORT));
    EXPECT_EQ(z.file, nullptr);
    // It stopped at the failure: no invitation for a next file; the partial file is kept.
    EXPECT_EQ(count_of(invite()), 1u);
    EXPECT_TRUE(fs::exists(received / "full.bin"));
    EXPECT_LE(fs::file_size(received / "full.bin"), 20000u);
    // The line tells what the disk holds, which is what a later session resumes from.
    EXPECT_TRUE(z.has_line("full.bin: disk write failed, kept 32768 of 70000 bytes")) << z.all_lines();
    EXPECT_TRUE(z.has_line(".\\full.bin: only " + std::to_string(fs::file_size(received / "full.bin")) +
                           " bytes are on the disk"))
        << z.all_lines();
    PartialRecord record;
    ASSERT_EQ(record.load(), RECORD_OURS);
    ASSERT_EQ(record.files.size(), 1u);
    EXPECT_EQ(static_cast<uintmax_t>(record.files[0].kept), fs::file_size(received / "full.bin"));
}

TEST_F(Receiver, AttentionSequenceBreaksAndPauses) {
    Bytes attn = {0xDD, 0xDE, 'A', 'B', 0};
    port.when(invite(), e.bin(ZSINIT) + e.data(attn, ZCRCW));
    port.when(e.hex(ZACK, 1), zfile(info("a.bin", "10")));
    port.when(rpos(0), e.bin(ZDATA, 7));   // wrong offset: attention, then ZRPOS 0
    port.when(rpos(0), frames(pattern(10)));
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    ASSERT_EQ(port.breaks.size(), 1u) << z.all_lines();
    // 'A' and 'B' follow the 300 ms break and the one-second pause, before the second ZRPOS.
    const Bytes ab = {'A', 'B'};
    auto a = std::search(port.out.begin(), port.out.end(), ab.begin(), ab.end());
    ASSERT_NE(a, port.out.end()) << z.all_lines() << std::string(port.out.begin(), port.out.end());
    size_t at = static_cast<size_t>(a - port.out.begin());
    EXPECT_GE(port.write_times[at] - port.breaks[0], 1300);
    const Bytes again = rpos(0);
    auto second = std::search(a, port.out.end(), again.begin(), again.end());
    EXPECT_NE(second, port.out.end());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(z.attention)), "\xDD\xDE" "AB");
}

TEST_F(Receiver, OverlongAttentionIsRefused) {
    port.when(invite(), e.bin(ZSINIT) + e.data(Bytes{'o', 'k', 0}, ZCRCW));
    port.when(e.hex(ZACK, 1), e.bin(ZSINIT) + e.data(Bytes(40, 'x'), ZCRCW));
    port.when(e.hex(ZNAK), e.hex(ZFIN));
    port.when(e.hex(ZFIN), bytes_of("OO"));
    EXPECT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_TRUE(z.has_line("Data subpacket too long"));
    EXPECT_STREQ(reinterpret_cast<char*>(z.attention), "ok");
}

TEST_F(Receiver, GarbageBeforeHeadersIsPassedOver) {
    port.when(invite(), bytes_of("rz waiting\r\n\x01\x02") + zfile(info("gb.txt", "5")));
    port.when(rpos(0), bytes_of("noise") + frames(pattern(5)));
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "gb.txt"), pattern(5));
}

TEST_F(Receiver, SecondTransferWithTheSameObject) {
    script_one("one.txt", pattern(2000, 1));
    ASSERT_EQ(z.Receive(nullptr), 0);
    script_one("two.txt", pattern(3000, 2));
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "one.txt"), pattern(2000, 1));
    EXPECT_EQ(read_file<Bytes>(received / "two.txt"), pattern(3000, 2));
    // The working directory stays in Received.
    char cwd[64];
    ASSERT_EQ(dos_getcwd(cwd, sizeof cwd), 0);
    EXPECT_STREQ(cwd, "C:\\Korvane\\Mails\\Received");
}

TEST_F(Receiver, BatchOfFiles) {
    port.when(invite(), zfile(info("b1", "1")));
    port.when(rpos(0), frames(pattern(1, 1)));
    port.when(invite(), zfile(info("b2", "2048")));
    port.when(rpos(0), frames(pattern(2048, 2)));
    port.when(invite(), zfile(info("b3", "0")));
    port.when(rpos(0), frames(Bytes()));
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "b1"), pattern(1, 1));
    EXPECT_EQ(read_file<Bytes>(received / "b2"), pattern(2048, 2));
    EXPECT_EQ(read_file<Bytes>(received / "b3"), Bytes());
}

TEST_F(Receiver, AcknowledgesZcrcqAndZcrcw) {
    Bytes d = pattern(3072);
    Bytes b = e.bin(ZDATA, 0) + e.data(Bytes(d.begin(), d.begin() + 1024), ZCRCQ) +
              e.data(Bytes(d.begin() + 1024, d.begin() + 2048), ZCRCW);
    port.when(invite(), zfile(info("q.bin", "3072")));
    port.when(rpos(0), b);
    port.when(e.hex(ZACK, 2048), frames(Bytes(d.begin() + 2048, d.end()), 2048));
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(count_of(e.hex(ZACK, 1024)), 1u);
    EXPECT_EQ(count_of(e.hex(ZACK, 2048) + Bytes{0x11}), 1u);
    EXPECT_EQ(read_file<Bytes>(received / "q.bin"), d);
}

TEST_F(Receiver, MissingMailFolderIsMadeAndKorvaneMissingRefuses) {
    fs::remove_all(root / "Korvane" / "Mails");
    script_one("m.txt", pattern(10));
    ASSERT_EQ(z.Receive(nullptr), 0);
    EXPECT_EQ(read_file<Bytes>(received / "m.txt"), pattern(10));

    fs::remove_all(root / "Korvane");
    FakePort p;
    TestZmodem rz(&p);
    p.when(invite(), zfile(info("m.txt", "10")));
    p.when(e.hex(ZSKIP, 0, 0x27), e.hex(ZFIN));
    p.when(e.hex(ZFIN), bytes_of("OO"));
    ASSERT_EQ(rz.Receive(nullptr), 0);
    EXPECT_TRUE(rz.has_line("Cannot make c:\\Korvane\\Mails, file skipped")) << rz.all_lines();
    EXPECT_FALSE(fs::exists(root / "Korvane"));
}

}  // namespace

namespace {

TEST_F(Receiver, DeadPortGivesUp) {
    port.status = RS232_PORT_NOT_FOUND;
    EXPECT_EQ(z.Receive(nullptr), 0);
    EXPECT_TRUE(z.has_line("Try later, sender doesn't answer"));
    EXPECT_EQ(files_under_root(), 0u);
}

}  // namespace

namespace {

// After a position request the sender may still have a long stretch of data
// in flight; the header reader counts it as garbage and gives up on it. With
// the carrier still there that is a damaged line, and the receiver asks for
// the position again; with the carrier gone the receive fails.
struct GarbageCase {
    const char* what;
    int16_t carrier;
    int expected;
};
void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.what; }

class GarbageAfterPositionRequest : public Receiver, public ::testing::WithParamInterface<GarbageCase> {};

TEST_P(GarbageAfterPositionRequest, IsRetriedOnlyWhileTheCarrierHolds) {
    const GarbageCase& c = GetParam();
    Bytes d = pattern(3000);
    port.carrier_on = c.carrier;
    port.when(invite(), zfile(info("flight.bin", "3000 0 0 0 0 0")));
    port.when(rpos(0), Bytes(21000, 'x'));   // more than the 1400 + 19200 garbage bytes allowed
    port.when(rpos(0), frames(d));
    script_finish();
    EXPECT_EQ(z.Receive(nullptr), c.expected) << z.all_lines();
    EXPECT_TRUE(z.has_line("Got No Carrier Detect")) << z.all_lines();
    if (c.expected == 0) {
        EXPECT_EQ(read_file<Bytes>(received / "flight.bin"), d);
    } else {
        EXPECT_TRUE(ends_with(ABORT));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GarbageAfterPositionRequest,
                         ::testing::Values(GarbageCase{"carrier_on", 1, 0}, GarbageCase{"carrier_lost", 0, -1}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace

namespace {

// A transmitter held for good (a stray XOFF from a noisy line) never drains;
// the attention sequence still goes out, after the wait for the queue gives up,
// and the receive carries on.
TEST_F(Receiver, AttentionDoesNotWaitForEverOnAHeldTransmitter) {
    Bytes attn = {'A', 'B', 0};
    port.when(invite(), e.bin(ZSINIT) + e.data(attn, ZCRCW));
    port.when(e.hex(ZACK, 1), zfile(info("held.bin", "10")));
    port.when(rpos(0), e.bin(ZDATA, 7));   // wrong offset: attention, then ZRPOS 0
    port.when(rpos(0), frames(pattern(10)));
    script_finish();
    port.tx_stuck = 5;
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    const Bytes ab = {'A', 'B'};
    auto a = std::search(port.out.begin(), port.out.end(), ab.begin(), ab.end());
    ASSERT_NE(a, port.out.end());
    EXPECT_EQ(read_file<Bytes>(received / "held.bin"), pattern(10));
}

}  // namespace

namespace {

// The sender goes in the middle of a file: the receiver stops at the first
// silence instead of counting twenty time-outs on a dead line.
TEST_F(Receiver, CarrierDroppedInMidFileEndsTheReceive) {
    Bytes d = pattern(5000);
    port.when(invite(), zfile(info("gone.bin", "5000 0 0 0 0 0")));
    // Part of the data, then nothing: the peer has gone.
    Bytes all = frames(d);
    port.when(rpos(0), Bytes(all.begin(), all.begin() + 2000));
    port.carrier_drops_after = static_cast<long>(invite().size() + rpos(0).size() + 1);
    EXPECT_EQ(z.Receive(nullptr), -1) << z.all_lines();
    EXPECT_TRUE(z.has_line("Carrier lost")) << z.all_lines();
    EXPECT_EQ(count_of(rpos(0)), 1u) << "no position requests onto the dead line";
    EXPECT_EQ(z.file, nullptr);
    EXPECT_TRUE(fs::exists(received / "gone.bin")) << "the partial file is kept";
}

}  // namespace

namespace {

// A name that is taken keeps its file; the new one goes to the first free
// numbered name.
struct ClashCase {
    const char* what;
    std::vector<std::string> files;   // already in Received ("dir/" a folder)
    std::string sent;
    std::string stored;
};
void PrintTo(const ClashCase& c, std::ostream* os) { *os << c.what; }

class NameClash : public Receiver, public ::testing::WithParamInterface<ClashCase> {};

TEST_P(NameClash, KeepsBoth) {
    const ClashCase& c = GetParam();
    fs::create_directories(received);
    for (const std::string& f : c.files) {
        if (f.back() == '/')
            fs::create_directories(received / f.substr(0, f.size() - 1));
        else
            std::ofstream(received / f) << "old " << f;
    }
    Bytes d = pattern(2500);
    script_one(c.sent, d);
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / c.stored), d) << z.all_lines();
    std::string line = "origin from:" + c.sent.substr(0, 30) + " saved as:" + (".\\" + c.stored).substr(0, 30) + "<<";
    EXPECT_TRUE(z.has_line(line.substr(0, 81))) << z.all_lines();
    for (const std::string& f : c.files)
        if (f.back() != '/') {
            EXPECT_EQ(read_file<Bytes>(received / f), bytes_of("old " + f)) << f;
        }
    EXPECT_EQ(files_under_root(), c.files.size() + 1 - std::count_if(c.files.begin(), c.files.end(), [](auto& f) {
                                      return f.back() == '/';
                                  }));
}

const std::string name_125 = std::string(121, 'w') + ".txt";

INSTANTIATE_TEST_SUITE_P(
    Names, NameClash,
    ::testing::Values(ClashCase{"free", {"other.txt"}, "REPORT.TXT", "REPORT.TXT"},
                      ClashCase{"taken", {"REPORT.TXT"}, "REPORT.TXT", "REPORT-1.TXT"},
                      ClashCase{"taken_twice", {"REPORT.TXT", "REPORT-1.TXT"}, "REPORT.TXT", "REPORT-2.TXT"},
                      ClashCase{"other_case", {"report.txt", "Report-1.Txt"}, "REPORT.TXT", "REPORT-2.TXT"},
                      ClashCase{"gap_is_used", {"a.b", "a-2.b"}, "a.b", "a-1.b"},
                      ClashCase{"no_extension", {"README"}, "README", "README-1"},
                      ClashCase{"leading_dot", {".profile"}, ".profile", ".profile-1"},
                      ClashCase{"two_dots", {"x.tar.gz"}, "x.tar.gz", "x.tar-1.gz"},
                      ClashCase{"folder", {"busy/"}, "busy", "busy-1"},
                      ClashCase{"path_sent", {"r.txt"}, "dir\\r.txt", "r-1.txt"},
                      ClashCase{"longest", {name_125}, name_125, std::string(119, 'w') + "-1.txt"},
                      ClashCase{"long_extension", {"a." + std::string(122, 'e')}, "a." + std::string(122, 'e'),
                                "a." + std::string(121, 'e') + "-1"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Receiver, FifoOfTheNameIsNeverOpened) {
    fs::create_directories(received);
    ASSERT_EQ(::mkfifo((received / "pipe.txt").c_str(), 0600), 0);
    script_one("pipe.txt", pattern(40));
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "pipe-1.txt"), pattern(40));
    EXPECT_TRUE(fs::is_fifo(received / "pipe.txt"));
}

TEST_F(Receiver, EveryNumberTakenRefuses) {
    fs::create_directories(received);
    std::ofstream(received / "n.txt") << "first";
    for (int i = 1; i <= MAX_NAME_NUMBER; ++i) std::ofstream(received / ("n-" + std::to_string(i) + ".txt")) << i;
    port.when(invite(), zfile(info("n.txt", "10")));
    port.when(e.hex(ZSKIP, 0, 0x27), e.hex(ZFIN));
    port.when(e.hex(ZFIN), bytes_of("OO"));
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_TRUE(z.has_line("origin from:n.txt refused: -1 to -999 taken too")) << z.all_lines();
    EXPECT_EQ(count_of(rpos(0)), 0u);
    EXPECT_EQ(read_file<Bytes>(received / "n.txt"), bytes_of("first"));
    EXPECT_EQ(read_file<Bytes>(received / "n-999.txt"), bytes_of("999"));
    EXPECT_EQ(files_under_root(), 1000u);
}

TEST_F(Receiver, RecordNamesAreNotTaken) {
    for (const char* name : {".partial", ".PARTIAL.NEW"}) {
        FakePort p;
        TestZmodem rz(&p);
        p.when(invite(), zfile(info(name, "10")));
        p.when(e.hex(ZSKIP, 0, 0x27), e.hex(ZFIN));
        p.when(e.hex(ZFIN), bytes_of("OO"));
        ASSERT_EQ(rz.Receive(nullptr), 0);
        EXPECT_TRUE(rz.has_line(std::string("origin from:") + name + " refused: name kept for the receiver's own use"))
            << rz.all_lines();
    }
    EXPECT_EQ(files_under_root(), 0u);
}

}  // namespace

namespace {

TEST_F(Resume, CutFileIsContinuedWhereItStopped) {
    cut_session(4096);
    resume_session(announced, 4096);
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "big.bin"), whole);
    EXPECT_TRUE(z.has_line("origin from:big.bin saved as:.\\big.bin<<")) << z.all_lines();
    EXPECT_TRUE(z.has_line("Resuming at 4096 of 10000 bytes")) << z.all_lines();
    EXPECT_TRUE(z.all_lines().find("Received big.bin: 10000 bytes in ") != std::string::npos &&
                z.all_lines().find(" (resumed 4096, moved 5904)\n") != std::string::npos) << z.all_lines();
    EXPECT_EQ(count_of(rpos(0)), 0u);
    EXPECT_FALSE(fs::exists(received / ".partial")) << "a completed file is no longer partial";
    EXPECT_EQ(files_under_root(), 1u);
}

TEST_F(Resume, FileOfAProcessThatEndedIsContinuedFromItsLength) {
    // A hang-up ends the process with the file open: its exit procedure
    // notes what the file kept.
    ASSERT_NO_FATAL_FAILURE(left_by_a_process_that_ended(3000));
    resume_session(announced, 3000);
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "big.bin"), whole);
}

TEST_F(Resume, NumberedPartialIsContinuedUnderItsName) {
    fs::create_directories(received);
    std::ofstream(received / "big.bin") << "another file";
    cut_session(2048, "big-1.bin");
    ASSERT_EQ(read_file<Bytes>(received / "big-1.bin"), part(0, 2048));
    resume_session(announced, 2048);
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "big-1.bin"), whole);
    EXPECT_EQ(read_file<Bytes>(received / "big.bin"), bytes_of("another file"));
}

// Anything but the file as this receiver left it starts a new numbered file
// from byte 0 and leaves the old one as it was.
struct FreshCase {
    const char* what;
    std::function<void(const fs::path&)> meddle;   // with Received after the cut
    std::string announce;
    bool ask;
};
void PrintTo(const FreshCase& c, std::ostream* os) { *os << c.what; }

class ResumeRefused : public Resume, public ::testing::WithParamInterface<FreshCase> {};

TEST_P(ResumeRefused, StartsANumberedFile) {
    const FreshCase& c = GetParam();
    cut_session(4096);
    if (c.meddle) c.meddle(received);
    Bytes before = fs::is_regular_file(received / "big.bin") ? read_file<Bytes>(received / "big.bin") : Bytes();
    resume_session(c.announce, 0, c.ask);
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "big-1.bin"), whole) << z.all_lines();
    EXPECT_FALSE(z.has_line("Resuming at 4096 of 10000 bytes"));
    if (fs::is_regular_file(received / "big.bin")) {
        EXPECT_EQ(read_file<Bytes>(received / "big.bin"), before);
    }
}

void append_byte(const fs::path& r) { std::ofstream(r / "big.bin", std::ios::app) << 'x'; }

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeRefused,
    ::testing::Values(
        FreshCase{"not_asked", nullptr, "10000 14712345670 100644 0 1 10000", false},
        FreshCase{"other_length", nullptr, "10001 14712345670", true},
        FreshCase{"other_date", nullptr, "10000 14712345671", true},
        FreshCase{"no_date", nullptr, "10000", true},
        FreshCase{"grown_on_the_host", append_byte, "10000 14712345670", true},
        FreshCase{"changed_on_the_host",
                  [](const fs::path& r) {
                      fs::last_write_time(r / "big.bin", fs::last_write_time(r / "big.bin") - std::chrono::hours(30));
                  },
                  "10000 14712345670", true},
        FreshCase{"now_a_folder",
                  [](const fs::path& r) {
                      fs::remove(r / "big.bin");
                      fs::create_directories(r / "big.bin");
                  },
                  "10000 14712345670", true},
        FreshCase{"damaged_record",
                  [](const fs::path& r) {
                      std::fstream f(r / ".partial", std::ios::in | std::ios::out | std::ios::binary);
                      f.seekp(30);
                      f.put('9');
                  },
                  "10000 14712345670", true},
        FreshCase{"record_gone", [](const fs::path& r) { fs::remove(r / ".partial"); }, "10000 14712345670", true},
        FreshCase{"longer_than_announced",
                  [](const fs::path& r) { std::ofstream(r / "big.bin", std::ios::app) << std::string(6000, 'y'); },
                  "10000 14712345670", true}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Resume, NotShorterIsAlreadyComplete) {
    // A process that ended after the last byte but before the end of file.
    ASSERT_NO_FATAL_FAILURE(left_by_a_process_that_ended(10000));
    port.when(invite(), zfile_resume(info("big.bin", announced)));
    port.when(e.hex(ZSKIP, 0, 0x27), e.hex(ZFIN));
    port.when(e.hex(ZFIN), bytes_of("OO"));
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_TRUE(z.has_line("origin from:big.bin refused: .\\big.bin is already complete")) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "big.bin"), whole);
    EXPECT_EQ(files_under_root(), 1u) << "nothing new, and the record is gone";
}

TEST_F(Resume, DataFromZeroIsNeverAppended) {
    cut_session(4096);
    // The sender asks for recovery, is told 4096, and sends from 0 all the same.
    port.when(invite(), zfile_resume(info("big.bin", announced)));
    for (int i = 0; i < 20; ++i) port.when(rpos(4096), frames(part(0, 3000), 0));
    EXPECT_EQ(z.Receive(nullptr), -1) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "big.bin"), part(0, 4096));
    EXPECT_LE(count_of(rpos(4096)), 20u);
    EXPECT_NE(z.all_lines().find(", kept 4096 of 10000 bytes\n"), std::string::npos) << z.all_lines();
}

TEST_F(Resume, StopsAtTheTwoGigabyteLimit) {
    // A partial file just short of what positions can name, continued with
    // more bytes than it has room for: it ends at the limit, the part that
    // fits kept, and the sender is told to skip it.
    fs::create_directories(received);
    const int32_t have = FILE_LIMIT - 1000;
    {
        std::ofstream(received / "huge.bin", std::ios::binary);
        fs::resize_file(received / "huge.bin", static_cast<uintmax_t>(have));
    }
    ASSERT_NO_FATAL_FAILURE(note_as_left("huge.bin", FILE_LIMIT, ""));
    // Announced as it is by a sender whose file is longer than that.
    port.when(invite(), zfile_resume(info("huge.bin", "2306867200")));
    port.when(rpos(have), frames(part(0, 3000), have));
    port.when(e.hex(ZSKIP, 0, 0x27), e.hex(ZFIN));
    port.when(e.hex(ZFIN), bytes_of("OO"));
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_TRUE(z.has_line("huge.bin: ended at the 2 GiB limit, kept 2147483647 of 2306867200 bytes")) << z.all_lines();
    EXPECT_EQ(fs::file_size(received / "huge.bin"), static_cast<uintmax_t>(FILE_LIMIT));
    std::ifstream in(received / "huge.bin", std::ios::binary);
    in.seekg(have);
    Bytes tail(1000);
    in.read(reinterpret_cast<char*>(tail.data()), 1000);
    EXPECT_EQ(tail, part(0, 1000));
    EXPECT_FALSE(fs::exists(received / ".partial")) << "a file at the limit cannot be resumed";
}

}  // namespace

namespace {

// The record of partial files: what is written is read back; anything
// damaged reads as no partial file at all.
TEST(PartialRecordText, ReadsBackWhatItWrote) {
    PartialRecord r;
    PartialFile a;
    a.kept = 4096;
    a.length = 10000;
    a.mtime_ns = 1767225600123456789;
    a.ctime_ns = -5;
    a.device = 0xFFFFFFFFFFFFFFFFull;
    a.inode = 1234567;
    a.date = "14712345670";
    a.stored = "big-1.bin";
    a.sent = "big.bin";
    r.put(a);
    PartialFile b;
    b.length = 5;
    b.stored = "with blank_.txt";
    b.sent = "with blank\x85%\t.txt";
    r.put(b);
    EXPECT_EQ(r.text().find('\x85'), std::string::npos) << "the record is printable text";
    PartialRecord back;
    ASSERT_TRUE(back.parse(r.text()));
    ASSERT_EQ(back.files.size(), 2u);
    EXPECT_EQ(back.files[0].kept, 4096);
    EXPECT_EQ(back.files[0].mtime_ns, 1767225600123456789);
    EXPECT_EQ(back.files[0].ctime_ns, -5);
    EXPECT_EQ(back.files[0].device, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(back.files[0].inode, 1234567u);
    EXPECT_EQ(back.files[0].date, "14712345670");
    EXPECT_EQ(back.files[0].stored, "big-1.bin");
    EXPECT_EQ(back.files[1].kept, 0);
    EXPECT_EQ(back.files[1].date, "");
    EXPECT_EQ(back.files[1].sent, "with blank\x85%\t.txt");
    EXPECT_EQ(back.find("BIG.BIN", 10000, "14712345670"), &back.files[0]);
    EXPECT_EQ(back.find("big.bin", 10000, ""), nullptr);
    EXPECT_EQ(back.find("with blank\x86%\t.txt", 5, ""), nullptr) << "bytes beyond ASCII compare as they are";
}

TEST(PartialRecordText, DamageReadsAsNothing) {
    PartialRecord r;
    PartialFile a;
    a.kept = 10;
    a.length = 100;
    a.stored = a.sent = "f.txt";
    r.put(a);
    const std::string good = r.text();
    // The same content with a valid check line, to reach the field checks.
    auto signed_text = [](std::string body) {
        Crc32 crc(0xFFFFFFFF);
        crc.update(reinterpret_cast<const uint8_t*>(body.data()), body.size());
        char end[32];
        std::snprintf(end, sizeof end, "end %08lx\n", static_cast<unsigned long>(~crc.value));
        return body + end;
    };
    const std::string heading = "mailterm partial files 2\n";
    const std::string ids = "\t1\t2\t3\t4\t";   // times, device, inode
    const std::string damaged[] = {
        "",
        good.substr(0, good.size() - 1),
        good.substr(0, good.size() / 2),
        good + "\n",
        std::string(good).replace(heading.size(), 1, "9"),
        signed_text("mailterm partial files 3\n10\t100" + ids + "\tf.txt\tf.txt\n"),
        signed_text(heading + "101\t100" + ids + "\tf.txt\tf.txt\n"),
        signed_text(heading + "-1\t100" + ids + "\tf.txt\tf.txt\n"),
        signed_text(heading + "10\t100" + ids + "\tf?.txt\tf.txt\n"),
        signed_text(heading + "10\t100" + ids + "\tf\x85.txt\tf.txt\n"),
        signed_text(heading + "10\t100" + ids + "\tf.txt\n"),
        signed_text(heading + "10\t100\t1\t2\t3\t\tf.txt\tf.txt\n"),
        signed_text(heading + "10\t-100" + ids + "\tf.txt\tf.txt\n"),
        signed_text(heading + "x\t100" + ids + "\tf.txt\tf.txt\n"),
        signed_text(heading + "10\t100\t1\t2\t-3\t4\t\tf.txt\tf.txt\n"),
        signed_text(heading + "10\t100" + ids + "1a\tf.txt\tf.txt\n"),
        signed_text(heading + "10\t100" + ids + "\tf.txt\tf%4.txt\n"),
        signed_text(heading + "10\t100" + ids + "\tf.txt\tf%41.txt\n"),
        signed_text(heading + "10\t100" + ids + "\tf.txt\tf%2F.txt\n"),
        signed_text(heading + "10\t100" + ids + "\tf.txt\t\n"),
        std::string(PartialRecord::MAX_FILES + 1, 'x'),
    };
    for (const std::string& t : damaged) {
        PartialRecord back;
        EXPECT_FALSE(back.parse(t)) << t;
        EXPECT_TRUE(back.files.empty());
    }
    EXPECT_TRUE(PartialRecord().parse(signed_text(heading + "10\t100" + ids + "\tf.txt\tf%85.txt\n")));
    // The older record's entries cannot tell their files: it holds none.
    PartialRecord older;
    EXPECT_TRUE(older.parse(signed_text("mailterm partial files 1\n10\t100\t0\t\tf.txt\tf.txt\n")));
    EXPECT_TRUE(older.files.empty());
}

TEST_F(Receiver, RecordIsReplacedWholeAndRemovedWhenEmpty) {
    fs::create_directories(received);
    ASSERT_EQ(dos_chdir("c:\\Korvane\\Mails\\Received"), 0);
    PartialRecord r;
    PartialFile a;
    a.length = 100;
    a.stored = a.sent = "f.txt";
    r.put(a);
    ASSERT_TRUE(r.save());
    EXPECT_FALSE(fs::exists(received / ".partial.new"));
    PartialRecord back;
    ASSERT_EQ(back.load(), RECORD_OURS);
    EXPECT_EQ(back.files.size(), 1u);
    back.files.clear();
    ASSERT_TRUE(back.save());
    EXPECT_FALSE(fs::exists(received / ".partial"));
}

}  // namespace

namespace {

// A line held for good (an XOFF that is never taken back): the first write
// that waits its whole time-out ends the receive, with a line saying so.
TEST_F(Receiver, HeldLineEndsTheReceive) {
    port.when(invite(), zfile(info("held.bin", "100")));
    port.held_after = static_cast<long>(invite().size());
    EXPECT_EQ(z.Receive(nullptr), -1) << z.all_lines();
    EXPECT_TRUE(z.has_line("Line held for 30 s (XOFF or CTS off), transfer ended")) << z.all_lines();
    EXPECT_TRUE(z.has_line("held.bin: the line is held, kept 0 of 100 bytes")) << z.all_lines();
    EXPECT_EQ(port.out.size(), invite().size());
    EXPECT_EQ(z.file, nullptr);
    // The next receive starts on a line that may have been freed meanwhile.
    port.held_after = -1;
    port.steps.clear();
    port.next_step = 0;
    port.search_from = port.out.size();
    script_finish();
    EXPECT_EQ(z.Receive(nullptr), 0) << z.all_lines();
}

}  // namespace

namespace {

// A burst may eat the receiver's position request or the sender's answer:
// the request is asked again after each silence, so a sender that answers
// the third one still delivers the file.
TEST_F(Receiver, PositionRequestsLostToABurstAreAskedAgain) {
    Bytes d = pattern(5000);
    Bytes all = frames(d, 0, false);
    port.when(invite(), zfile(info("late.bin", "5000 0 0 0 0 0")));
    port.when(rpos(0), Bytes(all.begin(), all.begin() + static_cast<long>(all.size() / 2)));
    port.when(rpos(2048), Bytes());   // swallowed
    port.when(rpos(2048), Bytes());   // swallowed
    port.when(rpos(2048), frames(Bytes(d.begin() + 2048, d.end()), 2048));
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(count_of(rpos(2048)), 3u);
    EXPECT_EQ(read_file<Bytes>(received / "late.bin"), d);
}

// A sender that reached its end while our request was lost waits for an
// answer to its ZEOF: the ZEOF past what was stored is not answered, but the
// silence after it is cut short, so the request goes again within seconds.
TEST_F(Receiver, ASenderWaitingAtItsEndIsAskedAgainSoon) {
    Bytes d = pattern(5000);
    // The first 2048 bytes come; the rest of the file's frame header is lost
    // in a burst, so its data is garbage to the header reader; then its ZEOF.
    Bytes first = frames(Bytes(d.begin(), d.begin() + 2048), 0, false);
    Bytes rest = frames(Bytes(d.begin() + 2048, d.end()), 2048, false);
    rest.erase(rest.begin(), rest.begin() + static_cast<long>(e.bin(ZDATA, 2048).size()));
    port.when(invite(), zfile(info("end.bin", "5000 0 0 0 0 0")));
    port.when(rpos(0), first + rest + e.bin(ZEOF, 5000));
    port.when(rpos(2048), frames(Bytes(d.begin() + 2048, d.end()), 2048));
    script_finish();
    int32_t start = clock_ms();
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_LT(clock_since(start), 7000) << "not a whole silence of 10 s";
    EXPECT_EQ(read_file<Bytes>(received / "end.bin"), d);
}

// A frame that starts a little before what is stored (the sender started
// over for a request that was a repeat) is taken with its stored part
// dropped, instead of asking once more and making it start over again.
TEST_F(Receiver, AFrameFromBeforeWhatIsStoredIsTakenFromWhereItMeets) {
    Bytes d = pattern(5000);
    port.when(invite(), zfile(info("back.bin", "5000 0 0 0 0 0")));
    port.when(rpos(0), frames(Bytes(d.begin(), d.begin() + 2048), 0, false) +
                           frames(Bytes(d.begin() + 1000, d.end()), 1000));
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(count_of(rpos(2048)), 0u) << "no request more";
    EXPECT_EQ(read_file<Bytes>(received / "back.bin"), d);
}

struct TrickleCase {
    const char* name;
    const char* bytes;   // sent over and over, one byte at a time
    int32_t every_ms;
    bool mid_file;       // after the file's first part, else from the start
};

void PrintTo(const TrickleCase& c, std::ostream* os) { *os << c.name; }

class ReceiverTrickle : public Receiver, public ::testing::WithParamInterface<TrickleCase> {};

// A sender that only trickles bytes that never make a header or a
// subpacket: every byte is a fresh time-out, yet the receive ends within
// the overall deadlines (counted by bytes alone it would last hours).
TEST_P(ReceiverTrickle, EndsWithinTheOverallDeadline) {
    const TrickleCase& c = GetParam();
    Bytes d = pattern(5000);
    if (c.mid_file) {
        Bytes all = frames(d, 0, false);
        port.when(invite(), zfile(info("drip.bin", "5000 0 0 0 0 0")));
        port.when(rpos(0), Bytes(all.begin(), all.begin() + static_cast<long>(all.size() / 2)));
    }
    int32_t started = -1, next = 0;
    size_t at = 0;
    port.on_idle = [&](FakePort& p) {
        if (p.next_step < p.steps.size() || !p.in.empty()) return;
        if (started < 0) started = next = clock_ms();
        if (clock_since(next) < c.every_ms || clock_since(started) > 4 * 3600000) return;
        next = clock_ms();
        p.feed(Bytes{static_cast<uint8_t>(c.bytes[at++ % std::strlen(c.bytes)])});
    };
    int16_t r = z.Receive(nullptr);
    int32_t took = clock_since(started);
    if (c.mid_file) {
        EXPECT_EQ(r, -1);
        // No subpacket for the patience, then the header read under way.
        EXPECT_LT(took, PATIENCE_MS + 2 * z.AnswerTime()) << z.all_lines();
        EXPECT_TRUE(z.has_line("Nothing usable from the sender for 60 s at 2048, receive ended")) << z.all_lines();
        Bytes kept = read_file<Bytes>(received / "drip.bin");
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), d.begin()));
    } else {
        EXPECT_EQ(r, 0);
        // Five invitations, each answered within one header read's deadline.
        EXPECT_LT(took, 5 * z.AnswerTime() + 5000) << z.all_lines();
        EXPECT_TRUE(z.has_line("Try later, sender doesn't answer")) << z.all_lines();
    }
    EXPECT_EQ(z.file, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Trickles, ReceiverTrickle,
    ::testing::Values(TrickleCase{"one_byte_a_second_at_the_start", "x", 1000, false},
                      TrickleCase{"cancel_mix_at_the_start", "\x18\x18\x18\x18x\x18\x18xx", 111, false},
                      TrickleCase{"one_byte_a_second_mid_file", "x", 1000, true},
                      TrickleCase{"cancel_mix_mid_file", "\x18\x18\x18\x18x\x18\x18xx", 111, true},
                      TrickleCase{"header_starts_mid_file", "*\x18" "C", 300, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A burst on the line takes part of the frame that answers a position
// request; its first subpacket wants an answer, so the sender then waits.
// What the burst left shows that, and the request goes again once the line
// falls quiet, not after a silence of ten seconds while both sides wait.
struct BurstCase {
    const char* what;
    bool header_lost;   // the frame header became noise
    bool end_lost;      // so did the subpacket's end and check bytes
    bool xon_lost;      // and the XON after them
};
void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.what; }

class Burst : public Receiver {
protected:
    // Noise without a byte the readers treat apart (ZDLE, ZPAD, XON, XOFF).
    static Bytes noise(size_t n) {
        Bytes b = pattern(n, 7);
        for (uint8_t& c : b)
            if ((c & 0x7F) == 0x18 || (c & 0x7F) == 0x2A || (c & 0x7F) == 0x11 || (c & 0x7F) == 0x13) c ^= 0x40;
        return b;
    }
    // Where the n-th (from 0) copy of `what` starts in what the receiver sent.
    long nth_of(const Bytes& what, size_t n) const {
        auto it = port.out.begin();
        for (size_t k = 0;; ++k) {
            it = std::search(it, port.out.end(), what.begin(), what.end());
            if (it == port.out.end()) return -1;
            if (k == n) return it - port.out.begin();
            ++it;
        }
    }
    // Test-clock milliseconds from the first request for `pos` to the next.
    int32_t between_requests(int32_t pos) const {
        long first = nth_of(rpos(pos), 0), second = nth_of(rpos(pos), 1);
        if (first < 0 || second < 0) return -1;
        return port.write_times[static_cast<size_t>(second)] - port.write_times[static_cast<size_t>(first)];
    }
    Bytes rpos(int32_t n) const { return Encoder(true).hex(ZRPOS, n); }
};

class BurstOnTheAnswer : public Burst, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(BurstOnTheAnswer, IsAskedAgainOnceTheLineFallsQuiet) {
    const BurstCase& c = GetParam();
    Bytes d = pattern(3000);
    Bytes header = e.bin(ZDATA, 0);
    Bytes sub = e.data(Bytes(d.begin(), d.begin() + 1024), ZCRCW);
    ASSERT_EQ(sub.back(), 0x11);
    // The subpacket's end: ZDLE, ZCRCW and the check bytes, then the XON.
    size_t end_at = sub.size() - 1;
    while (sub[end_at] != ZDLE || sub[end_at + 1] != ZCRCW) --end_at;
    Bytes answer = c.header_lost ? noise(header.size()) : header;
    answer = answer + Bytes(sub.begin(), sub.begin() + static_cast<long>(end_at));
    size_t tail = sub.size() - 1 - end_at;
    answer = answer + (c.end_lost ? noise(tail) : Bytes(sub.begin() + static_cast<long>(end_at), sub.end() - 1));
    answer = answer + (c.xon_lost ? noise(1) : Bytes{0x11});

    port.when(invite(), zfile(info("burst.bin", "3000 0 0 0 0 0")));
    port.when(rpos(0), answer);      // then the sender waits for an answer
    port.when(rpos(0), frames(d));   // it starts over when asked again
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "burst.bin"), d);
    EXPECT_EQ(nth_of(rpos(0), 2), -1) << "asked once more, no more";
    int32_t waited = between_requests(0);
    ASSERT_GE(waited, 0) << z.all_lines();
    // The quiet after a subpacket's end, or a pause inside one that has
    // begun; far from the ten seconds of a silence.
    EXPECT_LT(waited, 2000) << z.all_lines();
}

// The XON after the file header's subpacket comes before the request: a
// sender slow to answer the request is waited for, not asked again.
TEST_F(Burst, ASlowAnswerAfterTheFileHeaderIsWaitedFor) {
    Bytes d = pattern(3000);
    port.when(invite(), zfile(info("slow.bin", "3000 0 0 0 0 0")));
    int32_t asked = -1;
    bool answered = false;
    port.on_idle = [&](FakePort& p) {
        if (answered || count_of(rpos(0)) == 0) return;
        if (asked < 0) asked = clock_ms();
        if (clock_since(asked) < 2000) return;
        answered = true;
        p.feed(frames(d));
    };
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "slow.bin"), d);
    EXPECT_EQ(count_of(rpos(0)), 1u) << z.all_lines();
}

// A sender that could not read our acknowledgement (a bit flipped on the
// way back) answers it with ZNAK and waits for the next header: the position
// goes at once, without waiting for a subpacket that never comes.
TEST_F(Burst, AZnakIsAnsweredAtOnce) {
    Bytes d = pattern(3000);
    port.when(invite(), zfile(info("nak.bin", "3000 0 0 0 0 0")));
    port.when(rpos(0), e.bin(ZDATA, 0) + e.data(Bytes(d.begin(), d.begin() + 1024), ZCRCW));
    port.when(Encoder(true).hex(ZACK, 1024), e.bin(ZNAK, 0));
    port.when(rpos(1024), frames(Bytes(d.begin() + 1024, d.end()), 1024));
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "nak.bin"), d);
    long ack = nth_of(Encoder(true).hex(ZACK, 1024), 0), asked = nth_of(rpos(1024), 0);
    ASSERT_GE(ack, 0);
    ASSERT_GT(asked, ack) << z.all_lines();
    EXPECT_LT(port.write_times[static_cast<size_t>(asked)] - port.write_times[static_cast<size_t>(ack)], 1000)
        << z.all_lines();
}

// A ZEOF past what is stored, read after the request: had the sender seen
// the request, its new frame would follow within a round trip of the idle
// line; it did not, and waits at its end. The request goes again soon.
TEST_F(Burst, ASenderWaitingAtItsEndIsAskedAgainWithinARoundTrip) {
    Bytes d = pattern(3000);
    Bytes good = e.bin(ZDATA, 0) + e.data(Bytes(d.begin(), d.begin() + 1024), ZCRCG);
    Bytes bad = e.data(Bytes(d.begin() + 1024, d.end()), ZCRCE);
    bad[bad.size() / 2] ^= 0x01;   // Bad CRC
    port.when(invite(), zfile(info("eof.bin", "3000 0 0 0 0 0")));
    port.when(rpos(0), good + bad + e.bin(ZEOF, 3000));
    port.when(rpos(1024), Bytes());   // not seen
    port.when(rpos(1024), frames(Bytes(d.begin() + 1024, d.end()), 1024));
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "eof.bin"), d);
    int32_t waited = between_requests(1024);
    ASSERT_GE(waited, 0) << z.all_lines();
    EXPECT_LT(waited, 1500) << z.all_lines();
}

INSTANTIATE_TEST_SUITE_P(
    Remains, BurstOnTheAnswer,
    ::testing::Values(BurstCase{"header lost, the end seen", true, false, false},
                      BurstCase{"header and end lost, the XON seen", true, true, false},
                      BurstCase{"end lost, the XON seen", false, true, false},
                      BurstCase{"end and XON lost", false, true, true}),
    CaseName());

// A subpacket whose end and XON a burst took, its sender waiting for the
// answer: on a line whose bytes have come without pauses the quiet needed
// to tell that is short, as short as that line has shown its pauses to be;
// on one that has shown pauses inside subpackets, a pause as long is
// waited out rather than taken for a lost end.
class PausingSender : public Burst {
protected:
    // Parts of the sender's stream, each released once the receiver has
    // asked for position 0 `requests` times, has read the part before, and
    // the line has been quiet `pause_ms` more.
    struct Part {
        Bytes bytes;
        int32_t pause_ms;
        size_t requests = 1;
    };
    std::vector<Part> parts;
    std::vector<int32_t> fed_at;   // test-clock time each part was released
    void release_parts() {
        size_t next = 0;
        int32_t since = -1;
        // Made here: the encoder reads the test clock, which each read moves.
        const Bytes asked = rpos(0);
        port.on_idle = [this, next, since, asked](FakePort& p) mutable {
            if (next >= parts.size() || !p.in.empty()) return;
            size_t requests = 0;
            for (auto it = p.out.begin();
                 (it = std::search(it, p.out.end(), asked.begin(), asked.end())) != p.out.end(); ++it)
                ++requests;
            if (requests < parts[next].requests) return;
            if (since < 0) since = clock_ms();
            if (clock_since(since) < parts[next].pause_ms) return;
            p.feed(parts[next++].bytes);
            fed_at.push_back(clock_ms());
            since = -1;
        };
    }
    // The subpacket `sub` up to its end (ZDLE ZCRCx): what a burst on its end leaves.
    static Bytes without_end(const Bytes& sub) {
        size_t end_at = sub.size() - 1;
        while (sub[end_at] != ZDLE || sub[end_at + 1] < ZCRCE || sub[end_at + 1] > ZCRCW) --end_at;
        return Bytes(sub.begin(), sub.begin() + static_cast<long>(end_at));
    }
    static Bytes part_of(const Bytes& b, size_t from, size_t to = SIZE_MAX) {
        return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(std::min(to, b.size())));
    }
    Bytes block(const Bytes& d, size_t k, uint8_t end) { return e.data(part_of(d, 1024 * k, 1024 * (k + 1)), end); }
};

TEST_F(PausingSender, ALostEndOnALineWithoutPausesIsAskedForSoon) {
    Bytes d = pattern(3000);
    port.when(invite(), zfile(info("prompt.bin", "3000 0 0 0 0 0")));
    port.when(rpos(0), e.bin(ZDATA, 0) + without_end(block(d, 0, ZCRCW)));
    port.when(rpos(0), frames(d));
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "prompt.bin"), d);
    int32_t waited = between_requests(0);
    ASSERT_GE(waited, 0) << z.all_lines();
    // Well under the second a line with pauses may take (test-clock
    // milliseconds: each look at the clock moves it).
    EXPECT_LT(waited, 800) << z.all_lines();
}

TEST_F(PausingSender, PausesTheLineHasShownAreWaitedOut) {
    Bytes d = pattern(4096);
    Bytes first = block(d, 0, ZCRCG), second = block(d, 1, ZCRCG);
    Bytes rest = part_of(frames(part_of(d, 2048), 2048), e.bin(ZDATA, 2048).size());
    // The first subpacket pauses 150 ms halfway; the second pauses 400 ms,
    // longer than a line without pauses is given.
    parts = {{e.bin(ZDATA, 0) + part_of(first, 0, 500), 0},
             {part_of(first, 500) + part_of(second, 0, 500), 150},
             {part_of(second, 500) + rest, 400}};
    port.when(invite(), zfile(info("pauses.bin", "4096 0 0 0 0 0")));
    release_parts();
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "pauses.bin"), d);
    EXPECT_EQ(count_of(rpos(0)), 1u) << z.all_lines();
    EXPECT_EQ(count_of(rpos(1024)), 0u) << z.all_lines();
}

// A pause longer than any the line showed before is taken for a lost end
// once: the rest of the subpacket, read after the request, shows it was the
// sender's own, and the next such pause is waited out.
TEST_F(PausingSender, APauseTakenForALostEndOnceIsWaitedOutAfter) {
    Bytes d = pattern(3072);
    Bytes first = block(d, 0, ZCRCG), second = block(d, 1, ZCRCG);
    Bytes stream = e.bin(ZDATA, 0) + first + second + block(d, 2, ZCRCE) + e.bin(ZEOF, 3072);
    size_t cut = e.bin(ZDATA, 0).size() + 500;
    size_t cut2 = e.bin(ZDATA, 0).size() + first.size() + 500;
    parts = {{part_of(stream, 0, cut), 0},
             {part_of(stream, cut), 400},   // read as garbage: the receiver asked again
             {part_of(stream, 0, cut2), 0, 2},
             {part_of(stream, cut2), 400, 2}};
    port.when(invite(), zfile(info("learn.bin", "3072 0 0 0 0 0")));
    release_parts();
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "learn.bin"), d);
    EXPECT_EQ(count_of(rpos(0)), 2u) << z.all_lines();
    EXPECT_EQ(count_of(rpos(1024)), 0u) << z.all_lines();
}

// However long the pauses were, a lost end is asked for within about a second.
TEST_F(PausingSender, ALostEndIsAskedForWithinASecondWhateverPausesCame) {
    Bytes d = pattern(4096);
    Bytes first = block(d, 0, ZCRCG), second = block(d, 1, ZCRCG), third = block(d, 2, ZCRCW);
    // Pauses of 150 ms, then 400 ms (four times 400 would be well past a
    // second); then the third subpacket loses its end.
    parts = {{e.bin(ZDATA, 0) + part_of(first, 0, 500), 0},
             {part_of(first, 500) + part_of(second, 0, 500), 150},
             {part_of(second, 500) + without_end(third), 400}};
    port.when(invite(), zfile(info("capped.bin", "4096 0 0 0 0 0")));
    release_parts();
    port.when(rpos(2048), frames(part_of(d, 2048), 2048));
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "capped.bin"), d);
    EXPECT_EQ(count_of(rpos(0)), 1u) << z.all_lines();
    EXPECT_EQ(count_of(rpos(1024)), 0u) << z.all_lines();
    long asked = nth_of(rpos(2048), 0);
    ASSERT_GE(asked, 0) << z.all_lines();
    ASSERT_EQ(fed_at.size(), parts.size());
    int32_t waited = port.write_times[static_cast<size_t>(asked)] - fed_at.back();
    EXPECT_GE(waited, 1000) << z.all_lines();
    EXPECT_LT(waited, 1600) << z.all_lines();
}

// The bytes that tell a waiting sender tell it only when the line then falls
// quiet: in a stream that goes on (data in flight after the request, seen
// from its middle) they are passed over, and no request more goes out.
struct StreamCase {
    const char* what;
    Bytes remains;
};
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.what; }

class StreamAfterTheRequest : public Receiver, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamAfterTheRequest, IsReadOnWithoutAskingAgain) {
    Bytes d = pattern(3000);
    Bytes in_flight = pattern(600, 3) + GetParam().remains + pattern(600, 5);
    for (uint8_t& b : in_flight)
        if (b == ZPAD || b == (ZPAD | 0x80)) b = 0;
    port.when(invite(), zfile(info("stream.bin", "3000 0 0 0 0 0")));
    port.when(rpos(0), in_flight + frames(d));
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "stream.bin"), d);
    EXPECT_EQ(count_of(rpos(0)), 1u) << z.all_lines();
}

INSTANTIATE_TEST_SUITE_P(
    Remains, StreamAfterTheRequest,
    ::testing::Values(StreamCase{"an end that wants an answer", Bytes{0x18, 0x6B, 1, 2, 3, 4, 0x11}},
                      StreamCase{"an XON", Bytes{0x11}}),
    CaseName());

}  // namespace
