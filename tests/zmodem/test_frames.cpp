// Headers and subpackets on the line: the exact bytes written, and what the
// readers make of the bytes they are given.
#include <gtest/gtest.h>

#include <random>

#include "fake_port.h"
#include "support/case_names.h"

namespace {

// The engine is built on port, which is declared first so that it outlives z. Time-outs run on the
// test clock, and TearDown gives the host clock back for the tests that follow.
class Frames : public ::testing::Test {
protected:
    void SetUp() override {
        dos_init();
        use_test_clock();
    }
    void TearDown() override { dos_use_host_clock(); }
    FakePort port;
    TestZmodem z{&port};
    // Gives all bytes written since the fixture was made: unlike Encoder::take it does not empty
    // port.out, so a second call returns the first call's bytes again. The flush comes first
    // because the engine may still hold bytes of its own.
    Bytes sent() {
        z.FlushTx();
        return port.out;
    }
};

const Bytes HEX_START = {0x2A, 0x2A, 0x18, 0x42};

// digits holds the type, the four header bytes and the CRC-16, two hex digits a byte: 01 00000027
// fed4 is ZRINIT with 0x27 in ZF0, the last of the four. xon tells whether an XON follows the line
// end.
struct HexCase {
    int16_t type;
    uint8_t zf0;
    const char* digits;
    bool xon;
};
void PrintTo(const HexCase& c, std::ostream* os) { *os << frame_name(c.type) << " with ZF0 " << int(c.zf0); }

class HexHeader : public Frames, public ::testing::WithParamInterface<HexCase> {};

TEST_P(HexHeader, GoesOutAsItsDigits) {
    // PutHeaderPos has to come before ZF0 is set: it fills the header's four bytes, so the other
    // way round it would overwrite the flag.
    z.PutHeaderPos(0);
    z.tx_header[ZF0] = GetParam().zf0;
    z.SendHexHeader(GetParam().type, z.tx_header);
    Bytes want = HEX_START + bytes_of(GetParam().digits) + Bytes{0x0D, 0x8A};
    if (GetParam().xon) want.push_back(0x11);
    EXPECT_EQ(sent(), want);
}

INSTANTIATE_TEST_SUITE_P(Types, HexHeader,
                         ::testing::Values(HexCase{ZRINIT, 0x27, "0100000027fed4", true},
                                           HexCase{ZRQINIT, 0, "00000000000000", true},
                                           HexCase{ZFIN, 0, "0800000000022d", false}),
                         [](const auto& i) { return case_words(frame_name(i.param.type)); });

TEST_F(Frames, AckCheckDigitsAreItsCrc) {
    // ZACK 0: the CRC-16 of 03 00 00 00 00.
    Crc16 c(0);
    // The five header bytes are followed by two zeros that are not sent; they bring the CRC
    // register to its final value.
    for (uint8_t b : {3, 0, 0, 0, 0, 0, 0}) c.update(b);
    char digits[5];
    std::snprintf(digits, sizeof digits, "%04x", c.value);
    z.PutHeaderPos(0);
    z.SendHexHeader(ZACK, z.tx_header);
    Bytes want = HEX_START + bytes_of(std::string("0300000000") + digits) + Bytes{0x0D, 0x8A};
    EXPECT_EQ(sent(), want);
}

struct EscapeCase {
    const char* what;
    Bytes data;
    Bytes line;
};
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.what; }

class Escapes : public Frames, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(Escapes, DataBytesGoOutEscapedOrPlain) {
    for (uint8_t b : GetParam().data) z.SendEscaped(b);
    EXPECT_EQ(sent(), GetParam().line) << GetParam().what;
}

// An escaped byte goes out as ZDLE and the byte with bit 6 flipped: 0x0D becomes 18 4D. A carriage
// return is escaped here just after an at sign, and bit 7 is ignored on both, so C0 8D counts as
// such a pair. After an escaped 0x10 the line's last byte is 0x50, and the return stays plain.
INSTANTIATE_TEST_SUITE_P(
    Bytes_, Escapes,
    ::testing::Values(EscapeCase{"CR after at sign", {0x40, 0x0D}, {0x40, 0x18, 0x4D}},
                      EscapeCase{"CR after other byte", {0x41, 0x0D}, {0x41, 0x0D}},
                      EscapeCase{"0x8D after at sign with bit 7", {0xC0, 0x8D}, {0xC0, 0x18, 0xCD}},
                      EscapeCase{"CAN", {0x18}, {0x18, 0x58}},
                      EscapeCase{"0x98 plain", {0x98}, {0x98}},
                      EscapeCase{"XON XOFF DLE", {0x11, 0x13, 0x10}, {0x18, 0x51, 0x18, 0x53, 0x18, 0x50}},
                      EscapeCase{"high XON XOFF DLE", {0x91, 0x93, 0x90}, {0x18, 0xD1, 0x18, 0xD3, 0x18, 0xD0}},
                      EscapeCase{"DEL and 0xFF plain", {0x7F, 0xFF}, {0x7F, 0xFF}},
                      EscapeCase{"other controls plain", {0x00, 0x01, 0x1B, 0x8A}, {0x00, 0x01, 0x1B, 0x8A}},
                      EscapeCase{"CR after escaped byte", {0x10, 0x0D}, {0x18, 0x50, 0x0D}}),
                         CaseName());

// What a receiver asked for in its ZRINIT: its control characters escaped
// (ESCCTL), and the eighth bit too (ESC8: 0x7F and 0xFF, the only bytes of
// that half with an escaped form besides the controls).
struct ModeCase {
    const char* what;
    uint8_t mode;
    Bytes data;
    Bytes line;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.what; }

class EscapeModes : public Frames, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(EscapeModes, DataBytesGoOutAsTheReceiverAsked) {
    z.escape_mode = GetParam().mode;
    for (uint8_t b : GetParam().data) z.SendEscaped(b);
    EXPECT_EQ(sent(), GetParam().line) << GetParam().what;
}

// In the controls mode a carriage return is escaped whatever came before it: after 0x1B it still
// goes out as 18 4D. The eighth-bit mode includes the controls, so 0x80 becomes 18 C0, while 0xA0,
// no control, stays plain.
INSTANTIATE_TEST_SUITE_P(
    Modes, EscapeModes,
    ::testing::Values(ModeCase{"controls_escaped", ESCAPE_CONTROLS, {0x00, 0x01, 0x1B, 0x0D, 0x8A, 0x9F},
                               {0x18, 0x40, 0x18, 0x41, 0x18, 0x5B, 0x18, 0x4D, 0x18, 0xCA, 0x18, 0xDF}},
                      ModeCase{"controls_keep_printables_and_del_plain", ESCAPE_CONTROLS, {0x20, 0x7F, 0xA0, 0xFF},
                               {0x20, 0x7F, 0xA0, 0xFF}},
                      ModeCase{"controls_keep_the_usual_escapes", ESCAPE_CONTROLS, {0x18, 0x11, 0x93},
                               {0x18, 0x58, 0x18, 0x51, 0x18, 0xD3}},
                      ModeCase{"eighth_bit_escapes_del_and_ff", ESCAPE_EIGHTH_BIT, {0x7F, 0xFF, 0x80, 0xA0},
                               {0x18, ZRUB0, 0x18, ZRUB1, 0x18, 0xC0, 0xA0}}),
    [](const ::testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.what); });

// In each mode a subpacket of every byte value carries none of the bytes the
// receiver asked to have escaped, and reads back as it was sent.
TEST_F(Frames, EveryModeRoundTripsAndHidesWhatItEscapes) {
    // Steps of 5 pass through all 256 values in each run of 256, 5 being odd; adding i >> 8 starts
    // each run one higher, so values meet the writer's steps at different offsets.
    Bytes every(1024);
    for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<uint8_t>(i * 5 + (i >> 8));
    for (uint8_t mode : {ESCAPE_PLAIN, ESCAPE_CONTROLS, ESCAPE_EIGHTH_BIT}) {
        for (bool c32 : {false, true}) {
            Encoder e(c32);
            e.z.escape_mode = mode;
            Bytes line = e.data(every, ZCRCW);
            for (size_t i = 0; i < line.size(); ++i) {
                uint8_t b = line[i];
                if (b == ZDLE) {
                    ++i;   // the escaped form, or the frame end
                    continue;
                }
                // Bits 5 and 6 both clear mark the controls, 0x00 to 0x1F and 0x80 to 0x9F. The
                // XON that ends a ZCRCW subpacket is written plain in every mode, so it is let
                // through, at the last position only.
                bool control = (b & 0x60) == 0 && !(i + 1 == line.size() && b == ZM_XON);
                // The comparisons rely on the modes being ordered: the eighth-bit mode ranks above
                // the controls mode and must hide what that one hides too.
                if (mode >= ESCAPE_CONTROLS) {
                    EXPECT_FALSE(control) << "mode " << int(mode) << " byte " << int(b);
                }
                if (mode >= ESCAPE_EIGHTH_BIT) {
                    EXPECT_FALSE(b == 0x7F || b == 0xFF) << "mode " << int(mode);
                }
            }
            FakePort in;
            TestZmodem r{&in};
            in.feed(line);
            r.crc32_rx = c32;
            uint8_t buf[1025];
            ASSERT_EQ(r.ReadData(buf, 1024), GOT_ZCRCW) << "mode " << int(mode) << r.all_lines();
            ASSERT_EQ(r.rx_count, every.size());
            EXPECT_EQ(0, std::memcmp(buf, every.data(), every.size())) << "mode " << int(mode);
        }
    }
}

struct ReadCase {
    const char* what;
    Bytes line;
    int16_t result;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.what; }

class EscapedRead : public Frames, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(EscapedRead, GivesTheByteOrCode) {
    port.feed(GetParam().line);
    EXPECT_EQ(z.ReadEscaped(), GetParam().result) << GetParam().what;
}

// The first 0x18 is read as ZDLE and counts towards a cancel, so four more make the five that give
// GOT_CANCEL. With three more the run is broken by 0x58, which is then undone as the escaped form
// of 0x18. Flow bytes are skipped before a byte and inside an escape.
INSTANTIATE_TEST_SUITE_P(
    Codes, EscapedRead,
    ::testing::Values(ReadCase{"ZRUB0", {0x18, 0x6C}, 0x7F}, ReadCase{"ZRUB1", {0x18, 0x6D}, 0xFF},
                      ReadCase{"XON inside escape dropped", {0x18, 0x11, 0x58}, 0x18},
                      ReadCase{"XOFF before byte dropped", {0x13, 0x93, 0x91, 0x41}, 0x41},
                      ReadCase{"plain DEL", {0x7F}, 0x7F},
                      ReadCase{"four CAN after ZDLE", {0x18, 0x18, 0x18, 0x18, 0x18}, GOT_CANCEL},
                      ReadCase{"three CAN then byte", {0x18, 0x18, 0x18, 0x18, 0x58}, 0x18},
                      ReadCase{"ZCRCW", {0x18, 0x6B}, GOT_ZCRCW}, ReadCase{"ZCRCE", {0x18, 0x68}, GOT_ZCRCE},
                      ReadCase{"bad escape", {0x18, 0x20}, ERROR}, ReadCase{"nothing", {}, TIMEOUT},
                      ReadCase{"ZDLE then nothing", {0x18}, TIMEOUT}),
                         CaseName());

// ---- header reading ----

struct HeaderCase {
    const char* what;
    Bytes line;
    int16_t result;
    const char* status;   // expected single status line, or null for none
};
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.what; }

class HeaderRead : public Frames, public ::testing::WithParamInterface<HeaderCase> {};

Bytes five_can() { return Bytes(5, 0x18); }

TEST_P(HeaderRead, GivesTheFrameTypeOrCode) {
    port.feed(GetParam().line);
    EXPECT_EQ(z.ReadHeader(z.rx_header), GetParam().result) << GetParam().what;
    if (GetParam().status) {
        ASSERT_EQ(z.lines.size(), 1u) << z.all_lines();
        EXPECT_EQ(z.lines[0], GetParam().status);
    } else {
        EXPECT_TRUE(z.lines.empty()) << z.all_lines();
    }
}

// These encoders build lines for the parameter lists, which GoogleTest evaluates before any
// fixture is set up. take empties the port after each piece, so one encoder serves several cases.
Encoder enc16;
Encoder enc32(true);

Bytes upper_hex() {
    Bytes b = HEX_START + bytes_of("0100000027FED4") + Bytes{0x0D, 0x8A};
    return b;
}

Bytes zcrcw_as_type() {
    // *, ZDLE, A, then ZDLE 0x6B where the type byte belongs.
    return Bytes{0x2A, 0x18, 0x41, 0x18, 0x6B, 0, 0, 0, 0, 0, 0};
}

Bytes bad_crc_hex() {
    Bytes b = enc16.hex(ZRINIT, 0, 0x27);
    b[6] = '2';   // a data digit changed
    return b;
}

// Ordinary types come back without a line; ZCAN, TIMEOUT, ERROR and ZNAK are announced as "Got"
// and the name. ZNAK is a valid header all the same, so a status line does not mean that the read
// failed.
INSTANTIATE_TEST_SUITE_P(
    Lines, HeaderRead,
    ::testing::Values(HeaderCase{"hex ZRINIT", enc16.hex(ZRINIT, 0, 0x27), ZRINIT, nullptr},
                      HeaderCase{"binary CRC-16", enc16.bin(ZDATA, 5000), ZDATA, nullptr},
                      HeaderCase{"binary CRC-32", enc32.bin(ZRPOS, 70000), ZRPOS, nullptr},
                      HeaderCase{"garbage before", bytes_of("xyz\r\n") + enc16.hex(ZFIN), ZFIN, nullptr},
                      HeaderCase{"five CAN", five_can(), ZCAN, "Got ZCAN"},
                      HeaderCase{"silence", {}, TIMEOUT, "Got TIMEOUT"},
                      HeaderCase{"upper-case hex", upper_hex(), ERROR, "Got ERROR"},
                      HeaderCase{"ZCRCW as type", zcrcw_as_type(), GOT_ZCRCW, nullptr},
                      HeaderCase{"ZNAK shown", enc16.hex(ZNAK), ZNAK, "Got ZNAK"}),
                         CaseName());

TEST_F(Frames, BadHeaderCrcShowsBothLines) {
    port.feed(bad_crc_hex());
    EXPECT_EQ(z.ReadHeader(z.rx_header), ERROR);
    EXPECT_EQ(z.lines, (std::vector<std::string>{"Bad CRC", "Got ERROR"}));
}

TEST_F(Frames, HeaderPositionIsLittleEndian) {
    port.feed(enc32.bin(ZDATA, 0x01020304));
    EXPECT_EQ(z.ReadHeader(z.rx_header), ZDATA);
    EXPECT_EQ(z.rx_pos, 0x01020304);
    EXPECT_EQ(z.rx_header[0], 4);
    EXPECT_EQ(z.rx_header[3], 1);
    // crc32_rx follows the kind of the last binary header and so tells ReadData which check to
    // expect after it; the CRC-16 header below sets it back to 0.
    EXPECT_EQ(z.crc32_rx, 1);
    port.feed(enc16.bin(ZDATA, -2));
    EXPECT_EQ(z.ReadHeader(z.rx_header), ZDATA);
    EXPECT_EQ(z.rx_pos, -2);
    EXPECT_EQ(z.crc32_rx, 0);
}

// The limits fit 1400 plus the rate, with the rate counted up to 19200: 2400 gives 3800, 19200
// gives 20600, and 38400 gives 20600 again.
struct GarbageCase {
    int32_t rate;
    int32_t limit;
};
void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.rate << " bit/s"; }

class GarbageLimit : public Frames, public ::testing::WithParamInterface<GarbageCase> {};

TEST_P(GarbageLimit, LastAllowedByteEndsTheRead) {
    port.line.rate = GetParam().rate;
    // limit - 1 garbage bytes, then a header: still read.
    port.feed(Bytes(static_cast<size_t>(GetParam().limit - 1), 'x') + enc16.hex(ZFIN));
    EXPECT_EQ(z.ReadHeader(z.rx_header), ZFIN);
    // Bytes left from the first read would count as garbage in the second and use up the limit
    // early.
    port.in.clear();
    port.feed(Bytes(static_cast<size_t>(GetParam().limit), 'x') + enc16.hex(ZFIN));
    // NO_CARRIER is the result for too much garbage too: the port's carrier is still on here.
    EXPECT_EQ(z.ReadHeader(z.rx_header), NO_CARRIER);
    EXPECT_EQ(z.lines.back(), "Got No Carrier Detect");
    // The read stopped at the byte that used the limit up: the header is next.
    EXPECT_EQ(z.ReadHeader(z.rx_header), ZFIN);
}

INSTANTIATE_TEST_SUITE_P(Rates, GarbageLimit,
                         ::testing::Values(GarbageCase{2400, 3800}, GarbageCase{19200, 20600},
                                           GarbageCase{38400, 20600}),
                         [](const auto& i) { return "Bps" + std::to_string(i.param.rate); });

// Eight CAN come before the header, but no five in a row: the 'x' sets the count back. The header
// must then still be found.
TEST_F(Frames, CanCountRestartsAfterGarbage) {
    port.feed(Bytes{0x18, 0x18, 0x18, 0x18, 'x', 0x18, 0x18, 0x18, 0x18} + enc16.hex(ZACK, 7));
    EXPECT_EQ(z.ReadHeader(z.rx_header), ZACK);
    EXPECT_EQ(z.rx_pos, 7);
}

TEST_F(Frames, CanSpreadOverTimeoutsStillCancels) {
    // Two CAN, a pause longer than 100 ms, three more.
    port.feed(Bytes{0x18, 0x18});
    bool fed = false;
    // The hook runs whenever the port idles. Its flag lets it feed once, when the first two CAN
    // have been read, so exactly five arrive and the cancel needs the earlier two to be
    // remembered.
    port.on_idle = [&](FakePort& p) {
        if (!fed && p.in.empty()) {
            fed = true;
            p.feed(Bytes{0x18, 0x18, 0x18});
        }
    };
    EXPECT_EQ(z.ReadHeader(z.rx_header), ZCAN);
}

// ---- subpackets ----

struct DataCase {
    const char* what;
    bool crc32;
    size_t length;
    uint8_t end;
    int16_t result;
    const char* status;
};
void PrintTo(const DataCase& c, std::ostream* os) { *os << c.what; }

class DataRead : public Frames, public ::testing::WithParamInterface<DataCase> {};

// Bytes that run through every value in turn, the escaped ones among them.
Bytes every_byte(size_t n) {
    Bytes d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return d;
}

TEST_P(DataRead, SubpacketOfLength) {
    const DataCase& c = GetParam();
    Encoder e(c.crc32);
    Bytes d = every_byte(c.length);
    port.feed(e.data(d, c.end));
    // No header is read in this test, so the check kind a header would set is set by hand; a
    // mismatch would make the reader take the wrong number of check bytes.
    z.crc32_rx = c.crc32;
    uint8_t buf[1025 + 8];
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(z.ReadData(buf, 1024), c.result) << c.what;
    if (c.status) {
        ASSERT_FALSE(z.lines.empty());
        EXPECT_EQ(z.lines.back(), c.status);
        EXPECT_EQ(z.rx_count, 0);
    } else {
        EXPECT_TRUE(z.lines.empty()) << z.all_lines();
        ASSERT_EQ(z.rx_count, c.length);
        if (!d.empty()) {
            EXPECT_EQ(0, std::memcmp(buf, d.data(), d.size()));
        }
    }
    // Nothing is stored beyond the 1025 bytes a 1024-length read may use.
    for (size_t i = 1025; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xEE);
}

// The reader is asked for 1024 bytes but takes one more: 1025 pass and 1026 are refused, with
// either check. The refused subpackets carry correct checks, so length alone is the cause.
INSTANTIATE_TEST_SUITE_P(
    Lengths, DataRead,
    ::testing::Values(DataCase{"empty ZCRCE", false, 0, ZCRCE, GOT_ZCRCE, nullptr},
                      DataCase{"1024 ZCRCG", false, 1024, ZCRCG, GOT_ZCRCG, nullptr},
                      DataCase{"1025 taken", false, 1025, ZCRCW, GOT_ZCRCW, nullptr},
                      DataCase{"1026 too long", false, 1026, ZCRCW, ERROR, "Data subpacket too long"},
                      DataCase{"1025 taken CRC-32", true, 1025, ZCRCQ, GOT_ZCRCQ, nullptr},
                      DataCase{"1026 too long CRC-32", true, 1026, ZCRCE, ERROR, "Data subpacket too long"},
                      DataCase{"all bytes CRC-32", true, 256, ZCRCG, GOT_ZCRCG, nullptr}),
                         CaseName());

// A data subpacket's bytes are what escaping each byte on its own gives,
// wherever the bytes to escape fall among the sixteen-byte steps the writer
// takes over plain runs (a CR after '@' across a step too).
TEST_F(Frames, SubpacketBytesAreEachByteEscapedInTurn) {
    struct Case {
        const char* name;
        Bytes data;
    };
    auto with = [](size_t n, std::initializer_list<std::pair<size_t, uint8_t>> at) {
        Bytes d(n, 'p');
        for (auto [i, b] : at) d[i] = b;
        return d;
    };
    std::mt19937 g(7);
    Bytes random(1024);
    for (auto& b : random) b = static_cast<uint8_t>(g());
    Bytes every(512);
    for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<uint8_t>(i);
    // The indexes sit on both sides of the sixteen-byte steps. With '@' at 15 and a carriage
    // return at 16 the writer has to remember the last byte of the step before; the return at 40
    // follows 'p' and stays plain. 21 bytes are one step and five left over, the last of them
    // ZDLE.
    const Case cases[] = {
        {"plain", with(1024, {})},
        {"random", random},
        {"every_value_twice", every},
        {"escapes_around_steps", with(100, {{0, 0x18}, {15, 0x10}, {16, 0x91}, {17, 0x13}, {31, 0x93}, {32, 0x90}, {99, 0x11}})},
        {"cr_after_at_across_a_step", with(64, {{15, '@'}, {16, 0x0D}, {31, '@'}, {32, 0x8D}, {40, 0x0D}})},
        {"cr_without_at", with(40, {{16, 0x0D}, {17, 0x8D}})},
        {"all_zdle", Bytes(40, 0x18)},
        {"short_tail", with(21, {{20, 0x18}})},
    };
    for (const Case& c : cases) {
        Encoder e(true);
        Bytes got = e.data(c.data, ZCRCG);
        Encoder r(true);
        Crc32 crc(0xFFFFFFFF);
        for (uint8_t b : c.data) {
            r.z.SendEscaped(b);
            crc.update(b);
        }
        // ZDLE and the frame end go out raw, as escaping them would make them data. The check
        // covers the frame-end byte but not its ZDLE, and its own four bytes, low one first, are
        // escaped like data.
        r.z.SendRaw(ZDLE);
        r.z.SendRaw(ZCRCG);
        crc.update(ZCRCG);
        uint32_t v = ~crc.value;
        for (int i = 0; i < 4; ++i) r.z.SendEscaped(static_cast<uint8_t>(v >> (8 * i)));
        EXPECT_EQ(got, r.take()) << c.name;
    }
}

TEST_F(Frames, EmptySubpacketBytes) {
    // A null pointer is allowed with length 0. The check then covers the frame-end byte alone,
    // 0x68, followed by the two zeros that finish a CRC-16.
    z.SendData(nullptr, 0, ZCRCE);
    Crc16 c(0);
    c.update(0x68);
    c.update(0);
    c.update(0);
    Bytes want{0x18, 0x68};
    // The check bytes go out escaped.
    Encoder e;
    e.z.SendEscaped(static_cast<uint8_t>(c.value >> 8));
    e.z.SendEscaped(static_cast<uint8_t>(c.value));
    want = want + e.take();
    EXPECT_EQ(sent(), want);
}

TEST_F(Frames, ZcrcwSubpacketEndsWithXon) {
    Bytes d = {1, 2, 3};
    z.SendData(d.data(), 3, ZCRCW);
    Bytes s = sent();
    // Three plain data bytes, ZDLE and the frame end, two check bytes and XON make eight; an
    // escaped check byte adds one more.
    ASSERT_GE(s.size(), 8u);
    EXPECT_EQ(s.back(), 0x11);
    EXPECT_EQ(s[3], 0x18);
    EXPECT_EQ(s[4], 0x6B);
    z.SendData(d.data(), 3, ZCRCG);
    // sent returns both subpackets, so back is the end of the second. A check byte of 0x11 would
    // have been written as 18 51, so a final 0x11 could be nothing but an XON.
    EXPECT_NE(sent().back(), 0x11);
}

TEST_F(Frames, CorruptedByteGivesBadCrc) {
    Encoder e(true);
    Bytes line = e.data(every_byte(100), ZCRCG);
    // Index 50 of the line is data byte 47, 0x49, three earlier bytes having been escaped. It
    // becomes 0x48, also a plain byte, so the reader can notice the change by the check alone.
    line[50] ^= 0x01;
    port.feed(line);
    z.crc32_rx = 1;
    EXPECT_EQ(z.ReadData(z.buffer, 1024), ERROR);
    EXPECT_EQ(z.lines, std::vector<std::string>{"Bad CRC"});
}

struct FailCase {
    const char* what;
    Bytes line;
    int16_t result;
    const char* status;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.what; }

class DataFail : public Frames, public ::testing::WithParamInterface<FailCase> {};

TEST_P(DataFail, EndsWithItsLine) {
    port.feed(GetParam().line);
    EXPECT_EQ(z.ReadData(z.buffer, 1024), GetParam().result) << GetParam().what;
    EXPECT_EQ(z.lines, std::vector<std::string>{GetParam().status});
}

// In the last case the cancel arrives where the two check bytes belong, and must be recognised
// there as it is among data.
INSTANTIATE_TEST_SUITE_P(Lines, DataFail,
                         ::testing::Values(FailCase{"five CAN", Bytes{'a', 'b'} + five_can(), ZCAN, "Sender Canceled"},
                                           FailCase{"truncated", Bytes{'a', 'b', 'c'}, TIMEOUT, "TIMEOUT"},
                                           FailCase{"bad escape", Bytes{'a', 0x18, 0x01}, ERROR,
                                                    "Garbled data subpacket"},
                                           FailCase{"CAN in check bytes", Bytes{'a', 0x18, 0x6B} + five_can(), ZCAN,
                                                    "Sender Canceled"}),
                         CaseName());

TEST_F(Frames, DelIsReadPlainOrEscaped) {
    Encoder e;
    Bytes plain = e.data(Bytes{0x7F, 0x7F}, ZCRCE);
    EXPECT_EQ(plain[0], 0x7F);
    // The same subpacket with the second DEL written as ZDLE ZRUB0.
    Bytes escaped = Bytes{0x7F, 0x18, 0x6C} + Bytes(plain.begin() + 2, plain.end());
    // Both lines end in the same check bytes: the check is taken over the bytes as decoded, so the
    // escaped spelling does not change it.
    for (const Bytes& line : {plain, escaped}) {
        port.feed(line);
        EXPECT_EQ(z.ReadData(z.buffer, 1024), GOT_ZCRCE);
        EXPECT_EQ(z.rx_count, 2);
        EXPECT_EQ(z.buffer[0], 0x7F);
        EXPECT_EQ(z.buffer[1], 0x7F);
    }
}

TEST_F(Frames, SecondFrameEndRestartsTheCheck) {
    // ZDLE ZCRCG then ZDLE ZCRCE: the CRC covers both frame-end bytes.
    Crc16 c(0);
    c.update('a');
    c.update(ZCRCG);
    c.update(ZCRCE);
    c.update(0);
    c.update(0);
    port.feed(Bytes{'a', 0x18, ZCRCG, 0x18, ZCRCE, static_cast<uint8_t>(c.value >> 8), static_cast<uint8_t>(c.value)});
    // The reader meets ZDLE where the check bytes of ZCRCG should be, takes the second frame end
    // instead and returns that one. The data count stays 1, as a frame end is not stored.
    EXPECT_EQ(z.ReadData(z.buffer, 1024), GOT_ZCRCE);
    EXPECT_EQ(z.rx_count, 1);
}

// Flow-control bytes the line carries in the middle of a subpacket are
// dropped wherever they fall, also among runs of plain bytes read sixteen at
// a time.
TEST_F(Frames, FlowBytesAmongPlainBytesAreDropped) {
    const uint8_t flow[] = {0x11, 0x13, 0x91, 0x93};
    const size_t at[] = {0, 1, 14, 15, 16, 17, 31, 32, 33, 500, 999};
    Bytes d(1000);
    // Values 0x20 to 0x5F need no escape here, so index pos in the line is index pos in the data.
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(0x20 + i % 64);   // plain bytes
    for (uint8_t f : flow) {
        for (size_t pos : at) {
            Encoder e(true);
            Bytes line = e.data(d, ZCRCE);
            // Two copies in a row, so the reader has to skip more than one flow byte at the same
            // place.
            line.insert(line.begin() + static_cast<std::ptrdiff_t>(pos), f);
            line.insert(line.begin() + static_cast<std::ptrdiff_t>(pos + 1), f);
            port.feed(line);
            z.crc32_rx = 1;
            ASSERT_EQ(z.ReadData(z.buffer, 1024), GOT_ZCRCE) << "byte " << int(f) << " at " << pos;
            ASSERT_EQ(z.rx_count, d.size());
            EXPECT_EQ(0, std::memcmp(z.buffer, d.data(), d.size())) << "byte " << int(f) << " at " << pos;
        }
    }
}

TEST_F(Frames, RoundTripOfEveryByteValue) {
    for (bool c32 : {false, true}) {
        Encoder e(c32);
        Bytes d(1024);
        for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i);
        // In counting order 0x0D follows 0x0C; this pair brings in the carriage return after an at
        // sign, which the writer escapes.
        d[100] = 0x40;
        d[101] = 0x0D;
        port.feed(e.data(d, ZCRCG));
        z.crc32_rx = c32;
        ASSERT_EQ(z.ReadData(z.buffer, 1024), GOT_ZCRCG);
        ASSERT_EQ(z.rx_count, 1024);
        EXPECT_EQ(0, std::memcmp(z.buffer, d.data(), 1024));
    }
}

}  // namespace
