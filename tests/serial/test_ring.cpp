// Ring buffers (wrap, full at 1023, peek, discard) and the millisecond clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pc/dos/dos.h"
#include "pc/hw/cpu.h"
#include "serial/ring.h"
#include "support/case_names.h"

namespace {

// Zeroes the whole struct and then sets both indexes to the same place. Equal head and tail mean
// an empty ring, whatever the place, so a test can start close to slot 1023 and make the indexes
// wrap after a few bytes.
RingBuffer fresh_ring(uint16_t at) {
    RingBuffer r;
    std::memset(&r, 0, sizeof r);
    r.head = at;
    r.tail = at;
    return r;
}

struct FillCase {
    const char* name;
    uint16_t start;   // head and tail start here
    int puts;         // attempted puts
    int accepted;     // puts that succeed
};
void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

class RingFill : public ::testing::TestWithParam<FillCase> {};

TEST_P(RingFill, HoldsAtMost1023InOrder) {
    const FillCase& c = GetParam();
    RingBuffer r = fresh_ring(c.start);
    int ok = 0;
    // The pattern 3, 10, 17 and so on steps by an odd number, so it repeats only after 256 bytes:
    // byte 36 is 255 and byte 37 is 262, stored as 6. A byte out of place therefore shows in the
    // read-back below.
    for (int i = 0; i < c.puts; ++i)
        if (ring_put(&r, static_cast<uint8_t>(i * 7 + 3)) == 0) ++ok;
    EXPECT_EQ(ok, c.accepted);
    EXPECT_EQ(ring_used(&r), c.accepted);
    // Used and free add up to 1023, not 1024, because one slot stays empty. If all 1024 could be
    // filled, head would meet tail again and a full ring would look like an empty one.
    EXPECT_EQ(ring_free(&r), 1023 - c.accepted);
    for (int i = 0; i < c.accepted; ++i) ASSERT_EQ(ring_get(&r), static_cast<uint8_t>(i * 7 + 3)) << "byte " << i;
    EXPECT_EQ(ring_get(&r), RING_EMPTY);
    EXPECT_EQ(ring_used(&r), 0);
}

// The same fills given as one block: as many bytes go in, in the same order.
TEST_P(RingFill, GivenBlockHoldsTheSame) {
    const FillCase& c = GetParam();
    RingBuffer r = fresh_ring(c.start);
    std::vector<uint8_t> bytes(static_cast<size_t>(c.puts));
    for (int i = 0; i < c.puts; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + 3);
    // Unlike a run of ring_put calls, the block call reports how much fitted: 1500 bytes offered
    // to an empty ring give 1023. In the case with no bytes the vector's pointer may be null, with
    // length 0.
    EXPECT_EQ(ring_give(&r, bytes.data(), static_cast<uint16_t>(c.puts)), c.accepted);
    EXPECT_EQ(ring_used(&r), c.accepted);
    for (int i = 0; i < c.accepted; ++i) ASSERT_EQ(ring_get(&r), static_cast<uint8_t>(i * 7 + 3)) << "byte " << i;
    EXPECT_EQ(ring_get(&r), RING_EMPTY);
}

TEST(Ring, GiveIntoAPartlyFullRingStopsAtTheTail) {
    RingBuffer r = fresh_ring(1000);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(ring_put(&r, 1), 0);
    for (int i = 0; i < 400; ++i) ASSERT_NE(ring_get(&r), RING_EMPTY);   // tail at 376, head at 976
    const uint8_t block[500] = {};
    // The free space lies in two runs: 48 slots from 976 to 1023, then 375 from slot 0 to 374.
    // Head ends at 375, one short of the tail at 376, so this block has to be split at the wrap.
    EXPECT_EQ(ring_give(&r, block, 500), 423);   // 1023 - 600 held
    EXPECT_EQ(ring_used(&r), 1023);
    EXPECT_EQ(ring_put(&r, 2), RING_FULL);
    EXPECT_EQ(ring_give(&r, block, 5), 0);
}

// The start values choose where the wrap falls. From 1023 with ten bytes, the first byte takes the
// last slot, the other nine take slots 0 to 8, and head ends at 9. From 512 a full ring ends with
// head at 511.
INSTANTIATE_TEST_SUITE_P(Cases, RingFill,
                         ::testing::Values(FillCase{"empty", 0, 0, 0}, FillCase{"one", 0, 1, 1},
                                           FillCase{"exactly_full", 0, 1023, 1023},
                                           FillCase{"the_1024th_is_refused", 0, 1024, 1023},
                                           FillCase{"many_refused", 0, 1500, 1023},
                                           FillCase{"wrapping_from_1020", 1020, 1023, 1023},
                                           FillCase{"wrapping_from_1023", 1023, 10, 10},
                                           FillCase{"full_from_the_middle", 512, 1024, 1023}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ring, FullRingIsLeftUnchanged) {
    RingBuffer r = fresh_ring(0);
    for (int i = 0; i < 1023; ++i) ASSERT_EQ(ring_put(&r, static_cast<uint8_t>(i)), 0);
    // Comparing whole structs catches more than a moved index: a refused put that still wrote 0xEE
    // into the spare slot, which is zero here, would fail too.
    RingBuffer before = r;
    EXPECT_EQ(ring_put(&r, 0xEE), RING_FULL);
    EXPECT_EQ(std::memcmp(&before, &r, sizeof r), 0);
}

// The expected count is head minus tail, plus 1024 when that is negative: tail 1020 and head 5
// give -1015 + 1024 = 9.
struct CountCase {
    uint16_t tail;
    uint16_t head;
    uint16_t used;
};
void PrintTo(const CountCase& c, std::ostream* os) { *os << "tail " << c.tail << ", head " << c.head; }

class RingCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(RingCount, UsedAndFree) {
    RingBuffer r = fresh_ring(0);
    // No bytes are put; the indexes are set by hand, so the counts have to follow from head and
    // tail alone.
    r.tail = GetParam().tail;
    r.head = GetParam().head;
    EXPECT_EQ(ring_used(&r), GetParam().used);
    EXPECT_EQ(ring_free(&r), 1023 - GetParam().used);
}

INSTANTIATE_TEST_SUITE_P(Cases, RingCount,
                         ::testing::Values(CountCase{0, 0, 0}, CountCase{1020, 1020, 0}, CountCase{0, 1023, 1023},
                                           CountCase{1020, 5, 9}, CountCase{1020, 0, 4}, CountCase{1, 0, 1023},
                                           CountCase{500, 499, 1023}, CountCase{3, 10, 7}),
                         [](const auto& i) {
                             return "Tail" + std::to_string(i.param.tail) + "_Head" + std::to_string(i.param.head);
                         });

TEST(Ring, WrappedTailHandsBytesOutInOrder) {
    RingBuffer r = fresh_ring(1020);
    const std::string bytes = "0123456789";
    for (char c : bytes) ASSERT_EQ(ring_put(&r, static_cast<uint8_t>(c)), 0);
    EXPECT_EQ(r.head, 6);   // 1020 + 10 wrapped
    EXPECT_EQ(ring_used(&r), 10);
    std::string out;
    // The result is kept in an int until it has been compared with RING_EMPTY; narrowing to char
    // first could make a data byte and the empty mark look alike.
    for (int b; (b = ring_get(&r)) != RING_EMPTY;) out.push_back(static_cast<char>(b));
    EXPECT_EQ(out, bytes);
    EXPECT_EQ(r.tail, 6);
}

// The copied count is the smaller of held and n, and 0 for a negative n. Both the peek test and
// the take test run on this table.
struct PeekCase {
    const char* name;
    uint16_t start;
    int held;
    int16_t n;
    uint16_t copied;
};
void PrintTo(const PeekCase& c, std::ostream* os) { *os << c.name; }

class RingPeek : public ::testing::TestWithParam<PeekCase> {};

TEST_P(RingPeek, CopiesWithoutTaking) {
    const PeekCase& c = GetParam();
    RingBuffer r = fresh_ring(c.start);
    for (int i = 0; i < c.held; ++i) ASSERT_EQ(ring_put(&r, static_cast<uint8_t>(i + 1)), 0);
    uint16_t head = r.head, tail = r.tail;
    // At 1100 bytes the buffer is longer than a full ring, so dest[c.copied] exists even when 1023
    // bytes are copied. The 0xAA fill makes a write past the end visible.
    std::vector<uint8_t> dest(1100, 0xAA);
    EXPECT_EQ(ring_peek(&r, dest.data(), c.n), c.copied);
    for (int i = 0; i < c.copied; ++i) ASSERT_EQ(dest[static_cast<size_t>(i)], static_cast<uint8_t>(i + 1));
    EXPECT_EQ(dest[c.copied], 0xAA) << "nothing written past the bytes copied";
    EXPECT_EQ(r.head, head);
    EXPECT_EQ(r.tail, tail);
}

// The same cases taken: the bytes come out alike and the tail moves past them.
TEST_P(RingPeek, TakesInOrder) {
    const PeekCase& c = GetParam();
    RingBuffer r = fresh_ring(c.start);
    for (int i = 0; i < c.held; ++i) ASSERT_EQ(ring_put(&r, static_cast<uint8_t>(i + 1)), 0);
    uint16_t head = r.head;
    std::vector<uint8_t> dest(1100, 0xAA);
    // ring_take gets an unsigned count, so -3 passed straight on would become 65533 and empty the
    // ring. Clamping to 0 keeps the expected result the same as for the peek.
    uint16_t n = c.n < 0 ? 0 : static_cast<uint16_t>(c.n);
    EXPECT_EQ(ring_take(&r, dest.data(), n), c.copied);
    for (int i = 0; i < c.copied; ++i) ASSERT_EQ(dest[static_cast<size_t>(i)], static_cast<uint8_t>(i + 1));
    EXPECT_EQ(dest[c.copied], 0xAA) << "nothing written past the bytes taken";
    EXPECT_EQ(r.head, head);
    EXPECT_EQ(ring_used(&r), c.held - c.copied);
    // The tail wraps like the head: 30 bytes taken from 1015 leave it at 1045 - 1024 = 21.
    EXPECT_EQ(r.tail, (c.start + c.copied) % 1024);
    if (c.held > c.copied) {
        EXPECT_EQ(ring_get(&r), c.copied + 1) << "the next byte is the one after the last taken";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RingPeek,
                         ::testing::Values(PeekCase{"empty", 0, 0, 10, 0}, PeekCase{"fewer_held", 0, 4, 10, 4},
                                           PeekCase{"more_held", 0, 20, 5, 5}, PeekCase{"zero", 0, 20, 0, 0},
                                           PeekCase{"negative", 0, 20, -3, 0},
                                           PeekCase{"wrapped", 1015, 30, 100, 30},
                                           PeekCase{"full", 7, 1023, 2000, 1023}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Ring, DiscardDropsEverything) {
    RingBuffer r = fresh_ring(1000);
    // Fifty puts from 1000 carry head past the end to 26, so the discard is tried on a wrapped
    // ring. The put and get further down show that the ring still works afterwards.
    for (int i = 0; i < 50; ++i) ring_put(&r, 1);
    ring_discard(&r);
    EXPECT_EQ(ring_used(&r), 0);
    EXPECT_EQ(r.tail, r.head);
    EXPECT_EQ(ring_get(&r), RING_EMPTY);
    EXPECT_EQ(ring_put(&r, 9), 0);
    EXPECT_EQ(ring_get(&r), 9);
}

// ---- clock

struct ClockCase {
    int hour, minute, second, hundredths;
    int32_t ms;
};
void PrintTo(const ClockCase& c, std::ostream* os) {
    *os << c.hour << ':' << c.minute << ':' << c.second << '.' << c.hundredths;
}

// The emulated machine and its clock are state shared by the whole process, so each test sets them
// up anew and the teardown leaves the host clock in use for whatever test runs next.
class ClockFixture : public ::testing::Test {
protected:
    void SetUp() override {
        cpu_init();
        dos_init();
    }
    void TearDown() override { dos_use_host_clock(); }
};

class Clock : public ClockFixture, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(Clock, MillisecondsSinceMidnight) {
    const ClockCase& c = GetParam();
    // For 1:02:03.04 the sum is 3600000 + 120000 + 3000 + 40 = 3723040. The largest time of day,
    // 86399990, fits easily in 32 bits.
    int32_t at = c.hour * 3600000 + c.minute * 60000 + c.second * 1000 + c.hundredths * 10;
    // A step of 0 keeps the clock still between reads, so the result can be compared exactly.
    dos_use_test_clock(DosDate{2026, 12, 22, 2}, at, 0);
    EXPECT_EQ(clock_ms(), c.ms);
}

INSTANTIATE_TEST_SUITE_P(Times, Clock,
                         ::testing::Values(ClockCase{23, 59, 59, 99, 86399990}, ClockCase{0, 0, 0, 0, 0},
                                           ClockCase{1, 2, 3, 4, 3723040}, ClockCase{12, 0, 0, 50, 43200500}),
                         CaseByPrint{"At"});

TEST_F(ClockFixture, ResolutionIsTheDosClocks) {
    dos_use_test_clock(DosDate{2026, 12, 22, 2}, 1237, 0);   // 1.237 s reads as 1.23 s
    EXPECT_EQ(clock_ms(), 1230);
}

// When now is smaller than start, the day has turned and 86400000 is added: from 86399000 to 500
// is 1500 ms. One midnight at most can be told this way, since the clock carries no day.
struct SinceCase {
    int32_t start;
    int32_t now;
    int32_t since;
};
void PrintTo(const SinceCase& c, std::ostream* os) { *os << "from " << c.start << " ms to " << c.now << " ms"; }

class ClockSince : public ClockFixture, public ::testing::WithParamInterface<SinceCase> {};

TEST_P(ClockSince, CountsOnAcrossMidnight) {
    dos_use_test_clock(DosDate{2026, 12, 22, 2}, GetParam().now, 0);
    EXPECT_EQ(clock_since(GetParam().start), GetParam().since);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClockSince,
                         ::testing::Values(SinceCase{1000, 1000, 0}, SinceCase{1000, 5000, 4000},
                                           SinceCase{86399990, 0, 10}, SinceCase{86399000, 500, 1500},
                                           SinceCase{0, 86399990, 86399990}),
                         CaseByPrint{});

}  // namespace
