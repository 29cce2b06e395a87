// What a person reads of a receive: each file's outcome line in place of its
// progress line, and the closing line of the batch, for every way a file can
// end; and the stop asked for by the user. A scripted sender on the test
// clock, files stored into a real folder mapped as drive C:.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fake_port.h"

namespace fs = std::filesystem;

namespace {

class Outcome : public ::testing::Test {
public:
    TestDrive drive;
    fs::path root;
    fs::path received;
    FakePort port;
    WatchedZmodem z{&port};
    Encoder e{true};

    void SetUp() override {
        ASSERT_TRUE(drive.make("zm_out_", fs::path("Korvane") / "Mails"));
        root = drive.root;
        received = root / "Korvane" / "Mails" / "Received";
    }
    void TearDown() override { drive.remove(); }
    Bytes invite() { return e.hex(ZRINIT, 0, 0x27); }
    Bytes zfile(const Bytes& inf) { return e.bin(ZFILE) + e.data(inf, ZCRCW); }
    Bytes blocks(const Bytes& d, int32_t from) {
        Bytes b = e.bin(ZDATA, from);
        for (size_t at = 0; at < d.size(); at += 1024) {
            size_t n = std::min<size_t>(1024, d.size() - at);
            b = b + e.data(Bytes(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n)),
                           at + n >= d.size() ? ZCRCE : ZCRCG);
        }
        return b;
    }
    void finish_after(const Bytes& trigger) {
        port.when(trigger, e.hex(ZFIN));
        port.when(e.hex(ZFIN), bytes_of("OO"));
    }
    size_t stored(const std::string& name) { return fs::file_size(received / name); }
};

// Each way a file ends, with the sender's bytes after its file header.
struct EndCase {
    const char* name;
    std::function<Bytes(Outcome&, const Bytes& data)> after_header;
    bool then_finish;          // the sender goes on to ZFIN after our next invitation
    const char* outcome;       // the file's line (up to the figures of a whole file)
    const char* closing;
    long kept;                 // bytes stored, -1 none
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class Ends : public Outcome, public ::testing::WithParamInterface<EndCase> {};

TEST_P(Ends, EachFileEndSaysWhyAndTheClosingLineCounts) {
    const EndCase& c = GetParam();
    Bytes data = pattern(5000);
    port.when(invite(), zfile(info("A.TXT", "5000 0 0 0 0 0")));
    port.when(e.hex(ZRPOS, 0), c.after_header(*this, data));
    if (c.then_finish) finish_after(invite());
    int16_t r = z.Receive(nullptr);
    ASSERT_EQ(z.outcomes.size(), 1u) << z.all_lines();
    EXPECT_EQ(z.outcomes[0].substr(0, std::strlen(c.outcome)), c.outcome) << z.all_lines();
    EXPECT_STREQ(z.ClosingLine(), c.closing);
    EXPECT_EQ(z.AllWhole(), std::string(c.closing) == "Receive complete");
    EXPECT_EQ(r, c.then_finish ? 0 : -1) << z.all_lines();
    if (c.kept >= 0) {
        EXPECT_EQ(stored("A.TXT"), static_cast<size_t>(c.kept));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Ends,
    ::testing::Values(
        EndCase{"Whole",
                [](Outcome& o, const Bytes& d) { return o.blocks(d, 0) + o.e.bin(ZEOF, 5000); },
                true, "Received A.TXT: 5000 bytes in ", "Receive complete", 5000},
        EndCase{"MoreThanAnnounced",
                [](Outcome& o, const Bytes& d) {
                    return o.blocks(d + Bytes(1000, 7), 0) + o.e.bin(ZEOF, 6000);
                },
                true, "Received A.TXT: 6000 bytes in ", "Receive complete", 6000},
        EndCase{"SkippedInMidFile",
                [](Outcome& o, const Bytes& d) {
                    return o.blocks(Bytes(d.begin(), d.begin() + 500), 0) + o.e.hex(ZSKIP);
                },
                true, "A.TXT: skipped by the sender, kept 500 of 5000 bytes",
                "Receive incomplete: 0 of 1 files received", 500},
        EndCase{"EofShortOfTheAnnouncedLength",
                [](Outcome& o, const Bytes& d) {
                    return o.blocks(Bytes(d.begin(), d.begin() + 1000), 0) + o.e.bin(ZEOF, 1000);
                },
                true, "A.TXT: the sender ended the file early, kept 1000 of 5000 bytes",
                "Receive incomplete: 0 of 1 files received", 1000},
        EndCase{"EofPastTheData",
                [](Outcome& o, const Bytes& d) {
                    Bytes b = o.blocks(Bytes(d.begin(), d.begin() + 1024), 0);
                    for (int i = 0; i < 20; ++i) b = b + o.e.bin(ZEOF, 6000);
                    return b;
                },
                false, "A.TXT: gave up: ZEOF past the data, kept 1024 of 5000 bytes",
                "Receive incomplete: 0 of 1 files received", 1024},
        EndCase{"ZfinInMidFile",
                [](Outcome& o, const Bytes& d) {
                    return o.blocks(Bytes(d.begin(), d.begin() + 2048), 0) + o.e.hex(ZFIN);
                },
                false, "A.TXT: the sender sent ZFIN in mid-file, kept 2048 of 5000 bytes",
                "Receive incomplete: 0 of 1 files received", 2048},
        EndCase{"TwentyPositionErrors",
                [](Outcome& o, const Bytes&) {
                    Bytes b;
                    for (int i = 0; i < 20; ++i) b = b + o.e.bin(ZDATA, 777);
                    return b;
                },
                false, "A.TXT: gave up after 20 data frames at wrong offsets, kept 0 of 5000 bytes",
                "Nothing received", 0},
        EndCase{"CancelledBySender",
                [](Outcome& o, const Bytes& d) {
                    return o.blocks(Bytes(d.begin(), d.begin() + 1024), 0) + Bytes(8, ZM_CAN);
                },
                false, "A.TXT: cancelled by the sender, kept 1024 of 5000 bytes",
                "Receive incomplete: 0 of 1 files received", 1024}),
    [](const ::testing::TestParamInfo<EndCase>& i) { return std::string(i.param.name); });

TEST_F(Outcome, AGarbledHeaderThenZfinIsNothingReceivedWithALine) {
    Bytes header = zfile(info("A.TXT", "10 0 0 0 0 0"));
    header[header.size() - 3] ^= 0x01;   // inside the subpacket's CRC
    port.when(invite(), header + e.hex(ZFIN));
    port.when(e.hex(ZFIN), bytes_of("OO"));
    EXPECT_EQ(z.Receive(nullptr), 0);
    EXPECT_TRUE(z.has_line("The sender ended before its file header came through whole")) << z.all_lines();
    EXPECT_STREQ(z.ClosingLine(), "Nothing received");
    EXPECT_FALSE(z.AllWhole());
    EXPECT_FALSE(fs::exists(received / "A.TXT"));
}

TEST_F(Outcome, OneOfTwoFilesShortIsAnIncompleteBatch) {
    Bytes data = pattern(3000);
    port.when(invite(), zfile(info("A.TXT", "3000 0 0 0 0 0")));
    port.when(e.hex(ZRPOS, 0), blocks(data, 0) + e.bin(ZEOF, 3000));
    port.when(invite(), zfile(info("B.TXT", "3000 0 0 0 0 0")));
    port.when(e.hex(ZRPOS, 0), blocks(Bytes(data.begin(), data.begin() + 100), 0) + e.bin(ZEOF, 100));
    finish_after(invite());
    EXPECT_EQ(z.Receive(nullptr), 0);
    ASSERT_EQ(z.outcomes.size(), 2u) << z.all_lines();
    EXPECT_STREQ(z.ClosingLine(), "Receive incomplete: 1 of 2 files received");
}

// The progress line while the length is unknown shows bytes only.
TEST_F(Outcome, UnknownLengthShowsBytesOnly) {
    Bytes data = pattern(2500);
    port.when(invite(), zfile(info("plain.txt", "")));
    port.when(e.hex(ZRPOS, 0), blocks(data, 0) + e.bin(ZEOF, 2500));
    finish_after(invite());
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    ASSERT_FALSE(z.progress.empty());
    EXPECT_EQ(z.progress[0], "plain.txt  0 bytes");
    ASSERT_EQ(z.outcomes.size(), 1u);
    EXPECT_EQ(z.outcomes[0].rfind("Received plain.txt: 2500 bytes in ", 0), 0u) << z.outcomes[0];
    EXPECT_STREQ(z.ClosingLine(), "Receive complete");
}

// A name with control characters or bytes 0x80..0x9F is shown masked, so it
// cannot move the cursor or forge a line.
TEST_F(Outcome, AForgedNameIsShownMasked) {
    port.when(invite(), zfile(info("a\rReceive complete\x9b", "")));
    port.when(e.hex(ZSKIP, 0, 0x27), e.hex(ZFIN));
    port.when(e.hex(ZFIN), bytes_of("OO"));
    z.Receive(nullptr);
    bool shown = false;
    for (const std::string& l : z.lines) {
        shown = shown || l.find("a?Receive complete?") != std::string::npos;
        for (char ch : l) {
            unsigned char u = static_cast<unsigned char>(ch);
            EXPECT_FALSE(u < 0x20 || (u >= 0x7F && u <= 0x9F)) << "raw byte in: " << l;
        }
    }
    EXPECT_TRUE(shown) << z.all_lines();
    EXPECT_STREQ(z.ClosingLine(), "Nothing received");
}

// The user's stop, asked for while data flows: the sender gets the abort
// sequence, the part received is kept, and Receive gives -1.
TEST_F(Outcome, StopInMidFileAbortsAndKeepsThePart) {
    Bytes data = pattern(5000);
    port.when(invite(), zfile(info("A.TXT", "5000 0 0 0 0 0")));
    port.when(e.hex(ZRPOS, 0), blocks(Bytes(data.begin(), data.begin() + 2048), 0));
    static int asked;
    asked = 0;
    // Every look at the stop check moves the test clock on.
    z.stop_check = [] { return ++asked >= 3; };
    EXPECT_EQ(z.Receive(nullptr), -1);
    ASSERT_EQ(z.outcomes.size(), 1u) << z.all_lines();
    EXPECT_EQ(z.outcomes[0].rfind("A.TXT: cancelled by the user, kept ", 0), 0u) << z.outcomes[0];
    EXPECT_NE(z.outcomes[0].find(", kept "), std::string::npos) << z.outcomes[0];
    EXPECT_STREQ(z.ClosingLine(), "Receive cancelled: 0 of 1 files received");
    const Bytes abort = Bytes(10, 0x18) + Bytes(10, 0x08);
    ASSERT_GE(port.out.size(), abort.size());
    EXPECT_TRUE(std::equal(abort.begin(), abort.end(), port.out.end() - static_cast<long>(abort.size())));
    EXPECT_EQ(stored("A.TXT"), 2048u);
}

// A stop while waiting for the first header ends at once, not after five
// ten-second invitations.
TEST_F(Outcome, StopBeforeAnyFileEndsTheWaitAtOnce) {
    z.stop_check = [] { return true; };
    int32_t start = clock_ms();
    EXPECT_EQ(z.Receive(nullptr), -1);
    EXPECT_LT(clock_since(start), 2000);
    EXPECT_TRUE(z.has_line("Cancelled by the user")) << z.all_lines();
    EXPECT_STREQ(z.ClosingLine(), "Receive cancelled: 0 of 0 files received");
}

// A peer whose carrier drops after the last file ends the wait for its "OO"
// at once: the files are stored, the receive is complete.
TEST_F(Outcome, APeerGoneEndsTheClosingWaitAtOnce) {
    Bytes data = pattern(100);
    port.when(invite(), zfile(info("A.TXT", "100 0 0 0 0 0")));
    port.when(e.hex(ZRPOS, 0), blocks(data, 0) + e.bin(ZEOF, 100));
    port.when(invite(), e.hex(ZFIN));
    int32_t start = 0;
    port.on_idle = [&start](FakePort& p) {
        // After our ZFIN the sender leaves without its "OO".
        Bytes zfin = Encoder(false).hex(ZFIN);
        if (p.carrier_on && std::search(p.out.begin(), p.out.end(), zfin.begin(), zfin.end()) != p.out.end()) {
            p.carrier_on = 0;
            start = clock_ms();
        }
    };
    EXPECT_EQ(z.Receive(nullptr), 0);
    EXPECT_LT(clock_since(start), 1000);
    EXPECT_STREQ(z.ClosingLine(), "Receive complete");
}

// A stop asked during the closing exchange, every file stored: the wait for
// the sender's "OO" ends at once and the receive is still complete.
TEST_F(Outcome, AStopInTheClosingExchangeEndsItAndKeepsTheReceiveWhole) {
    Bytes data = pattern(100);
    port.when(invite(), zfile(info("A.TXT", "100 0 0 0 0 0")));
    port.when(e.hex(ZRPOS, 0), blocks(data, 0) + e.bin(ZEOF, 100));
    port.when(invite(), e.hex(ZFIN));   // and no "OO" ever
    static bool stop;
    stop = false;
    z.stop_check = [] { return stop; };
    int32_t start = 0;
    port.on_idle = [&start](FakePort& p) {
        Bytes zfin = Encoder(false).hex(ZFIN);
        if (!stop && std::search(p.out.begin(), p.out.end(), zfin.begin(), zfin.end()) != p.out.end()) {
            stop = true;
            start = clock_ms();
        }
    };
    EXPECT_EQ(z.Receive(nullptr), 0);
    EXPECT_LT(clock_since(start), 1000);
    EXPECT_STREQ(z.ClosingLine(), "Receive complete");
    EXPECT_EQ(stored("A.TXT"), 100u);
}

// A stop asked for while a file streams, the sender's bytes always waiting so
// that the receiver never waits for the line: it is seen within the file,
// with the progress line and without one.
struct StreamStopCase {
    const char* what;
    bool show_progress;
};
void PrintTo(const StreamStopCase& c, std::ostream* os) { *os << c.what; }

class StreamStop : public Outcome, public ::testing::WithParamInterface<StreamStopCase> {};

TEST_P(StreamStop, IsSeenWhileTheFileStreams) {
    const size_t size = 64 * 1024;
    Bytes data = pattern(size);
    port.when(invite(), zfile(info("A.TXT", std::to_string(size) + " 0 0 0 0 0")));
    port.when(e.hex(ZRPOS, 0), blocks(data, 0) + e.bin(ZEOF, static_cast<int32_t>(size)));
    finish_after(invite());
    z.show_progress = GetParam().show_progress;
    static WatchedZmodem* engine;
    engine = &z;
    // Stop once data is stored: a wait before it would have seen the stop.
    z.stop_check = [] { return engine->FilePos() > 0; };
    EXPECT_EQ(z.Receive(nullptr), -1) << z.all_lines();
    EXPECT_EQ(z.progress.empty(), !GetParam().show_progress);
    ASSERT_EQ(z.outcomes.size(), 1u) << z.all_lines();
    EXPECT_EQ(z.outcomes[0].rfind("A.TXT: cancelled by the user, kept ", 0), 0u) << z.outcomes[0];
    EXPECT_STREQ(z.ClosingLine(), "Receive cancelled: 0 of 1 files received");
    EXPECT_LT(stored("A.TXT"), size / 2) << "the stop waited for the end of the stream";
}

INSTANTIATE_TEST_SUITE_P(Lines, StreamStop,
                         ::testing::Values(StreamStopCase{"with_the_progress_line", true},
                                           StreamStopCase{"without_a_progress_line", false}),
                         [](const ::testing::TestParamInfo<StreamStopCase>& i) { return std::string(i.param.what); });

}  // namespace
