// The receiver against a scripted sender, on the test clock, storing into a
// real folder mapped as drive C:.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <signal.h>
#include <sys/resource.h>

#include "fake_port.h"

namespace fs = std::filesystem;

namespace {

Bytes file_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

Bytes pattern(size_t n, unsigned seed = 1) {
    Bytes d(n);
    uint32_t x = seed * 2654435761u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        d[i] = static_cast<uint8_t>(x >> 24);
    }
    return d;
}

Bytes info(const std::string& name, const std::string& rest = "") {
    Bytes b = bytes_of(name);
    b.push_back(0);
    return b + bytes_of(rest);
}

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

const Bytes ABORT = Bytes(10, 0x18) + Bytes(10, 0x08);

class Receiver : public ::testing::Test {
protected:
    fs::path root;
    fs::path received;
    FakePort port;
    TestZmodem z{&port};
    Encoder e{true};   // the scripted sender uses CRC-32, as the invitation allows

    void SetUp() override {
        dos_init();
        use_test_clock();
        root = fs::temp_directory_path() / ("zm_rx_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "Korvane" / "Mails");
        ASSERT_TRUE(dos_map_drive(2, root.string()));
        dos_setdisk(2);
        received = root / "Korvane" / "Mails" / "Received";
    }
    void TearDown() override {
        dos_use_host_clock();
        dos_init();
        fs::remove_all(root);
    }

    Bytes invite() { return e.hex(ZRINIT, 0, 0x27); }
    Bytes rpos(int32_t n) { return e.hex(ZRPOS, n); }
    Bytes zfile(const Bytes& inf) { return e.bin(ZFILE) + e.data(inf, ZCRCW); }
    // A data frame of blocks of 1024, the last one ZCRCE, then ZEOF.
    Bytes frames(const Bytes& d, int32_t from = 0, bool eof = true) {
        Bytes b = e.bin(ZDATA, from);
        size_t at = 0;
        do {
            size_t n = std::min<size_t>(1024, d.size() - at);
            bool last = at + n >= d.size();
            b = b + e.data(Bytes(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n)),
                           last ? ZCRCE : ZCRCG);
            at += n;
        } while (at < d.size());
        if (eof) b = b + e.bin(ZEOF, from + static_cast<int32_t>(d.size()));
        return b;
    }
    // The usual end: after the next invitation the sender finishes.
    void script_finish() {
        port.when(invite(), e.hex(ZFIN));
        port.when(e.hex(ZFIN), bytes_of("OO"));
    }
    void script_one(const std::string& name, const Bytes& d) {
        port.when(invite(), zfile(info(name, std::to_string(d.size()) + " 0 0 0 0 0")));
        port.when(rpos(0), frames(d));
        script_finish();
    }
    bool ends_with(const Bytes& tail) const {
        return port.out.size() >= tail.size() && std::equal(tail.begin(), tail.end(), port.out.end() - static_cast<long>(tail.size()));
    }
    size_t count_of(const Bytes& what) const {
        size_t n = 0;
        auto it = port.out.begin();
        while ((it = std::search(it, port.out.end(), what.begin(), what.end())) != port.out.end()) {
            ++n;
            ++it;
        }
        return n;
    }
    size_t files_under_root() const {
        size_t n = 0;
        for (auto& entry : fs::recursive_directory_iterator(root))
            if (!entry.is_directory()) ++n;
        return n;
    }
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
        FakePort p;
        TestZmodem rz(&p);
        port.steps.clear();
        Encoder& enc = e;
        (void)enc;
        std::swap(port.steps, p.steps);
        {
            // Script on the fresh port.
            FakePort& q = p;
            q.when(invite(), zfile(info("data.bin", std::to_string(size))));
            q.when(rpos(0), frames(d));
            q.when(invite(), e.hex(ZFIN));
            q.when(e.hex(ZFIN), bytes_of("OO"));
        }
        ASSERT_EQ(rz.Receive(nullptr), 0) << size << "\n" << rz.all_lines();
        EXPECT_EQ(file_bytes(received / "data.bin"), d) << size;
        EXPECT_EQ(rz.file_length, static_cast<int32_t>(size));
        EXPECT_EQ(rz.file, nullptr);
    }
}

struct NameCase {
    const char* sent;
    const char* stored;   // null: refused
    const char* line;
};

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
        EXPECT_EQ(file_bytes(received / c.stored), d);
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
                 "origin from:nnnnnnnnnnnnnnnnnnnnnnnnnnnnnn refused: name too long"}));

TEST_F(Receiver, NameOf125IsKept) {
    std::string name(125, 'k');
    script_one(name, pattern(10));
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(file_bytes(received / name), pattern(10));
    EXPECT_EQ(std::string(z.local_name), ".\\" + name);
}

TEST_F(Receiver, ExistingFileIsReplaced) {
    fs::create_directories(received);
    std::ofstream(received / "old.txt") << std::string(5000, 'z');
    script_one("old.txt", pattern(100));
    ASSERT_EQ(z.Receive(nullptr), 0);
    EXPECT_EQ(file_bytes(received / "old.txt"), pattern(100));
}

TEST_F(Receiver, InformationWithoutLengthOrNul) {
    // No number after the NUL: length -1, the file still stored.
    port.when(invite(), zfile(info("plain.txt")));
    port.when(rpos(0), frames(pattern(50)));
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0);
    EXPECT_EQ(z.file_length, -1);
    EXPECT_EQ(file_bytes(received / "plain.txt"), pattern(50));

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
    EXPECT_EQ(file_bytes(received / "f.bin"), d);
}

TEST_F(Receiver, WrongEofOffsetIsIgnored) {
    Bytes d = pattern(1000);
    port.when(invite(), zfile(info("g.bin", "1000")));
    port.when(rpos(0), frames(d, 0, false) + e.bin(ZEOF, 999) + e.bin(ZEOF, 1000));
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(file_bytes(received / "g.bin"), d);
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
}

TEST_F(Receiver, SenderStoppingMidFileFails) {
    Bytes d = pattern(5000);
    Bytes part = frames(d, 0, false);
    part.resize(part.size() / 2);
    port.when(invite(), zfile(info("cut.bin", "5000")));
    port.when(rpos(0), part);
    EXPECT_EQ(z.Receive(nullptr), -1);
    EXPECT_TRUE(ends_with(ABORT));
    EXPECT_EQ(z.file, nullptr);
    // What arrived whole is kept, and no more.
    Bytes kept = file_bytes(received / "cut.bin");
    EXPECT_LT(kept.size(), d.size());
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), d.begin()));
}

struct CancelCase {
    const char* what;
    size_t cans;
};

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
}

INSTANTIATE_TEST_SUITE_P(Floods, Cancelled,
                         ::testing::Values(CancelCase{"five", 5}, CancelCase{"flood", 5000}));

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
    fs::create_directories(received / "busy");   // a folder where the file would go
    port.when(invite(), zfile(info("busy", "100")));
    port.when(e.hex(ZSKIP, 0, 0x27), zfile(info("next.txt", "10")));
    port.when(rpos(0), frames(pattern(10)));
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_TRUE(z.has_line("Cannot write .\\busy, file skipped")) << z.all_lines();
    EXPECT_EQ(file_bytes(received / "next.txt"), pattern(10));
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
    EXPECT_EQ(file_bytes(received / "gb.txt"), pattern(5));
}

TEST_F(Receiver, SecondTransferWithTheSameObject) {
    script_one("one.txt", pattern(2000, 1));
    ASSERT_EQ(z.Receive(nullptr), 0);
    script_one("two.txt", pattern(3000, 2));
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(file_bytes(received / "one.txt"), pattern(2000, 1));
    EXPECT_EQ(file_bytes(received / "two.txt"), pattern(3000, 2));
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
    EXPECT_EQ(file_bytes(received / "b1"), pattern(1, 1));
    EXPECT_EQ(file_bytes(received / "b2"), pattern(2048, 2));
    EXPECT_EQ(file_bytes(received / "b3"), Bytes());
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
    EXPECT_EQ(file_bytes(received / "q.bin"), d);
}

TEST_F(Receiver, MissingMailFolderIsMadeAndKorvaneMissingRefuses) {
    fs::remove_all(root / "Korvane" / "Mails");
    script_one("m.txt", pattern(10));
    ASSERT_EQ(z.Receive(nullptr), 0);
    EXPECT_EQ(file_bytes(received / "m.txt"), pattern(10));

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
        EXPECT_EQ(file_bytes(received / "flight.bin"), d);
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
    EXPECT_EQ(file_bytes(received / "held.bin"), pattern(10));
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
