// The abstract port's timed operations, merge_line, purge_rx, error texts and
// PORT entries, on a port whose primitives a test scripts and counts.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "pc/dos/dos.h"
#include "pc/hw/cpu.h"
#include "serial/ring.h"
#include "serial/rs232.h"
#include "support/case_names.h"

namespace {

// Bytes "arrive" when idle is called: arrivals[k] is what the k-th idle call
// (counting from 1) makes available. The sink takes at most `room` bytes until
// an idle call drains `drain_per_idle` of them.
class ScriptPort : public RS232 {
public:
    std::deque<int16_t> input;                 // what read_byte/read_block hand out; a negative entry is returned as is
    std::vector<std::string> arrivals;         // bytes added by the n-th idle call
    std::string sink;                          // bytes accepted by write_byte/write_block
    size_t room = 1024;                        // bytes the sink takes before idle drains it
    size_t drain_per_idle = 0;
    int16_t write_failure = 0;                 // returned by write_byte/write_block when not 0
    int idle_fails_at = 0;                     // idle call number that returns idle_code
    int16_t idle_code = 0;

    int read_attempts = 0;
    int write_attempts = 0;
    int idle_calls = 0;

    // Stops at a negative entry and leaves it at the front of the queue, whereas read_byte takes
    // it out and returns it. A short read still hands over what it found, with the number in count
    // and RS232_TIMEOUT as the result.
    int16_t read_block(uint8_t* buffer, uint16_t n) override {
        ++read_attempts;
        uint16_t taken = 0;
        while (taken < n && !input.empty() && input.front() >= 0) {
            buffer[taken++] = static_cast<uint8_t>(input.front());
            input.pop_front();
        }
        // The NUL goes after the last byte taken, so the caller's buffer needs room for n + 1
        // bytes.
        buffer[taken] = 0;
        count = taken;
        return taken == n ? 0 : RS232_TIMEOUT;
    }
    // Takes as much as fits and reports the rest through RS232_TIMEOUT and count, so a caller can
    // go on from data + count. A scripted failure comes before any byte is taken.
    int16_t write_block(const uint8_t* data, uint16_t n) override {
        ++write_attempts;
        if (write_failure) {
            count = 0;
            return write_failure;
        }
        uint16_t queued = 0;
        while (queued < n && room > 0) {
            sink.push_back(static_cast<char>(data[queued++]));
            --room;
        }
        count = queued;
        return queued == n ? 0 : RS232_TIMEOUT;
    }
    // Hands a negative entry on as the result, which lets a test place a read failure between two
    // data bytes. It leaves count alone, so a count seen after a timed read was set by the timed
    // operation.
    int16_t read_byte() override {
        ++read_attempts;
        if (input.empty()) return RS232_TIMEOUT;
        int16_t v = input.front();
        input.pop_front();
        return v;
    }
    // A scripted failure wins over a full sink, and only a full sink gives RS232_TIMEOUT, the
    // result that means trying again may help.
    int16_t write_byte(uint8_t byte) override {
        ++write_attempts;
        if (write_failure) return write_failure;
        if (room == 0) return RS232_TIMEOUT;
        sink.push_back(static_cast<char>(byte));
        --room;
        return 0;
    }
    // The counter goes up first, so the first call delivers arrivals[0]. Bytes are added and room
    // is freed even on a call that then reports failure, and calls past the end of arrivals bring
    // nothing.
    int16_t idle() override {
        ++idle_calls;
        if (idle_calls <= static_cast<int>(arrivals.size()))
            for (char c : arrivals[static_cast<size_t>(idle_calls - 1)]) input.push_back(static_cast<uint8_t>(c));
        room += drain_per_idle;
        // From the chosen call onward every idle call fails, not just that one, so a wait that
        // overlooked the first failure meets it again. Zero switches this off.
        if (idle_fails_at && idle_calls >= idle_fails_at) return idle_code;
        return 0;
    }
    // Apart from rx_waiting, which follows the input queue, these answer with a fixed 0 whatever
    // the script holds.
    int16_t set_line(int32_t, int16_t, int16_t, int16_t) override { return 0; }
    int16_t tx_free() override { return 0; }
    int16_t rx_waiting() override { return static_cast<int16_t>(input.size()); }
    int16_t carrier() override { return 0; }
    int16_t ring() override { return 0; }
    int16_t cts() override { return 0; }
    int16_t dsr() override { return 0; }
    int16_t parity_error(int16_t) override { return 0; }
    int16_t break_received(int16_t) override { return 0; }
    int16_t framing_error(int16_t) override { return 0; }
    int16_t overrun_error(int16_t) override { return 0; }

    // The cast to uint8_t matters where char is signed: '\xC8' would otherwise enter the queue as
    // -56 and be read as a failure instead of the byte 200.
    void give(const std::string& bytes) {
        for (char c : bytes) input.push_back(static_cast<uint8_t>(c));
    }
};

class TimedTest : public ::testing::Test {
protected:
    void SetUp() override {
        cpu_init();
        dos_init();
        // Every clock read moves the clock on by 1 ms, so waits end at once.
        dos_use_test_clock(DosDate{2026, 12, 22, 2}, 12 * 3600000, 1);
    }
    void TearDown() override { dos_use_host_clock(); }
    // GoogleTest builds a new fixture object for each test, so the queues and call counters start
    // fresh every time.
    ScriptPort port;
};

// ---- read_byte_timed

struct ReadByteCase {
    const char* name;
    std::string waiting;                 // bytes already waiting
    std::vector<std::string> arrivals;   // bytes that come with each idle call
    int32_t timeout;
    int16_t expect;
    int attempts;                        // -1: more than one, not counted exactly
    // Checked only together with an exact attempt count; it is ignored when attempts is -1.
    int idles;
    uint16_t count;
};
void PrintTo(const ReadByteCase& c, std::ostream* os) { *os << c.name; }

class ReadByteTimed : public TimedTest, public ::testing::WithParamInterface<ReadByteCase> {};

// Shows the order inside the wait: attempt first, then idle, then attempt again. That is why a
// byte brought by the fifth idle call takes six attempts.
TEST_P(ReadByteTimed, AttemptsIdleAndResult) {
    const ReadByteCase& c = GetParam();
    port.give(c.waiting);
    port.arrivals = c.arrivals;
    int16_t r = port.read_byte_timed(c.timeout);
    EXPECT_EQ(r, c.expect);
    EXPECT_EQ(port.count, c.count);
    // When the limit ends the wait, the number of attempts depends on how often the clock is read,
    // since each read moves it on. That case asks only for more than one attempt.
    if (c.attempts >= 0) {
        EXPECT_EQ(port.read_attempts, c.attempts);
        EXPECT_EQ(port.idle_calls, c.idles);
    } else {
        EXPECT_GT(port.read_attempts, 1);
    }
    // A timeout must not be reported early; elapsed has to have reached the limit.
    if (c.expect == RS232_TIMEOUT && c.timeout > 0) {
        EXPECT_GE(port.elapsed, c.timeout);
    }
}

// A timeout of 0 means a single attempt and -1 a wait without limit. The bytes 0xC8 and NUL check
// that a result of 0 or more is data: 0xC8 must come back as 200, and a NUL returns 0 with count
// 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadByteTimed,
    ::testing::Values(ReadByteCase{"zero_with_byte", "A", {}, 0, 'A', 1, 0, 1},
                      ReadByteCase{"zero_without_byte", "", {}, 0, RS232_TIMEOUT, 1, 0, 0},
                      ReadByteCase{"forever_until_fifth_idle", "", {"", "", "", "", "\xC8"}, -1, 0xC8, 6, 5, 1},
                      ReadByteCase{"limit_reached", "", {}, 40, RS232_TIMEOUT, -1, 0, 0},
                      ReadByteCase{"byte_before_limit", "", {"", "Z"}, 1000, 'Z', 3, 2, 1},
                      ReadByteCase{"nul_byte_is_data", std::string(1, '\0'), {}, 0, 0, 1, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Other negative results are treated like a timeout here: two scripted -7 entries cost one idle
// call each and the third attempt gets the byte. read_until behaves differently and returns such a
// failure.
TEST_F(TimedTest, ReadByteTimedTakesEveryNegativeAsNoByteYet) {
    port.input = {-7, -7, 'Q'};
    EXPECT_EQ(port.read_byte_timed(-1), 'Q');
    EXPECT_EQ(port.read_attempts, 3);
    EXPECT_EQ(port.idle_calls, 2);
}

// ---- idle failure and a dead port, for every timed operation

enum Op { READ_BYTE, WRITE_BYTE, WRITE_BLOCK, READ_BLOCK, READ_UNTIL };
// Indexed by the value of Op, so the names must stay in the order of the enumerators.
const char* const OP_NAMES[] = {"read_byte", "write_byte", "write_block", "read_block", "read_until"};
void PrintTo(Op op, std::ostream* os) { *os << OP_NAMES[op]; }

// Gives the five operations one call shape so that the shared rules can be tested over all of
// them. The static buffer has space for the NUL after 8 or 16 bytes, and the block write passes
// length 0, which means up to the NUL.
int16_t run(ScriptPort& p, Op op, int32_t timeout) {
    static uint8_t buffer[64];
    switch (op) {
    case READ_BYTE: return p.read_byte_timed(timeout);
    case WRITE_BYTE: return p.write_byte_timed('x', timeout);
    case WRITE_BLOCK: return p.write_block_timed(reinterpret_cast<const uint8_t*>("hello"), 0, timeout, "!");
    case READ_BLOCK: return p.read_block_timed(buffer, 8, timeout);
    case READ_UNTIL: return p.read_until(reinterpret_cast<char*>(buffer), 16, timeout, "\r\n");
    }
    return 0;
}

class EveryTimedOp : public TimedTest, public ::testing::WithParamInterface<Op> {};

// With no room and no input, both reads and writes have to wait, and -1 sets no time limit. Only
// the third idle call can end the wait, and its code must come back in place of RS232_TIMEOUT.
TEST_P(EveryTimedOp, IdleFailureEndsTheWaitAndWins) {
    port.room = 0;   // nothing can be written
    port.idle_fails_at = 3;
    port.idle_code = -42;
    EXPECT_EQ(run(port, GetParam(), -1), -42);
    EXPECT_EQ(port.idle_calls, 3);
}

// Input is waiting and the sink has room, so the operations could do their work if they tried. The
// bad status must stop them before any primitive or idle call, yet count and elapsed must still be
// cleared of the old 77.
TEST_P(EveryTimedOp, DeadPortReturnsItsStatusUntouched) {
    port.status = RS232_PORT_NOT_FOUND;
    port.give("abc\r\n");
    port.count = 77;
    port.elapsed = 77;
    EXPECT_EQ(run(port, GetParam(), 1000), RS232_PORT_NOT_FOUND);
    EXPECT_EQ(port.count, 0);
    EXPECT_EQ(port.elapsed, 0);
    EXPECT_EQ(port.read_attempts + port.write_attempts + port.idle_calls, 0);
}

// The single attempt comes before the time check, so a timeout of 0 works as a poll. For the block
// write, a first string that is stuck also means the second is not tried.
TEST_P(EveryTimedOp, TimeoutZeroMakesOneAttemptAndNoIdle) {
    port.room = 0;
    int16_t r = run(port, GetParam(), 0);
    EXPECT_EQ(r, RS232_TIMEOUT);
    EXPECT_EQ(port.read_attempts + port.write_attempts, 1);
    EXPECT_EQ(port.idle_calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Ops, EveryTimedOp, ::testing::Values(READ_BYTE, WRITE_BYTE, WRITE_BLOCK, READ_BLOCK, READ_UNTIL),
                         [](const auto& i) { return std::string(OP_NAMES[i.param]); });

// ---- write_byte_timed

struct WriteByteCase {
    const char* name;
    size_t room;
    size_t drain;
    int16_t failure;
    int32_t timeout;
    int16_t expect;
    uint16_t count;
    const char* sink;
};
void PrintTo(const WriteByteCase& c, std::ostream* os) { *os << c.name; }

class WriteByteTimed : public TimedTest, public ::testing::WithParamInterface<WriteByteCase> {};

// Count is 1 only when the byte was accepted, and the sink shows that it went in once, with no
// repeat after a wait.
TEST_P(WriteByteTimed, Result) {
    const WriteByteCase& c = GetParam();
    port.room = c.room;
    port.drain_per_idle = c.drain;
    port.write_failure = c.failure;
    EXPECT_EQ(port.write_byte_timed('W', c.timeout), c.expect);
    EXPECT_EQ(port.count, c.count);
    EXPECT_EQ(port.sink, c.sink);
    // A failure of the primitive is final even with an endless timeout: one attempt and no retry.
    // Only RS232_TIMEOUT keeps the wait going.
    if (c.failure) {
        EXPECT_EQ(port.write_attempts, 1);
    }
}

// In room_after_drain the first attempt is refused, the idle call frees one place and the second
// attempt succeeds. With never_room nothing drains, so the 30 ms limit has to end the wait.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteByteTimed,
    ::testing::Values(WriteByteCase{"room_at_once", 1, 0, 0, 0, 0, 1, "W"},
                      WriteByteCase{"room_after_drain", 0, 1, 0, -1, 0, 1, "W"},
                      WriteByteCase{"never_room", 0, 0, 0, 30, RS232_TIMEOUT, 0, ""},
                      WriteByteCase{"primitive_failure_returned", 5, 0, -77, -1, -77, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- write_block_timed

struct WriteBlockCase {
    const char* name;
    const char* data;
    uint16_t length;   // 0: up to the NUL
    // Sent after the data; nullptr and an empty string both add nothing.
    const char* second;
    size_t room;
    size_t drain;
    int32_t timeout;
    int16_t expect;
    // The total over both strings, also when the time runs out partway.
    uint16_t count;
    std::string sink;
};
void PrintTo(const WriteBlockCase& c, std::ostream* os) { *os << c.name; }

class WriteBlockTimed : public TimedTest, public ::testing::WithParamInterface<WriteBlockCase> {};

// The port's own write_block sets count to the size of its latest piece, so a total over several
// pieces and both strings has to be added up by the timed operation.
TEST_P(WriteBlockTimed, Result) {
    const WriteBlockCase& c = GetParam();
    port.room = c.room;
    port.drain_per_idle = c.drain;
    EXPECT_EQ(port.write_block_timed(reinterpret_cast<const uint8_t*>(c.data), c.length, c.timeout, c.second), c.expect);
    EXPECT_EQ(port.count, c.count);
    EXPECT_EQ(port.sink, c.sink);
}

// The limits fall at different points. Room for 6 takes HELLO and only the X of the second string,
// giving count 6. The slow queue starts with 2 places and gains 2 per idle call, so its 12 bytes
// need at least five idle calls. The sink holding a NUL is built with an explicit length, since a
// plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteBlockTimed,
    ::testing::Values(
        WriteBlockCase{"second_string_follows", "AB", 0, "CD", 100, 0, 1000, 0, 4, "ABCD"},
        WriteBlockCase{"second_string_with_timeout_zero", "AB", 0, "CD", 100, 0, 0, 0, 4, "ABCD"},
        WriteBlockCase{"explicit_length_cuts", "ABCDEF", 3, nullptr, 100, 0, 0, 0, 3, "ABC"},
        WriteBlockCase{"explicit_length_passes_nul", "A\0B", 3, nullptr, 100, 0, 0, 0, 3, std::string("A\0B", 3)},
        WriteBlockCase{"full_queue_never_drains", "HELLO", 0, nullptr, 3, 0, 50, RS232_TIMEOUT, 3, "HEL"},
        WriteBlockCase{"full_queue_before_second", "HELLO", 0, "XY", 6, 0, 50, RS232_TIMEOUT, 6, "HELLOX"},
        WriteBlockCase{"queue_drains_slowly", "0123456789", 0, "ab", 2, 2, -1, 0, 12, "0123456789ab"},
        WriteBlockCase{"empty_second_string", "AB", 0, "", 100, 0, 0, 0, 2, "AB"}),
    [](const auto& info) { return std::string(info.param.name); });

// With no time limit, retrying -55 would never end, so it has to come back after one attempt and
// before any idle call.
TEST_F(TimedTest, WriteBlockTimedReturnsThePrimitivesFailure) {
    port.write_failure = -55;
    EXPECT_EQ(port.write_block_timed(reinterpret_cast<const uint8_t*>("abc"), 0, -1, nullptr), -55);
    EXPECT_EQ(port.write_attempts, 1);
    EXPECT_EQ(port.idle_calls, 0);
}

// ---- read_block_timed

struct ReadBlockCase {
    const char* name;
    std::string waiting;
    std::vector<std::string> arrivals;
    uint16_t n;
    int32_t timeout;
    int16_t expect;
    // The bytes expected in the buffer; its size is also the expected count, including when the
    // read times out.
    std::string got;
};
void PrintTo(const ReadBlockCase& c, std::ostream* os) { *os << c.name; }

class ReadBlockTimed : public TimedTest, public ::testing::WithParamInterface<ReadBlockCase> {};

TEST_P(ReadBlockTimed, Result) {
    const ReadBlockCase& c = GetParam();
    port.give(c.waiting);
    port.arrivals = c.arrivals;
    uint8_t buffer[64];
    // The 0x5A fill proves that the closing NUL was written: a buffer that happened to hold zeros
    // would pass without it.
    std::memset(buffer, 0x5A, sizeof buffer);
    EXPECT_EQ(port.read_block_timed(buffer, c.n, c.timeout), c.expect);
    EXPECT_EQ(port.count, c.got.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), port.count), c.got);
    EXPECT_EQ(buffer[port.count], 0) << "a NUL follows the bytes read";
}

// The case in_pieces collects 2, 1, 0, 2 and then 1 byte of "fgh" to reach 6, so each attempt must
// continue behind the bytes already stored and ask only for what is missing. After a timeout the
// part that came stays in the buffer. Asking for zero bytes succeeds and still writes the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadBlockTimed,
    ::testing::Values(ReadBlockCase{"all_waiting", "abcdef", {}, 4, 0, 0, "abcd"},
                      ReadBlockCase{"in_pieces", "ab", {"c", "", "de", "fgh"}, 6, -1, 0, "abcdef"},
                      ReadBlockCase{"not_in_time", "ab", {"c"}, 6, 30, RS232_TIMEOUT, "abc"},
                      ReadBlockCase{"nothing_at_all", "", {}, 3, 0, RS232_TIMEOUT, ""},
                      ReadBlockCase{"zero_bytes_asked", "abc", {}, 0, 0, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- read_until

struct ReadUntilCase {
    const char* name;
    std::string waiting;
    std::vector<std::string> arrivals;
    // The most bytes read, the terminator included: "ABOK" with limit 4 and terminator "OK" just
    // fits.
    uint16_t limit;
    const char* terminator;
    int32_t timeout;
    int16_t expect;
    // The text without its terminator, which is cut off once it has been matched.
    std::string kept;
    std::string left;   // bytes still waiting afterwards
};
void PrintTo(const ReadUntilCase& c, std::ostream* os) { *os << c.name; }

class ReadUntil : public TimedTest, public ::testing::WithParamInterface<ReadUntilCase> {};

// Checks both sides of the cut: what the buffer keeps, and what must still be waiting in the port
// because the read may not go past the terminator.
TEST_P(ReadUntil, Result) {
    const ReadUntilCase& c = GetParam();
    port.give(c.waiting);
    port.arrivals = c.arrivals;
    char buffer[64];
    std::memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(port.read_until(buffer, c.limit, c.timeout, c.terminator), c.expect);
    EXPECT_EQ(port.count, c.kept.size());
    EXPECT_EQ(std::string(buffer, port.count), c.kept);
    EXPECT_EQ(buffer[port.count], 0);
    std::string left;
    for (int16_t v : port.input) left.push_back(static_cast<char>(v));
    EXPECT_EQ(left, c.left);
}

// A result of 0 does not prove that a terminator came, since reaching the limit also gives 0. In
// "xx\r\r\n" the first \r is not followed by \n, so it is data and the kept text is "xx\r". An
// empty terminator matches after one byte, and a limit of 0 returns without reading. On a timeout
// the half terminator "\r" stays in the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadUntil,
    ::testing::Values(ReadUntilCase{"crlf", "OK\r\nNEXT", {}, 32, "\r\n", 100, 0, "OK", "NEXT"},
                      ReadUntilCase{"empty_terminator_one_byte", "XYZ", {}, 32, "", 100, 0, "X", "YZ"},
                      ReadUntilCase{"limit_without_terminator", "ABCDEF", {}, 3, "\r\n", 100, 0, "ABC", "DEF"},
                      ReadUntilCase{"not_in_time", "AB\r", {}, 32, "\r\n", 30, RS232_TIMEOUT, "AB\r", ""},
                      ReadUntilCase{"terminator_after_false_start", "xx\r\r\n", {}, 32, "\r\n", 100, 0, "xx\r", ""},
                      ReadUntilCase{"terminator_arrives_later", "RI", {"", "NG", "\r", "\n"}, 32, "\r\n", -1, 0,
                                    "RING", ""},
                      ReadUntilCase{"terminator_is_everything", "OK", {}, 32, "OK", 100, 0, "", ""},
                      ReadUntilCase{"terminator_on_the_last_byte_of_limit", "ABOK", {}, 4, "OK", 100, 0, "AB", ""},
                      ReadUntilCase{"no_room", "ABC", {}, 0, "\r", 100, 0, "", "ABC"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimedTest, ReadUntilStreamingBytesSkipTheTimeoutCheck) {
    // 20 bytes waiting, timeout 0: they are all read, since a byte that came
    // goes straight to the next attempt.
    port.give("abcdefghijklmnopqrst\n");
    char buffer[64];
    EXPECT_EQ(port.read_until(buffer, 60, 0, "\n"), 0);
    EXPECT_STREQ(buffer, "abcdefghijklmnopqrst");
    // The queue never ran dry before the newline. The rule of one attempt at timeout 0 therefore
    // applies only once an attempt finds no byte.
    EXPECT_EQ(port.idle_calls, 0);
}

// Tells a real failure from a mere lack of bytes: -33 ends the read at once, although the timeout
// is endless. The byte read before it is kept, counted and closed with a NUL.
TEST_F(TimedTest, ReadUntilReturnsAReadFailure) {
    port.input = {'a', -33, 'b'};
    char buffer[8];
    EXPECT_EQ(port.read_until(buffer, 7, -1, "\n"), -33);
    EXPECT_EQ(port.count, 1);
    EXPECT_STREQ(buffer, "a");
}

// ---- waits across midnight

TEST_F(TimedTest, WaitBegunBeforeMidnightEndsAfterItsTimeout) {
    // The clock starts 30 ms before midnight and gains 10 ms per read, so it falls back to 0 long
    // before the 100 ms are over. Subtracting plain times of day would then give a large negative
    // elapsed time that never reaches the limit.
    dos_use_test_clock(DosDate{2026, 12, 22, 2}, 86400000 - 30, 10);
    port.idle_fails_at = 1000;   // a wait that never ends fails here instead of hanging
    port.idle_code = -1;
    EXPECT_EQ(port.read_byte_timed(100), RS232_TIMEOUT);
    EXPECT_GE(port.elapsed, 100);
    // The upper bound catches a midnight correction that is applied wrongly and ends the wait with
    // far too large a value.
    EXPECT_LT(port.elapsed, 200);
    EXPECT_LT(clock_ms(), 1000) << "the clock has passed midnight";
}

// ---- purge_rx of the abstract port

struct PurgeCase {
    size_t waiting;
    // For 70 bytes the reads give 32, 32, 6 and none, which is 4. A short read does not end the
    // purge, so 31 bytes take two reads, just as 32 do.
    int reads;   // read_block calls: one per 32 bytes and one that finds none
};
void PrintTo(const PurgeCase& c, std::ostream* os) { *os << c.waiting << " bytes waiting"; }

class AbstractPurge : public TimedTest, public ::testing::WithParamInterface<PurgeCase> {};

TEST_P(AbstractPurge, ReadsAndDropsUntilNothingComes) {
    port.give(std::string(GetParam().waiting, 'p'));
    // The last read finds nothing and gives RS232_TIMEOUT, but for a purge that is the normal end,
    // so the result is 0.
    EXPECT_EQ(port.purge_rx(), 0);
    EXPECT_TRUE(port.input.empty());
    EXPECT_EQ(port.read_attempts, GetParam().reads);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AbstractPurge,
                         ::testing::Values(PurgeCase{0, 1}, PurgeCase{31, 2}, PurgeCase{32, 2}, PurgeCase{70, 4}),
                         [](const auto& i) { return std::to_string(i.param.waiting) + "Waiting"; });

TEST_F(TimedTest, AbstractPurgeOnADeadPortReturnsItsStatus) {
    port.status = RS232_PORT_NOT_FOUND;
    port.give("abc");
    EXPECT_EQ(port.purge_rx(), RS232_PORT_NOT_FOUND);
    // The waiting bytes stay untouched, which shows that the status is looked at before the first
    // read.
    EXPECT_EQ(port.input.size(), 3u);
}

// ---- slots the abstract port does not support

TEST_F(TimedTest, UnsupportedSlotsReturnMinus99) {
    uint8_t b[4];
    int16_t results[] = {port.send_break(10), port.rx_overflow(1), port.xon_xoff(1),  port.rts_cts(1),
                         port.dtr_dsr(1),     port.set_dtr(1),     port.set_rts(1),   port.peek_block(b, 2),
                         port.rx_free(),      port.tx_count(),     port.purge_tx()};
    for (int16_t r : results) EXPECT_EQ(r, RS232_NOT_SUPPORTED);
    // The qualified call goes past ScriptPort's override to the base version, which reports
    // success although it does nothing. A wait on a port without its own idle would otherwise end
    // at its first idle call.
    EXPECT_EQ(port.RS232::idle(), 0);
}

// ---- merge_line

struct MergeCase {
    const char* name;
    int32_t rate;
    int16_t parity, word, stop, dtr, rts, xon, rtscts, dtrdsr;
    // Members stand in the order rate, parity, word length, stop bits, dtr, rts, xon_xoff,
    // rts_cts, dtr_dsr, the same order as the arguments of merge_line.
    LineSettings expect;
};
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class MergeLine : public ::testing::TestWithParam<MergeCase> {};

// Only -1 means keep. Zero is a value like any other, so rate 0 replaces 2400.
TEST_P(MergeLine, StoresAllButMinusOne) {
    const MergeCase& c = GetParam();
    // The starting values differ from those in all_set, so a field that was not stored shows up.
    LineSettings s{2400, 'O', 7, 2, 0, 0, 0, 0, 0};
    RS232::merge_line(s, c.rate, c.parity, c.word, c.stop, c.dtr, c.rts, c.xon, c.rtscts, c.dtrdsr);
    EXPECT_EQ(s.rate, c.expect.rate);
    EXPECT_EQ(s.parity, c.expect.parity);
    EXPECT_EQ(s.word_length, c.expect.word_length);
    EXPECT_EQ(s.stop_bits, c.expect.stop_bits);
    EXPECT_EQ(s.dtr, c.expect.dtr);
    EXPECT_EQ(s.rts, c.expect.rts);
    EXPECT_EQ(s.xon_xoff, c.expect.xon_xoff);
    EXPECT_EQ(s.rts_cts, c.expect.rts_cts);
    EXPECT_EQ(s.dtr_dsr, c.expect.dtr_dsr);
}

// The merge turns parity into upper case but checks no ranges: 'x', word length 9 and 3 stop bits
// are stored as 'X', 9 and 3. In handshakes_only the 1, 0, 1 pattern would reveal neighbouring
// handshake fields being swapped.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeLine,
    ::testing::Values(MergeCase{"all_kept", -1, -1, -1, -1, -1, -1, -1, -1, -1, {2400, 'O', 7, 2, 0, 0, 0, 0, 0}},
                      MergeCase{"all_set", 19200, 'e', 8, 1, 1, 1, 1, 1, 1, {19200, 'E', 8, 1, 1, 1, 1, 1, 1}},
                      MergeCase{"parity_upper_case", -1, 's', -1, -1, -1, -1, -1, -1, -1, {2400, 'S', 7, 2, 0, 0, 0, 0, 0}},
                      MergeCase{"odd_values_stored", 0, 'x', 9, 3, -1, -1, -1, -1, -1, {0, 'X', 9, 3, 0, 0, 0, 0, 0}},
                      MergeCase{"handshakes_only", -1, -1, -1, -1, -1, -1, 1, 0, 1, {2400, 'O', 7, 2, 0, 0, 1, 0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- error texts of the abstract port

struct TextCase {
    int16_t code;
    const char* text;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.code << ": " << c.text; }

class AbstractErrorText : public ::testing::TestWithParam<TextCase> {};

TEST_P(AbstractErrorText, Text) {
    ScriptPort p;
    // The qualified name picks the base class's own text even if the port class were to override
    // error_text.
    EXPECT_STREQ(p.RS232::error_text(GetParam().code), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, AbstractErrorText,
    ::testing::Values(TextCase{0, "Success"}, TextCase{-100, "General Warning"}, TextCase{-99, "Function not supported"},
                      TextCase{-98, "Timeout"}, TextCase{-97, "Illegal baud rate"},
                      TextCase{-96, "Illegal parity setting"}, TextCase{-95, "Illegal word length"},
                      TextCase{-94, "Illegal stop bits"}, TextCase{-93, "Illegal line number"},
                      TextCase{-92, "No modem response"}, TextCase{-91, "No terminator"},
                      TextCase{-90, "DTR control not supported"}, TextCase{-89, "RTS control not supported"},
                      TextCase{-88, "RTS/CTS handshaking not supported"},
                      TextCase{-87, "DTR/DSR handshaking not supported"},
                      TextCase{-86, "XON/XOFF handshaking not supported"}, TextCase{-200, "General Error"},
                      TextCase{-199, "IRQ line in use"}, TextCase{-198, "Port not found"}, TextCase{-197, "Port in use"},
                      TextCase{-196, "Illegal IRQ"}, TextCase{-195, "Memory allocation error"}, TextCase{5, "???"},
                      TextCase{-150, "???"}, TextCase{-85, "???"}, TextCase{-194, "???"}, TextCase{-101, "???"},
                      TextCase{-201, "???"}),
    [](const auto& i) { return "Code" + case_number(i.param.code); });

// ---- PORT entries

int32_t returns_seven() { return 7; }

// Command 4 installs the function passed as hook A, and 3 and 5 put hook B back. The other
// commands from 1 to 6 return 0 with no change visible here, and those outside that range return
// -1.
struct ControlCase {
    int16_t command;
    int32_t result;
    bool hook_a_is_passed;   // hook A afterwards is the function passed
    bool hook_b_reset;       // hook B afterwards returns 0
};
void PrintTo(const ControlCase& c, std::ostream* os) { *os << "command " << c.command; }

class PortControl : public ::testing::TestWithParam<ControlCase> {};

TEST_P(PortControl, Command) {
    const ControlCase& c = GetParam();
    ScriptPort p;
    // The entries are reached through the PORT base, and control is given the port again as its
    // first argument.
    PORT* port = &p;
    // Hook B starts out returning 7, since a reset could not be seen if it already returned 0.
    port->hook_b = returns_seven;
    EXPECT_EQ(port->control(port, c.command, 0, returns_seven), c.result);
    // Both hooks are called without a null check, so a hook has to hold a callable function at all
    // times; the default ones return 0.
    EXPECT_EQ(port->hook_a(), c.hook_a_is_passed ? 7 : 0);
    EXPECT_EQ(port->hook_b(), c.hook_b_reset ? 0 : 7);
}

INSTANTIATE_TEST_SUITE_P(Commands, PortControl,
                         ::testing::Values(ControlCase{0, -1, false, false}, ControlCase{1, 0, false, false},
                                           ControlCase{2, 0, false, false}, ControlCase{3, 0, false, true},
                                           ControlCase{4, 0, true, false}, ControlCase{5, 0, false, true},
                                           ControlCase{6, 0, false, false}, ControlCase{7, -1, false, false},
                                           ControlCase{-1, -1, false, false}),
                         [](const auto& i) { return "Command" + case_number(i.param.command); });

// The table above cannot show what command 6 does, because hook A still has its default there.
// Here command 4 replaces it first. The nullptr passed with command 6 must not be stored, as the
// next call through hook A would then crash.
TEST(PortControl, CommandSixPutsHookABack) {
    ScriptPort p;
    PORT* port = &p;
    port->control(port, 4, 0, returns_seven);
    ASSERT_EQ(port->hook_a(), 7);
    port->control(port, 6, 0, nullptr);
    EXPECT_EQ(port->hook_a(), 0);
}

}  // namespace
