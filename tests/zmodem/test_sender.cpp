// The sender against a scripted receiver that answers what it has seen on the
// line so far, on the test clock, sending real files from a folder mapped as a drive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "fake_port.h"
#include "support/case_names.h"

namespace fs = std::filesystem;

namespace {

// Answers the sender: ZRINIT to ZRQINIT, ZRPOS to a file header, ZACK to a
// ZCRCW data subpacket, ZRINIT to ZEOF, ZFIN to ZFIN. Each answer is given once,
// when the sender waits.
struct ScriptedReceiver {
    uint16_t buffer_length = 0;
    bool crc32 = true;
    std::set<int> skip_files;          // file numbers (0..) answered with ZSKIP
    int eof_acks = 0;                  // ZEOFs answered with ZACK first
    int eof_silences = 0;              // then ZEOFs left unanswered before one is answered (-1: all)
    int eofs = 0;
    std::function<Bytes(int, Encoder&)> file_answer;   // replaces the ZRPOS answer when set
    size_t answered = 0;
    int files = 0;
    int32_t data_count = 0;
    Encoder e;
    std::vector<Event> events;
    Bytes data;

    void attach(FakePort& port) {
        port.on_idle = [this](FakePort& p) { answer(p); };
    }
    Bytes zrinit() {
        e.z.PutHeaderPos(buffer_length);
        e.z.tx_header[ZF0] = crc32 ? 0x27 : 0x07;
        e.z.SendHexHeader(ZRINIT, e.z.tx_header);
        return e.take();
    }
    void answer(FakePort& p) {
        if (!p.in.empty()) return;   // the sender has not read the last answer yet
        data.clear();
        events = decode(p.out, &data);
        if (events.size() <= answered) return;
        answered = events.size();
        const Event& last = events.back();
        // The header that opened the last subpackets.
        int16_t opener = -1;
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->header) {
                opener = it->code;
                break;
            }
        if (last.header) {
            if (last.code == ZRQINIT) p.feed(zrinit());
            if (last.code == ZEOF) {
                int n = ++eofs;
                if (n <= eof_acks)
                    p.feed(e.hex(ZACK, last.value));
                else if (eof_silences >= 0 && n > eof_acks + eof_silences)
                    p.feed(zrinit());
            }
            if (last.code == ZFIN) p.feed(e.hex(ZFIN));
            return;
        }
        if (last.code != ZCRCW) return;
        if (opener == ZFILE) {
            int n = files++;
            if (skip_files.count(n))
                p.feed(e.hex(ZSKIP));
            else if (file_answer)
                p.feed(file_answer(n, e));
            else
                p.feed(e.hex(ZRPOS, 0));
        } else if (opener == ZDATA) {
            int32_t pos = 0;
            for (auto& ev : events)
                if (ev.header && ev.code == ZDATA) pos = ev.value;
            int32_t n = 0;
            for (auto it = events.rbegin(); it != events.rend() && !it->header; ++it) n += it->value;
            p.feed(e.hex(ZACK, pos + n));
        }
    }
};

class Sender : public ::testing::Test {
protected:
    TestDrive drive;
    fs::path root;
    FakePort port;
    TestZmodem z{&port};
    ScriptedReceiver peer;

    void SetUp() override {
        ASSERT_TRUE(drive.make("zm_tx_", fs::path("OUT")));
        root = drive.root;
        peer.attach(port);
    }
    void TearDown() override { drive.remove(); }
    std::string make(const std::string& name, const Bytes& d) {
        std::ofstream(root / "OUT" / name, std::ios::binary).write(reinterpret_cast<const char*>(d.data()),
                                                                   static_cast<std::streamsize>(d.size()));
        return "C:\\OUT\\" + name;
    }
    int16_t send(std::vector<std::string> names) { return send_by(z, std::move(names)); }
    int16_t send_by(Zmodem& engine, std::vector<std::string> names) {
        std::vector<char*> list;
        for (auto& n : names) list.push_back(n.data());
        list.push_back(nullptr);
        return engine.Send(list.data());
    }
    // The subpacket ends of the data frames, in order, as "G", "W", "E" and "|" for a new ZDATA.
    std::string data_shape() {
        std::string s;
        bool in_data = false;
        for (auto& ev : decode(port.out)) {
            if (ev.header) {
                in_data = ev.code == ZDATA;
                if (in_data) s += "|";
                continue;
            }
            if (in_data) s += ev.code == ZCRCG ? "G" : ev.code == ZCRCW ? "W" : ev.code == ZCRCE ? "E" : "Q";
        }
        return s;
    }
    std::vector<Event> headers() {
        std::vector<Event> h;
        for (auto& ev : decode(port.out))
            if (ev.header) h.push_back(ev);
        return h;
    }
    std::string info_text() {
        // The first ZFILE subpacket as sent.
        FakePort p;
        p.feed(port.out);
        TestZmodem d(&p);
        for (;;) {
            int16_t h = d.ReadHeader(d.rx_header);
            if (h < 0) return "";
            if (h == ZFILE) break;
        }
        if (d.ReadData(d.buffer, 1024) != GOT_ZCRCW) return "";
        return std::string(reinterpret_cast<char*>(d.buffer), d.rx_count);
    }
};

struct ShapeCase {
    const char* what;
    size_t size;
    uint16_t buffer_length;
    const char* shape;
};
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.what; }

class SenderShape : public Sender, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(SenderShape, FileGoesOutInTheseSubpackets) {
    const ShapeCase& c = GetParam();
    peer.buffer_length = c.buffer_length;
    Bytes d = pattern(c.size);
    ASSERT_EQ(send({make("f.bin", d)}), 0) << z.all_lines();
    EXPECT_EQ(data_shape(), c.shape) << c.what;
    Bytes got;
    decode(port.out, &got);
    EXPECT_EQ(got, d);
    EXPECT_EQ(z.file, nullptr);
    auto h = headers();
    // ..., ZEOF at the length, ZFIN.
    ASSERT_GE(h.size(), 2u);
    EXPECT_EQ(h[h.size() - 2], (Event{true, ZEOF, static_cast<int32_t>(c.size)}));
    EXPECT_EQ(h.back().code, ZFIN);
    EXPECT_EQ(port.out.back(), 'O');
}

INSTANTIATE_TEST_SUITE_P(
    Files, SenderShape,
    ::testing::Values(ShapeCase{"empty", 0, 0, "|E"}, ShapeCase{"one byte", 1, 0, "|E"},
                      ShapeCase{"1023 bytes", 1023, 0, "|E"}, ShapeCase{"1024 bytes", 1024, 0, "|GE"},
                      ShapeCase{"2048 bytes", 2048, 0, "|GGE"}, ShapeCase{"1025 bytes", 1025, 0, "|GE"},
                      ShapeCase{"buffer 4096", 8192, 4096, "|GGGW|GGGW|E"},
                      ShapeCase{"buffer 4096 short end", 5000, 4096, "|GGGW|E"},
                      ShapeCase{"buffer above 32767", 3000, 40000, "|W|W|E"}),
                         CaseName());

TEST_F(Sender, InformationCarriesTheBaseNameAndLength) {
    std::string path = make("X.TXT", pattern(70000));
    path.resize(63, ' ');   // as the send list pads it
    ASSERT_EQ(send({path}), 0) << z.all_lines();
    EXPECT_EQ(info_text(), std::string("X.TXT\0" "70000 0 0 0 0 0", 21));
    EXPECT_TRUE(z.has_line("Sending:: " + path)) << z.all_lines();
}

TEST_F(Sender, MissingFileIsPassedOverWithALine) {
    ASSERT_EQ(send({"C:\\OUT\\NONE.TXT"}), 0);
    EXPECT_EQ(z.lines, (std::vector<std::string>{"Sending:: C:\\OUT\\NONE.TXT", "NONE.TXT: cannot be read, not sent"}));
    EXPECT_STREQ(z.ClosingLine(), "Nothing sent");
    auto h = headers();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].code, ZRQINIT);
    EXPECT_EQ(h[1].code, ZFIN);
}

TEST_F(Sender, WhatIsNoRegularFileIsNamedAndPassedOver) {
    // A fifo nobody writes would hold a plain open for reading for ever.
    ASSERT_EQ(mkfifo((root / "OUT" / "PIPE").c_str(), 0600), 0);
    fs::create_directories(root / "OUT" / "DIR");
    Bytes b = pattern(1500, 3);
    std::string real = make("B.BIN", b);
    ASSERT_EQ(send({"C:\\OUT\\PIPE", "C:\\OUT\\DIR", real}), 0) << z.all_lines();
    ASSERT_EQ(z.lines.size(), 6u) << z.all_lines();
    EXPECT_EQ(std::vector<std::string>(z.lines.begin(), z.lines.begin() + 5),
              (std::vector<std::string>{"Sending:: C:\\OUT\\PIPE", "Not sent, not a regular file: C:\\OUT\\PIPE",
                                        "Sending:: C:\\OUT\\DIR", "Not sent, not a regular file: C:\\OUT\\DIR",
                                        "Sending:: " + real}))
        << z.all_lines();
    EXPECT_EQ(z.lines[5].rfind("Sent B.BIN: 1500 bytes in ", 0), 0u) << z.all_lines();
    Bytes got;
    decode(port.out, &got);
    EXPECT_EQ(got, b);
}

TEST_F(Sender, SkippedFileGetsNoData) {
    peer.skip_files = {0};
    Bytes b = pattern(3000, 2);
    ASSERT_EQ(send({make("a.bin", pattern(2000)), make("b.bin", b)}), 0) << z.all_lines();
    Bytes got;
    decode(port.out, &got);
    EXPECT_EQ(got, b);
    EXPECT_EQ(data_shape(), "|GGE");
    EXPECT_EQ(z.file, nullptr);
}

TEST_F(Sender, RepositionMidFile) {
    Bytes d = pattern(20000);
    peer.file_answer = [](int, Encoder& e) { return e.hex(ZRPOS, 0) + e.hex(ZRPOS, 5000); };
    ASSERT_EQ(send({make("r.bin", d)}), 0) << z.all_lines();
    auto h = headers();
    // A second ZDATA at 5000 follows the first frame, closed by an empty ZCRCE.
    std::vector<int32_t> starts;
    for (auto& ev : h)
        if (ev.code == ZDATA) starts.push_back(ev.value);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[0], 0);
    EXPECT_EQ(starts[1], 5000);
    EXPECT_EQ(starts[2], 6024);
    std::string shape = data_shape();
    EXPECT_EQ(shape.substr(0, 4), "|GE|");
    EXPECT_EQ(shape.substr(4, 2), "W|");
}

TEST_F(Sender, FileCrcRequestIsAnswered) {
    Bytes d = pattern(5000);
    peer.file_answer = [](int, Encoder& e) { return e.hex(ZCRC, 0); };
    // The sender answers with ZCRC and then waits; this peer says no more.
    EXPECT_EQ(send({make("c.bin", d)}), -1);
    Crc32 crc(0xFFFFFFFF);
    for (uint8_t b : d) crc.update(b);
    auto h = headers();
    ASSERT_GE(h.size(), 3u);
    EXPECT_EQ(h[2], (Event{true, ZCRC, static_cast<int32_t>(~crc.value)}));
}

TEST_F(Sender, ReceiverThatMissedTheFileHeaderGetsItAgain) {
    Bytes d = pattern(100);
    peer.file_answer = [this](int n, Encoder& e) {
        if (n == 0) return peer.zrinit();
        return e.hex(ZRPOS, 0);
    };
    ASSERT_EQ(send({make("again.bin", d)}), 0) << z.all_lines();
    int zfiles = 0;
    for (auto& ev : headers()) zfiles += ev.code == ZFILE;
    EXPECT_EQ(zfiles, 2);
}

struct EndCase {
    const char* what;
    int16_t answer;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.what; }

class SenderEnds : public Sender, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SenderEnds, ReceiverEndsTheBatch) {
    int16_t a = GetParam().answer;
    peer.file_answer = [a](int, Encoder& e) { return a == ZCAN ? Bytes(5, 0x18) : e.hex(a); };
    EXPECT_EQ(send({make("e1.bin", pattern(10)), make("e2.bin", pattern(10))}), -1);
    EXPECT_EQ(z.file, nullptr);
    for (auto& ev : headers()) {
        EXPECT_NE(ev.code, ZFIN) << GetParam().what;
        EXPECT_NE(ev.code, ZDATA);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, SenderEnds,
                         ::testing::Values(EndCase{"cancel", ZCAN}, EndCase{"abort", ZABORT}, EndCase{"fin", ZFIN}),
                         CaseName());

TEST_F(Sender, SilentReceiverFails) {
    port.on_idle = nullptr;
    EXPECT_EQ(send({make("s.bin", pattern(10))}), -1);
    EXPECT_TRUE(z.has_line("Got TIMEOUT"));
    EXPECT_EQ(z.file, nullptr);
}

struct EofSilence {
    int acks;
    int silences;
    int16_t result;
    int zeofs;
};
void PrintTo(const EofSilence& c, std::ostream* os) {
    *os << c.acks << " acknowledged, then " << c.silences << " silences";
}

class SenderEof : public Sender, public ::testing::WithParamInterface<EofSilence> {};

// The answer to ZEOF may come late on a slow line: silence repeats ZEOF at the
// same position, up to EOF_TRIES silences; a ZACK to it repeats it as well,
// without counting as silence.
TEST_P(SenderEof, SilenceRepeatsTheEndOfFile) {
    peer.eof_acks = GetParam().acks;
    peer.eof_silences = GetParam().silences;
    EXPECT_EQ(send({make("late.bin", pattern(3000))}), GetParam().result);
    int zeofs = 0, zfins = 0;
    for (auto& ev : headers()) {
        if (ev.code == ZEOF) {
            ++zeofs;
            EXPECT_EQ(ev.value, 3000);
        }
        zfins += ev.code == ZFIN;
    }
    EXPECT_EQ(zeofs, GetParam().zeofs);
    EXPECT_EQ(zfins, GetParam().result == 0 ? 1 : 0);
    EXPECT_EQ(z.file, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Silences, SenderEof,
                         ::testing::Values(EofSilence{0, 0, 0, 1}, EofSilence{0, 2, 0, 3},
                                           EofSilence{0, EOF_TRIES - 1, 0, EOF_TRIES}, EofSilence{0, -1, -1, EOF_TRIES},
                                           EofSilence{4, EOF_TRIES - 1, 0, 4 + EOF_TRIES}),
                         [](const auto& i) {
                             return "Acks" + std::to_string(i.param.acks) + "_Silences" + case_number(i.param.silences);
                         });

TEST_F(Sender, ReadErrorIsNotTheEndOfTheFile) {
    // /proc/self/mem opens but cannot be read from its start.
    ASSERT_TRUE(dos_map_drive(3, "/proc/self"));
    EXPECT_EQ(send({"D:\\mem"}), -1);
    bool said = false;
    for (auto& l : z.lines) said |= l.rfind("Disk read error", 0) == 0;
    EXPECT_TRUE(said) << z.all_lines();
    EXPECT_EQ(z.file, nullptr);
    for (auto& ev : headers()) EXPECT_NE(ev.code, ZEOF);
}

TEST_F(Sender, CrcSixteenReceiver) {
    peer.crc32 = false;
    peer.e.z.crc32_tx = 0;
    Bytes d = pattern(3000);
    ASSERT_EQ(send({make("16.bin", d)}), 0);
    EXPECT_EQ(z.crc32_tx, 0);
    // Binary headers go out as ZBIN.
    const Bytes zbin = {0x2A, 0x18, 0x41};
    EXPECT_NE(std::search(port.out.begin(), port.out.end(), zbin.begin(), zbin.end()), port.out.end());
    Bytes got;
    decode(port.out, &got);
    EXPECT_EQ(got, d);
}

TEST_F(Sender, SecondSendWithTheSameObject) {
    ASSERT_EQ(send({make("1.bin", pattern(1500, 1))}), 0);
    port.out.clear();
    peer.answered = 0;
    ASSERT_EQ(send({make("2.bin", pattern(2500, 2)), make("3.bin", pattern(10, 3))}), 0);
    Bytes got;
    decode(port.out, &got);
    EXPECT_EQ(got, pattern(2500, 2) + pattern(10, 3));
}

}  // namespace

namespace {

struct BaseCase {
    const char* listed;   // the send list's text
    const char* host;     // the file under the drive's root
    const char* sent;     // the name in the file information
};
void PrintTo(const BaseCase& c, std::ostream* os) { *os << case_quoted(c.listed); }

class SentName : public Sender, public ::testing::WithParamInterface<BaseCase> {};

TEST_P(SentName, IsTheBaseNameWithoutBlanks) {
    fs::create_directories(root / "KORVANE" / "MAILS");
    std::ofstream(root / GetParam().host) << "data";
    std::string listed = GetParam().listed;
    listed.resize(std::max<size_t>(listed.size(), 63), ' ');
    ASSERT_EQ(send({listed}), 0) << z.all_lines();
    std::string info = info_text();
    EXPECT_EQ(info, std::string(GetParam().sent) + std::string("\0" "4 0 0 0 0 0", 12));
    EXPECT_TRUE(z.has_line("Sending:: " + listed));
}

INSTANTIATE_TEST_SUITE_P(Names, SentName,
                         ::testing::Values(BaseCase{"C:\\KORVANE\\MAILS\\X.TXT", "KORVANE/MAILS/X.TXT", "X.TXT"},
                                           BaseCase{"C:Y.TXT", "Y.TXT", "Y.TXT"},
                                           BaseCase{"C:/KORVANE/z.bin", "KORVANE/z.bin", "z.bin"},
                                           BaseCase{"w.txt", "w.txt", "w.txt"},
                                           BaseCase{"C:\\KORVANE\\two words.txt", "KORVANE/two words.txt",
                                                    "two words.txt"}),
                         [](const auto& i) { return case_spelled(i.param.listed); });

TEST_F(Sender, DeadPortEndsAtOnce) {
    port.on_idle = nullptr;
    port.status = RS232_PORT_NOT_FOUND;
    EXPECT_EQ(send({make("d.bin", pattern(10))}), -1);
    EXPECT_EQ(z.file, nullptr);
    EXPECT_TRUE(z.has_line("Got TIMEOUT"));
}

}  // namespace

namespace {

// A peer that goes in the middle of a long file: streaming never waits for an
// answer, so the sender must see the carrier drop rather than send the rest of
// the file onto a dead line. A line that never had a carrier is not "lost".
struct CarrierCase {
    const char* what;
    int16_t carrier_at_start;
    long drops_after;
    int16_t result;
};
void PrintTo(const CarrierCase& c, std::ostream* os) { *os << c.what; }

class SenderCarrier : public Sender, public ::testing::WithParamInterface<CarrierCase> {};

TEST_P(SenderCarrier, EndsTheFileOnlyWhenTheCarrierDrops) {
    const CarrierCase& c = GetParam();
    port.carrier_on = c.carrier_at_start;
    port.carrier_drops_after = c.drops_after;
    Bytes d = pattern(200000);
    EXPECT_EQ(send({make("big.bin", d)}), c.result) << z.all_lines();
    bool lost = false;
    for (auto& l : z.lines) lost = lost || l.rfind("Carrier lost at ", 0) == 0;
    EXPECT_EQ(lost, c.result != 0) << z.all_lines();
    if (c.result != 0) {
        EXPECT_LT(port.out.size(), 30000u) << "the rest of the file went out";
    }
    EXPECT_EQ(z.file, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, SenderCarrier,
                         ::testing::Values(CarrierCase{"drops_mid_file", 1, 20000, -1},
                                           CarrierCase{"stays", 1, -1, 0},
                                           CarrierCase{"never_had_one", 0, -1, 0}),
                         [](const auto& info) { return std::string(info.param.what); });

// A file the receiver skips is named by the closing line; the others count.
TEST_F(Sender, ASkippedFileIsNamedInTheClosingLine) {
    peer.skip_files = {0};
    std::string a = make("A.TXT", pattern(100));
    std::string b = make("B.TXT", pattern(3000));
    ASSERT_EQ(send({a, b}), 0) << z.all_lines();
    EXPECT_TRUE(z.has_line("A.TXT: skipped by the receiver")) << z.all_lines();
    EXPECT_STREQ(z.ClosingLine(), "Send incomplete: the receiver skipped A.TXT");
    EXPECT_FALSE(z.AllWhole());
}

// The user's stop in mid-file: the receiver gets the abort sequence and
// Send gives -1, with a progress line and without one (the stream still
// looks at the stop then).
struct MidFileStop {
    const char* name;
    bool progress;
    size_t data_below;   // what may reach the receiver before the stop is seen
};
void PrintTo(const MidFileStop& c, std::ostream* os) { *os << c.name; }

class SenderStop : public Sender, public ::testing::WithParamInterface<MidFileStop> {};

TEST_P(SenderStop, AStopInMidFileSendsTheAbortSequence) {
    std::string big = make("BIG.BIN", pattern(50000));
    z.show_progress = GetParam().progress;
    z.stop_check = [] { return true; };
    EXPECT_EQ(send({big}), -1);
    const Bytes abort = Bytes(10, 0x18) + Bytes(10, 0x08);
    ASSERT_GE(port.out.size(), abort.size());
    EXPECT_TRUE(std::equal(abort.begin(), abort.end(), port.out.end() - static_cast<long>(abort.size())));
    EXPECT_STREQ(z.ClosingLine(), "Send cancelled: 0 of 1 files sent");
    EXPECT_LT(peer.data.size(), GetParam().data_below) << "the stop waited for the end of the file";
}

INSTANTIATE_TEST_SUITE_P(Stops, SenderStop,
                         ::testing::Values(MidFileStop{"with_a_progress_line", true, 50000},
                                           MidFileStop{"without_a_progress_line", false, 25000}),
                         [](const auto& i) { return std::string(i.param.name); });

// A slow line's sender spends its time waiting for the port to take its
// bytes: a stop asked for meanwhile is seen within that wait, not once the
// block and the next progress tick have gone, so little more leaves.
TEST_F(Sender, AStopIsSeenWhileAWriteWaitsForRoom) {
    std::string big = make("BIG.BIN", pattern(200000));
    port.queue_limit = 1023;
    port.leave_per_idle = 64;
    static size_t pressed_at;
    pressed_at = 0;
    auto peer_idle = port.on_idle;
    port.on_idle = [peer_idle](FakePort& p) {
        peer_idle(p);
        if (!pressed_at && p.out.size() >= 3000) pressed_at = p.out.size();
    };
    z.stop_check = [] { return pressed_at > 0; };
    EXPECT_EQ(send({big}), -1) << z.all_lines();
    // The abort, queued after the drop, leaves too.
    port.on_idle = nullptr;
    while (!port.queued.empty()) port.idle();
    const Bytes abort = Bytes(10, 0x18) + Bytes(10, 0x08);
    ASSERT_GT(pressed_at, 0u) << z.all_lines();
    ASSERT_GE(port.out.size(), pressed_at + abort.size());
    EXPECT_TRUE(std::equal(abort.begin(), abort.end(), port.out.end() - static_cast<long>(abort.size())));
    EXPECT_LT(port.out.size() - abort.size() - pressed_at, 128u) << "bytes that left after the stop was asked";
}

// What a receiver says on the reverse channel while the sender streams, the
// receiver staying connected after it: the standard abort of exactly five
// CAN (the first of them read as the reverse channel's byte still counts),
// and a binary header that starts with its one ZPAD.
struct ReverseCase {
    const char* what;
    Bytes reply;
    bool cancels;
};
void PrintTo(const ReverseCase& c, std::ostream* os) { *os << c.what; }

class MidFileReverse : public Sender, public ::testing::WithParamInterface<ReverseCase> {};

TEST_P(MidFileReverse, IsActedOnAtOnce) {
    const ReverseCase& c = GetParam();
    Bytes d = pattern(60000);
    Encoder e(true);
    Bytes zdata = e.bin(ZDATA, 0);
    port.when(zdata, c.reply);
    auto count_headers = [this](int16_t type) {
        size_t n = 0;
        for (auto& ev : headers()) n += ev.code == type;
        return n;
    };
    int16_t r = send({make("r.bin", d)});
    EXPECT_FALSE(z.has_line("Got TIMEOUT")) << "no ten-second wait: " << z.all_lines();
    if (c.cancels) {
        EXPECT_EQ(r, -1);
        EXPECT_TRUE(z.has_line("Got ZCAN")) << z.all_lines();
        bool said = false;
        for (const std::string& l : z.lines) said = said || l.rfind("r.bin: cancelled by the receiver", 0) == 0;
        EXPECT_TRUE(said) << z.all_lines();
        // Stopped at the next look at the reverse channel: a block or so after the abort came.
        auto at = std::search(port.out.begin(), port.out.end(), zdata.begin(), zdata.end());
        EXPECT_LT(port.out.end() - at, 4096) << "data went on after the abort";
        EXPECT_EQ(count_headers(ZFIN), 0u);
    } else {
        EXPECT_EQ(r, 0) << z.all_lines();
        Bytes got;
        decode(port.out, &got);
        EXPECT_GE(count_headers(ZDATA), 2u) << "the position asked for was followed";
        ASSERT_GE(got.size(), d.size());
        EXPECT_TRUE(std::equal(d.begin(), d.end(), got.end() - static_cast<long>(d.size()))) << "sent again from 0 to the end";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, MidFileReverse,
    ::testing::Values(ReverseCase{"exactly_five_can_and_five_backspaces", Bytes(5, 0x18) + Bytes(5, 0x08), true},
                      ReverseCase{"ten_can_and_ten_backspaces", Bytes(10, 0x18) + Bytes(10, 0x08), true},
                      ReverseCase{"binary_zrpos_with_one_zpad", Encoder(false).bin(ZRPOS, 0), false}),
    [](const ::testing::TestParamInfo<ReverseCase>& i) { return std::string(i.param.what); });

// An XOFF on the reverse channel while the sender streams, made by noise or
// by a receiver that means it: the data waits for the XON, but no longer than
// a second, and what comes in its place is read as it is.
struct XoffCase {
    const char* what;
    Bytes after;        // what follows the XOFF on the reverse channel
    bool repositions;   // a position request among it, to be followed
};
void PrintTo(const XoffCase& c, std::ostream* os) { *os << c.what; }

class MidFileXoff : public Sender, public ::testing::WithParamInterface<XoffCase> {};

TEST_P(MidFileXoff, HoldsTheDataNoLongerThanASecond) {
    const XoffCase& c = GetParam();
    Bytes d = pattern(20000);
    Encoder e(true);
    port.when(e.bin(ZDATA, 0), Bytes{0x13} + c.after);
    ASSERT_EQ(send({make("x.bin", d)}), 0) << z.all_lines();
    // The longest the line stood still (test-clock milliseconds: each look
    // at the clock moves it): far from the ten seconds of a byte's wait.
    int32_t still = 0;
    for (size_t i = 1; i < port.write_times.size(); ++i)
        still = std::max(still, port.write_times[i] - port.write_times[i - 1]);
    EXPECT_LT(still, 2000) << z.all_lines();
    EXPECT_FALSE(z.has_line("Got TIMEOUT")) << z.all_lines();
    size_t frames = 0;
    for (auto& ev : headers()) frames += ev.code == ZDATA;
    if (c.repositions) {
        EXPECT_GE(frames, 2u) << "the position asked for was followed";
    }
    Bytes got;
    decode(port.out, &got);
    ASSERT_GE(got.size(), d.size());
    EXPECT_TRUE(std::equal(d.begin(), d.end(), got.end() - static_cast<long>(d.size())));
}

INSTANTIATE_TEST_SUITE_P(
    Holds, MidFileXoff,
    ::testing::Values(XoffCase{"alone", {}, false}, XoffCase{"then_its_xon", Bytes{0x11}, false},
                      XoffCase{"then_a_position_request", Encoder(false).bin(ZRPOS, 0), true}),
    [](const ::testing::TestParamInfo<XoffCase>& i) { return std::string(i.param.what); });

// The stop with a port that holds bytes to send: they are dropped, so the
// abort follows at once what had left, and the outcome line gives no more
// than the data can have reached.
TEST_F(Sender, AStopDropsWhatIsQueuedBeforeTheAbort) {
    std::string big = make("BIG.BIN", pattern(200000));
    port.queue_limit = 1023;
    port.leave_per_idle = 100;
    static int asked;
    asked = 0;
    z.stop_check = [] { return ++asked >= 5; };
    EXPECT_EQ(send({big}), -1);
    const Bytes abort = Bytes(10, 0x18) + Bytes(10, 0x08);
    // Whatever the queue held when the abort went: nothing of it followed.
    while (!port.queued.empty()) port.idle();
    ASSERT_GE(port.out.size(), abort.size());
    EXPECT_TRUE(std::equal(abort.begin(), abort.end(), port.out.end() - static_cast<long>(abort.size())));
    EXPECT_GT(port.dropped, 0u) << "the queue held data at the stop";
    Bytes arrived;
    decode(Bytes(port.out.begin(), port.out.end() - static_cast<long>(abort.size())), &arrived);
    std::string outcome;
    for (const std::string& l : z.lines)
        if (l.rfind("BIG.BIN: cancelled by the user, at most ", 0) == 0) outcome = l;
    ASSERT_FALSE(outcome.empty()) << z.all_lines();
    long at_most = std::atol(outcome.c_str() + std::strlen("BIG.BIN: cancelled by the user, at most "));
    EXPECT_GE(at_most, static_cast<long>(arrived.size())) << outcome;
    EXPECT_LE(at_most, static_cast<long>(arrived.size()) + 1024) << "within the subpacket that was leaving: " << outcome;
    EXPECT_NE(outcome.find(" of 200000 bytes sent"), std::string::npos) << outcome;
}

}  // namespace

namespace {

// Receivers that would keep the sender for ever: each is given up on after a
// bounded number of rounds, with a line saying why.
class HostileReceiver : public Sender {
protected:
    Encoder enc{true};
    size_t answered = 0;
    size_t decoded = 0;   // bytes of the sender's output looked at (decoding reads the test clock too)
    // answer(events so far) -> the bytes the receiver sends back
    void answer_with(std::function<Bytes(const std::vector<Event>&)> answer) {
        port.on_idle = [this, answer](FakePort& p) {
            if (!p.in.empty() || p.out.size() == decoded) return;
            decoded = p.out.size();
            auto events = decode(p.out);
            if (events.size() <= answered) return;
            answered = events.size();
            p.feed(answer(events));
        };
    }
    Bytes zrinit() { return enc.hex(ZRINIT, 0, 0x27); }
    // The header the last subpackets belong to, or the last header itself.
    static int16_t opener(const std::vector<Event>& ev) {
        for (auto it = ev.rbegin(); it != ev.rend(); ++it)
            if (it->header) return it->code;
        return -1;
    }
    size_t count_headers(int16_t type) {
        size_t n = 0;
        for (auto& ev : headers()) n += ev.code == type;
        return n;
    }
};

TEST_F(HostileReceiver, PositionAskedAgainAndAgainIsGivenUp) {
    answer_with([this](const std::vector<Event>& ev) {
        if (ev.back().header && ev.back().code == ZRQINIT) return zrinit();
        if (ev.back().header && ev.back().code != ZEOF) return Bytes();
        return enc.hex(ZRPOS, 0);   // every file header, subpacket and end of file
    });
    EXPECT_EQ(send({make("p.bin", pattern(5000))}), -1);
    EXPECT_TRUE(z.has_line("Receiver asks for 0 again and again, file not sent")) << z.all_lines();
    EXPECT_LE(count_headers(ZDATA), 21u);
    EXPECT_EQ(count_headers(ZFIN), 0u);
    EXPECT_EQ(z.file, nullptr);
}

TEST_F(HostileReceiver, PositionsThatProgressAreFollowed) {
    // The same position twice, then on: a line with errors, not a stuck receiver.
    Bytes d = pattern(30 * 1024);
    int rounds = 0;
    answer_with([&](const std::vector<Event>& ev) {
        if (ev.back().header && ev.back().code == ZRQINIT) return zrinit();
        if (ev.back().header && ev.back().code == ZEOF) return zrinit();
        if (ev.back().header && ev.back().code == ZFIN) return enc.hex(ZFIN);
        if (ev.back().header || opener(ev) == ZFILE) return ev.back().header ? Bytes() : enc.hex(ZRPOS, 0);
        // Every subpacket that ends a wait: ask for 1024 further on, each twice.
        ++rounds;
        return rounds > 60 ? Bytes() : enc.hex(ZRPOS, 1024 * (rounds / 2));
    });
    EXPECT_EQ(send({make("q.bin", d)}), 0) << z.all_lines();
    EXPECT_FALSE(z.has_line("Receiver asks for 0 again and again, file not sent"));
}

TEST_F(HostileReceiver, FileHeaderNeverTakenIsGivenUp) {
    answer_with([this](const std::vector<Event>& ev) {
        if (ev.back().header && ev.back().code == ZRQINIT) return zrinit();
        if (ev.back().header) return Bytes();
        return enc.hex(ZNAK);
    });
    EXPECT_EQ(send({make("n.bin", pattern(100))}), -1);
    EXPECT_TRUE(z.has_line("Receiver does not take the file header, file not sent")) << z.all_lines();
    EXPECT_EQ(count_headers(ZFILE), 10u);
    EXPECT_EQ(z.file, nullptr);
}

TEST_F(HostileReceiver, ZfinAnsweredWithZrinitIsGivenUp) {
    answer_with([this](const std::vector<Event>& ev) {
        const Event& last = ev.back();
        if (last.header && (last.code == ZRQINIT || last.code == ZEOF || last.code == ZFIN)) return zrinit();
        if (!last.header && opener(ev) == ZFILE) return enc.hex(ZRPOS, 0);
        return Bytes();
    });
    Bytes d = pattern(3000);
    EXPECT_EQ(send({make("f.bin", d)}), 0) << z.all_lines();
    EXPECT_TRUE(z.has_line("Receiver does not answer ZFIN, session ended")) << z.all_lines();
    EXPECT_EQ(count_headers(ZFIN), 10u);
    Bytes got;
    decode(port.out, &got);
    EXPECT_EQ(got, d);
}

TEST_F(HostileReceiver, EndOfFileNeverTakenIsGivenUp) {
    answer_with([this](const std::vector<Event>& ev) {
        const Event& last = ev.back();
        if (last.header && last.code == ZRQINIT) return zrinit();
        if (last.header && last.code == ZEOF) return enc.hex(ZACK, last.value);
        if (!last.header && opener(ev) == ZFILE) return enc.hex(ZRPOS, 0);
        return Bytes();
    });
    EXPECT_EQ(send({make("e.bin", pattern(3000))}), -1);
    EXPECT_TRUE(z.has_line("Receiver does not take the end of file, file not sent")) << z.all_lines();
    EXPECT_EQ(count_headers(ZEOF), 20u);
}

TEST_F(HostileReceiver, HeldLineEndsTheSendAfterOneTimeOut) {
    // ZRINIT, ZRPOS 0, then an XOFF that is never taken back: the line holds
    // after a few blocks.
    answer_with([this](const std::vector<Event>& ev) {
        if (ev.back().header && ev.back().code == ZRQINIT) return zrinit();
        if (!ev.back().header && opener(ev) == ZFILE) return enc.hex(ZRPOS, 0);
        return Bytes();
    });
    port.held_after = 6000;
    EXPECT_EQ(send({make("x.bin", pattern(200000)), make("y.bin", pattern(10))}), -1);
    // From the last byte that left (the fake port reads the clock for each
    // byte it takes, so the time before it says nothing).
    ASSERT_FALSE(port.write_times.empty());
    int32_t took = clock_since(port.write_times.back());
    EXPECT_TRUE(z.has_line("Line held for 30 s (XOFF or CTS off), transfer ended")) << z.all_lines();
    EXPECT_LT(took, 45000);
    EXPECT_EQ(z.file, nullptr);
    EXPECT_EQ(port.out.size(), 6000u);
}

TEST(SlowLine, BlockLongerThanATimeOutGoesOutWhole) {
    // Slow enough that one subpacket takes longer than a write time-out to
    // leave: it goes out whole, as only a line that takes nothing is held.
    use_test_clock();
    FakePort port;
    port.trickle = 4;
    TestZmodem z(&port);
    Bytes d = pattern(6000);
    z.PutHeaderPos(0);
    z.SendBinaryHeader(ZDATA, z.tx_header);
    for (size_t at = 0; at < d.size(); at += 1000)
        z.SendData(d.data() + at, 1000, at + 1000 < d.size() ? ZCRCG : ZCRCE);
    EXPECT_GT(port.write_times[1010] - port.write_times[0], 30000) << "a subpacket's time";
    EXPECT_TRUE(z.lines.empty()) << z.all_lines();
    Bytes got;
    decode(port.out, &got);
    EXPECT_EQ(got, d);
    dos_use_host_clock();
}

TEST_F(Sender, FileOfTwoGigabytesIsRefused) {
    {
        std::ofstream(root / "OUT" / "huge.bin");
        fs::resize_file(root / "OUT" / "huge.bin", static_cast<uintmax_t>(FILE_LIMIT) + 1);
    }
    Bytes d = pattern(500);
    ASSERT_EQ(send({"C:\\OUT\\huge.bin", make("small.bin", d)}), 0) << z.all_lines();
    EXPECT_TRUE(z.has_line("huge.bin refused: 2 GiB or more, not sent")) << z.all_lines();
    EXPECT_EQ(z.file, nullptr);
    // Only the small file's header went out.
    EXPECT_EQ(info_text(), std::string("small.bin\0" "500 0 0 0 0 0", 23));
    Bytes got;
    decode(port.out, &got);
    EXPECT_EQ(got, d);
}

}  // namespace

namespace {

// A burst on the line may eat a header or its answer: the sender asks again
// after a silence rather than ending the file, and a receiver that only
// trickles garbage is given up within the overall deadlines.
class SenderRecovery : public HostileReceiver {
protected:
    // The receiver as ScriptedReceiver answers, but the answers chosen are
    // swallowed (never reach the sender).
    int file_headers = 0, ack_waits = 0;
    std::set<int> lost_file_answers, lost_acks;
    void answer_losing() {
        answer_with([this](const std::vector<Event>& ev) {
            const Event& last = ev.back();
            if (last.header && last.code == ZRQINIT) return enc.hex(ZRINIT, 4096, 0x27);
            if (last.header && last.code == ZEOF) return zrinit();
            if (last.header && last.code == ZFIN) return enc.hex(ZFIN);
            if (last.header || last.code != ZCRCW) return Bytes();
            if (opener(ev) == ZFILE) return lost_file_answers.count(file_headers++) ? Bytes() : enc.hex(ZRPOS, 0);
            int32_t pos = 0;
            for (auto& e : ev)
                if (e.header && e.code == ZDATA) pos = e.value;
            for (auto it = ev.rbegin(); it != ev.rend() && !it->header; ++it) pos += it->value;
            return lost_acks.count(ack_waits++) ? Bytes() : enc.hex(ZACK, pos);
        });
    }
    size_t count_line(const std::string& l) const {
        return static_cast<size_t>(std::count(z.lines.begin(), z.lines.end(), l));
    }
};

TEST_F(SenderRecovery, AnAcknowledgementLostIsAskedForAgain) {
    lost_acks = {0, 2};   // the first frame's and a later one's
    answer_losing();
    Bytes d = pattern(20000);
    ASSERT_EQ(send({make("ack.bin", d)}), 0) << z.all_lines();
    Bytes got;
    decode(port.out, &got);
    EXPECT_EQ(got, d);
    EXPECT_EQ(count_line("Got TIMEOUT"), 2u) << z.all_lines();
    // Each query is a new frame at the position reached whose first
    // subpacket waits for the answer (the lone W frames).
    EXPECT_EQ(data_shape(), "|GGGW|W|GGGW|W|GGGW|GGGW|GE");
}

TEST_F(SenderRecovery, AFileHeaderAnswerLostSendsTheHeaderAgain) {
    lost_file_answers = {0, 1};
    answer_losing();
    Bytes d = pattern(3000);
    ASSERT_EQ(send({make("hdr.bin", d)}), 0) << z.all_lines();
    EXPECT_EQ(count_headers(ZFILE), 3u);
    Bytes got;
    decode(port.out, &got);
    EXPECT_EQ(got, d);
}

TEST_F(SenderRecovery, AnswersLostForGoodEndTheFileAfterTheSilences) {
    for (int i = 0; i < 100; ++i) lost_acks.insert(i);
    answer_losing();
    EXPECT_EQ(send({make("gone.bin", pattern(20000))}), -1);
    EXPECT_EQ(count_line("Got TIMEOUT"), static_cast<size_t>(SILENCE_TRIES)) << z.all_lines();
    // The first frame, then a query after each silence but the last.
    EXPECT_EQ(count_headers(ZDATA), static_cast<size_t>(SILENCE_TRIES)) << z.all_lines();
    EXPECT_EQ(data_shape(), "|GGGW|W|W|W|W");
    EXPECT_TRUE(z.has_line("gone.bin: no answer from the receiver at 8192 of 20000 bytes")) << z.all_lines();
    EXPECT_EQ(z.file, nullptr);
}

// The last data was lost to a burst, and the receiver ignores an end of
// file past what it holds while it waits for that data (as rz does). After a
// silence a frame at the end position comes before the ZEOF again; the
// receiver, elsewhere, asks for its own position and gets the rest.
TEST_F(SenderRecovery, AReceiverShortOfTheEndIsShownWhereTheEndIs) {
    Bytes d = pattern(3000);
    answer_with([this](const std::vector<Event>& ev) {
        const Event& last = ev.back();
        bool asked = false, resent = false;
        for (auto& e : ev) {
            asked = asked || (e.header && e.code == ZDATA && e.value == 3000);
            resent = resent || (e.header && e.code == ZDATA && e.value == 2048);
        }
        if (last.header && last.code == ZRQINIT) return zrinit();
        if (last.header && last.code == ZFIN) return enc.hex(ZFIN);
        if (asked && !resent) return enc.hex(ZRPOS, 2048);
        if (last.header && last.code == ZEOF) return resent ? zrinit() : Bytes();
        if (last.header || last.code != ZCRCW) return Bytes();
        if (opener(ev) == ZFILE) return enc.hex(ZRPOS, 0);
        int32_t pos = 0;
        for (auto& e : ev)
            if (e.header && e.code == ZDATA) pos = e.value;
        for (auto it = ev.rbegin(); it != ev.rend() && !it->header; ++it) pos += it->value;
        return enc.hex(ZACK, pos);
    });
    ASSERT_EQ(send({make("end.bin", d)}), 0) << z.all_lines();
    EXPECT_EQ(count_line("Got TIMEOUT"), 1u) << z.all_lines();
    // What went out after the request, from 2048, is the rest of the file.
    Bytes all;
    auto events = decode(port.out, &all);
    size_t before = 0;
    bool from = false, in_data = false;
    for (auto& e : events) {
        if (e.header) in_data = e.code == ZDATA;
        if (e.header && e.code == ZDATA) from = from || e.value == 2048;
        if (!e.header && in_data && !from) before += static_cast<size_t>(e.value);
    }
    Bytes tail(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(tail, Bytes(d.begin() + 2048, d.end()));
}

// The frame that answers a position request lost to a burst: the receiver,
// waiting for a header, says nothing. The frame goes again once its answer
// is overdue by a second, not after a silence of ten.
TEST_F(SenderRecovery, AFrameAnsweringARequestGoesAgainOnceItsAnswerIsOverdue) {
    Bytes d = pattern(3000);
    int frames_from_1024 = 0;
    answer_with([&](const std::vector<Event>& ev) {
        const Event& last = ev.back();
        if (last.header && last.code == ZRQINIT) return zrinit();
        if (last.header && last.code == ZFIN) return enc.hex(ZFIN);
        int32_t at = 0;   // where the last frame began
        for (auto& e : ev)
            if (e.header && e.code == ZDATA) at = e.value;
        bool resent = false;
        for (auto& e : ev) resent = resent || (e.header && e.code == ZDATA && e.value == 1024);
        // After the lost frame the receiver holds 1024 bytes and asks for
        // them again at the next frame's end.
        bool behind = resent && frames_from_1024 == 1 && at != 1024;
        if (last.header && last.code == ZEOF) return !resent || behind ? enc.hex(ZRPOS, 1024) : zrinit();
        if (last.header || last.code != ZCRCW) return Bytes();
        if (opener(ev) == ZFILE) return enc.hex(ZRPOS, 0);
        if (behind) return enc.hex(ZRPOS, 1024);
        if (at == 1024 && ++frames_from_1024 == 1) return Bytes();   // the burst took it
        return enc.hex(ZACK, at + last.value);
    });
    ASSERT_EQ(send({make("again.bin", d)}), 0) << z.all_lines();
    // The line's pause before the frame after the lost one, in test-clock
    // milliseconds (each look at the clock moves it).
    std::vector<size_t> frame_at;
    Bytes zdata_start = {ZPAD, ZDLE, ZBIN32, ZDATA};
    for (auto it = port.out.begin();
         (it = std::search(it, port.out.end(), zdata_start.begin(), zdata_start.end())) != port.out.end(); ++it)
        frame_at.push_back(static_cast<size_t>(it - port.out.begin()));
    ASSERT_GE(frame_at.size(), 3u) << z.all_lines();
    EXPECT_EQ(frames_from_1024, 2) << z.all_lines();
    int32_t waited = port.write_times[frame_at[2]] - port.write_times[frame_at[2] - 1];
    EXPECT_LT(waited, 5000) << z.all_lines();
    EXPECT_EQ(count_line("Got TIMEOUT"), 1u) << z.all_lines();
    // What the receiver took: the first 1024 bytes, then from 1024 on.
    Bytes all;
    auto events = decode(port.out, &all);
    EXPECT_EQ(Bytes(all.end() - 1976, all.end()), Bytes(d.begin() + 1024, d.end()));
}

// A request of the receiver's that was repeated on a bad line arrives after
// the end of file it took: the sender starts over, and the receiver, done,
// asks for the next file. The file went whole, and is said to.
TEST_F(SenderRecovery, AReceiverThatTookTheEndIsWholeThoughALateRequestMovedBack) {
    Bytes d = pattern(3000);
    answer_with([this](const std::vector<Event>& ev) {
        const Event& last = ev.back();
        int eofs = 0;
        for (auto& e : ev) eofs += e.header && e.code == ZEOF;
        if (last.header && last.code == ZRQINIT) return zrinit();
        if (last.header && last.code == ZFIN) return enc.hex(ZFIN);
        if (last.header && last.code == ZEOF) return enc.hex(ZRPOS, 0);   // the late repeat
        if (last.header || last.code != ZCRCW) return Bytes();
        if (opener(ev) == ZFILE) return enc.hex(ZRPOS, 0);
        return eofs > 0 ? zrinit() : Bytes();
    });
    ASSERT_EQ(send({make("late.bin", d)}), 0) << z.all_lines();
    EXPECT_STREQ(z.ClosingLine(), "Send complete") << z.all_lines();
    EXPECT_TRUE(z.AllWhole());
}

struct TrickleCase {
    const char* name;
    const char* bytes;   // sent over and over, one byte at a time
    int32_t every_ms;
};

void PrintTo(const TrickleCase& c, std::ostream* os) { *os << c.name; }

class SenderTrickle : public SenderRecovery, public ::testing::WithParamInterface<TrickleCase> {};

// A receiver that greets, then only trickles bytes that never make an
// answer: each byte is a fresh time-out, but the file header's exchange
// still ends at its deadline. (Counted by bytes alone it would last hours.)
TEST_P(SenderTrickle, EndsWithinTheOverallDeadline) {
    const TrickleCase& c = GetParam();
    bool greeted = false;
    int32_t next = 0;
    size_t at = 0;
    port.on_idle = [&](FakePort& p) {
        if (!greeted) {
            if (p.out.empty()) return;
            greeted = true;
            p.feed(enc.hex(ZRINIT, 0, 0x27));
            next = clock_ms();
            return;
        }
        if (clock_since(next) < c.every_ms || clock_since(next) > 4 * 3600000) return;
        next = clock_ms();
        p.feed(Bytes{static_cast<uint8_t>(c.bytes[at++ % std::strlen(c.bytes)])});
    };
    int32_t start = clock_ms();
    EXPECT_EQ(send({make("t.bin", pattern(100))}), -1);
    int32_t took = clock_since(start);
    // The phase bound: SILENCE_TRIES header reads, each a silence or the
    // garbage allowance's line time and a silence.
    int32_t bound = SILENCE_TRIES * z.AnswerTime() + z.AnswerTime();
    EXPECT_LT(took, bound) << z.all_lines();
    EXPECT_TRUE(z.has_line("t.bin: no answer from the receiver, not sent")) << z.all_lines();
    EXPECT_EQ(z.file, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Trickles, SenderTrickle,
                         ::testing::Values(TrickleCase{"one_byte_a_second", "x", 1000},
                                           TrickleCase{"nine_bytes_of_cancel_mix_a_second",
                                                       "\x18\x18\x18\x18x\x18\x18xx", 111}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A port that holds what it is given (a slow line behind a deep queue) and
// counts the times its queue was dropped.
class QueueingPort : public FakePort {
public:
    int purged_tx = 0;
    int16_t purge_tx() override {
        ++purged_tx;
        return 0;
    }
};

// On a ZRPOS what is still queued for the line is data the receiver throws
// away: the queue is dropped, so that the new frame goes out at once.
TEST(SenderQueue, AZrposDropsWhatIsStillQueued) {
    TestDrive drive;
    ASSERT_TRUE(drive.make("zm_txq_", fs::path("OUT")));
    QueueingPort port;
    TestZmodem z(&port);
    Encoder enc(true);
    Bytes d = pattern(20000);
    std::ofstream(drive.root / "OUT" / "q.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
    size_t answered = 0;
    port.on_idle = [&](FakePort& p) {
        if (!p.in.empty()) return;
        auto ev = decode(p.out);
        if (ev.size() <= answered) return;
        answered = ev.size();
        const Event& last = ev.back();
        if (last.header && last.code == ZRQINIT) p.feed(enc.hex(ZRINIT, 0, 0x27));
        if (last.header && last.code == ZEOF) p.feed(enc.hex(ZRINIT, 0, 0x27));
        if (last.header && last.code == ZFIN) p.feed(enc.hex(ZFIN));
        if (last.header || last.code != ZCRCW) return;
        // The header the subpacket belongs to: a file header gets ZRPOS 0, a
        // frame its acknowledgement.
        int32_t pos = 0;
        int16_t opener = -1;
        for (auto& e : ev)
            if (e.header) {
                opener = e.code;
                pos = e.value;
            }
        for (auto it = ev.rbegin(); it != ev.rend() && !it->header; ++it) pos += it->value;
        p.feed(opener == ZFILE ? enc.hex(ZRPOS, 0) : enc.hex(ZACK, pos));
    };
    // Once the data streams, the receiver asks for 1024 again, once.
    port.when(enc.bin(ZDATA, 0), enc.hex(ZRPOS, 1024));
    std::string name = "C:\\OUT\\q.bin";
    std::vector<char*> list = {name.data(), nullptr};
    ASSERT_EQ(z.Send(list.data()), 0) << z.all_lines();
    EXPECT_EQ(port.purged_tx, 1);
    Bytes got;
    decode(port.out, &got);
    EXPECT_EQ(Bytes(got.begin() + static_cast<long>(got.size() - (d.size() - 1024)), got.end()),
              Bytes(d.begin() + 1024, d.end()))
        << "the file from 1024 on, after the second frame";
    drive.remove();
}

}  // namespace
