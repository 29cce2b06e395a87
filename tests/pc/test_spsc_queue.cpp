// The host lines' byte queue: taking bytes by peek and drop must leave pop in
// step with what is really queued.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pc/host/spsc_queue.h"
#include "support/case_names.h"

namespace {

struct DropCase {
    size_t pushed;
    size_t dropped;   // after one peek of everything
    size_t pushed_after;
};
void PrintTo(const DropCase& c, std::ostream* os) {
    *os << c.pushed << " pushed, " << c.dropped << " dropped, " << c.pushed_after << " pushed after";
}

class QueueDrop : public ::testing::TestWithParam<DropCase> {};

TEST_P(QueueDrop, PopSeesOnlyWhatIsLeft) {
    const DropCase& c = GetParam();
    SpscQueue<uint8_t> q(64);
    for (size_t i = 0; i < c.pushed; ++i) ASSERT_TRUE(q.push(static_cast<uint8_t>(i)));
    uint8_t seen[64];
    ASSERT_EQ(q.peek(seen, 64), c.pushed);
    q.drop(c.dropped);
    for (size_t i = 0; i < c.pushed_after; ++i) ASSERT_TRUE(q.push(static_cast<uint8_t>(100 + i)));
    std::vector<uint8_t> popped;
    uint8_t b;
    while (popped.size() < 200 && q.pop(b)) popped.push_back(b);
    std::vector<uint8_t> want;
    for (size_t i = c.dropped; i < c.pushed; ++i) want.push_back(static_cast<uint8_t>(i));
    for (size_t i = 0; i < c.pushed_after; ++i) want.push_back(static_cast<uint8_t>(100 + i));
    EXPECT_EQ(popped, want);
    EXPECT_EQ(q.used(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueDrop,
                         ::testing::Values(DropCase{10, 10, 0}, DropCase{10, 4, 0}, DropCase{10, 10, 5},
                                           DropCase{64, 64, 64}, DropCase{1, 1, 0}),
                         CaseByPrint{});

// A byte queue gives a run of any length from any place in its cells, the
// runs a UART's FIFO takes (8 to 16 bytes) among them: the values in order,
// and nothing written past the run.
TEST(ByteQueue, PopManyGivesEveryLengthFromEveryPlace) {
    for (size_t start = 0; start < 32; ++start) {
        for (size_t n = 1; n <= 20; ++n) {
            SpscQueue<uint8_t> q(32);
            uint8_t skip[32];
            for (size_t i = 0; i < start; ++i) ASSERT_TRUE(q.push(0));
            ASSERT_EQ(q.pop_many(skip, start), start);
            for (size_t i = 0; i < 24; ++i) ASSERT_TRUE(q.push(static_cast<uint8_t>(i + 1)));
            uint8_t out[24];
            std::memset(out, 0xEE, sizeof out);
            ASSERT_EQ(q.pop_many(out, n), n) << "from cell " << start << ", " << n << " bytes";
            for (size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], i + 1) << "from cell " << start << ", " << n << " bytes";
            for (size_t i = n; i < sizeof out; ++i) EXPECT_EQ(out[i], 0xEE) << "from cell " << start << ", " << n << " bytes";
            EXPECT_EQ(q.used(), 24 - n);
        }
    }
}

// The FIFO's take gives exactly n bytes (8 to 16) from any place where the
// cells hold them in one piece and the producer has published them, says
// when nothing is there to take, and otherwise takes nothing, so that the
// caller's general take finds them all.
TEST(ByteQueue, FifoTakeIsAllOrNothing) {
    for (size_t start = 0; start < 32; ++start) {
        for (size_t n = 0; n <= 18; ++n) {
            for (size_t queued : {size_t{0}, n > 0 ? n - 1 : 0, n, size_t{24}}) {
                SpscQueue<uint8_t> q(32);
                uint8_t skip[32];
                for (size_t i = 0; i < start; ++i) ASSERT_TRUE(q.push(0));
                ASSERT_EQ(q.pop_many(skip, start), start);
                for (size_t i = 0; i < queued; ++i) ASSERT_TRUE(q.push(static_cast<uint8_t>(i + 1)));
                uint8_t out[24];
                std::memset(out, 0xEE, sizeof out);
                using Q = SpscQueue<uint8_t>;
                bool whole = n >= 8 && n <= 16 && queued >= n && start % 32 + n <= 32;
                Q::FifoTake expected = whole ? Q::FIFO_TAKEN : queued == 0 || n == 0 ? Q::FIFO_NOTHING : Q::FIFO_APART;
                std::string where = "from cell " + std::to_string(start) + ", " + std::to_string(n) + " of " +
                                    std::to_string(queued) + " queued";
                ASSERT_EQ(q.pop_fifo(out, n), expected) << where;
                size_t took = whole ? n : 0;
                for (size_t i = 0; i < took; ++i) EXPECT_EQ(out[i], i + 1) << where;
                for (size_t i = took; i < sizeof out; ++i) EXPECT_EQ(out[i], 0xEE) << where;
                EXPECT_EQ(q.used(), queued - took) << where;
                // What is left comes next, in order.
                uint8_t rest[32];
                ASSERT_EQ(q.pop_many(rest, sizeof rest), queued - took) << where;
                for (size_t i = 0; i < queued - took; ++i) EXPECT_EQ(rest[i], took + i + 1) << where;
            }
        }
    }
}

}  // namespace
