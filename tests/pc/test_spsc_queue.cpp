// The host lines' byte queue: taking bytes by peek and drop must leave pop in
// step with what is really queued.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

}  // namespace
