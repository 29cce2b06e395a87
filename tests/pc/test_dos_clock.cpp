// Date and time of day of the DOS services: the test clock, the host clock and
// the idle wait of a program that polls the clock.
#include <gtest/gtest.h>

#include <ctime>

#include "pc/dos/dos.h"
#include "pc/hw/cpu.h"
#include "pc/machine.h"
#include "pc/machine_events.h"
#include "support/case_names.h"

namespace {

int32_t ms_of(const DosTime& t) {
    return t.hour * 3600000 + t.minute * 60000 + t.second * 1000 + t.hundredths * 10;
}

class DosClock : public ::testing::Test {
protected:
    // The clock as the machine wires it: its idle wait on the machine's events.
    void SetUp() override { machine_reset_for_test(); }
    void TearDown() override { dos_init(); }
};

struct TimeCase {
    int32_t ms;
    uint8_t hour, minute, second, hundredths;
};

const TimeCase time_cases[] = {
    {0, 0, 0, 0, 0},
    {86399990, 23, 59, 59, 99},
    {86399999, 23, 59, 59, 99},
    {3723040, 1, 2, 3, 4},
    {3723049, 1, 2, 3, 4},
    {43200000, 12, 0, 0, 0},
    {59999, 0, 0, 59, 99},
    {60000, 0, 1, 0, 0},
};

class TestClockTime : public DosClock, public ::testing::WithParamInterface<TimeCase> {};
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.ms << " ms"; }

TEST_P(TestClockTime, FieldsOfTheTimeOfDay) {
    const TimeCase& c = GetParam();
    dos_use_test_clock(DosDate{2001, 3, 1, 0}, c.ms, 0);
    DosTime t;
    dos_gettime(&t);
    EXPECT_EQ(t.hour, c.hour);
    EXPECT_EQ(t.minute, c.minute);
    EXPECT_EQ(t.second, c.second);
    EXPECT_EQ(t.hundredths, c.hundredths);
    EXPECT_EQ(ms_of(t), c.ms / 10 * 10);
    // Without a step the clock stands still.
    DosTime again;
    dos_gettime(&again);
    EXPECT_EQ(ms_of(again), ms_of(t));
}

INSTANTIATE_TEST_SUITE_P(Cases, TestClockTime, ::testing::ValuesIn(time_cases), CaseByPrint{"At"});

struct DateCase {
    DosDate start;
    int32_t start_ms;
    int32_t advance_ms;
    DosDate date;            // after the advance
    int32_t ms;              // time of day after it, to the hundredth
};

const DateCase date_cases[] = {
    {{2024, 2, 28, 0}, 86399990, 10, {2024, 2, 29, 4}, 0},
    {{2023, 2, 28, 0}, 86399990, 10, {2023, 3, 1, 3}, 0},
    {{2100, 2, 28, 0}, 86399990, 20, {2100, 3, 1, 1}, 10},
    {{2000, 2, 28, 0}, 0, 86400000, {2000, 2, 29, 2}, 0},
    {{2023, 12, 31, 0}, 86000000, 500000, {2024, 1, 1, 1}, 100000},
    {{2024, 3, 1, 0}, 0, -10, {2024, 2, 29, 4}, 86399990},
    {{2001, 3, 1, 0}, 49530000, 0, {2001, 3, 1, 4}, 49530000},
    {{1980, 1, 1, 0}, 0, 3 * 86400000, {1980, 1, 4, 5}, 0},
    {{2026, 12, 22, 0}, 1000, 0, {2026, 12, 22, 2}, 1000},
};

class TestClockDate : public DosClock, public ::testing::WithParamInterface<DateCase> {};
void PrintTo(const DateCase& c, std::ostream* os) {
    *os << c.start.year << '-' << int(c.start.month) << '-' << int(c.start.day) << " + " << c.start_ms << " + "
        << c.advance_ms << " ms";
}

TEST_P(TestClockDate, DaysCarryIntoTheDate) {
    const DateCase& c = GetParam();
    dos_use_test_clock(c.start, c.start_ms, 0);
    dos_advance_test_clock(c.advance_ms);
    DosDate d;
    dos_getdate(&d);
    EXPECT_EQ(d.year, c.date.year);
    EXPECT_EQ(d.month, c.date.month);
    EXPECT_EQ(d.day, c.date.day);
    EXPECT_EQ(d.day_of_week, c.date.day_of_week);
    DosTime t;
    dos_gettime(&t);
    EXPECT_EQ(ms_of(t), c.ms);
}

INSTANTIATE_TEST_SUITE_P(Cases, TestClockDate, ::testing::ValuesIn(date_cases), CaseByPrint{"From"});

TEST_F(DosClock, StepAdvancesEveryTimeRead) {
    dos_use_test_clock(DosDate{2024, 2, 29, 0}, 86399000, 250);
    EXPECT_TRUE(dos_test_clock());
    const int32_t expected[] = {86399000, 86399250, 86399500, 86399750, 0, 250};
    for (int32_t e : expected) {
        DosTime t;
        dos_gettime(&t);
        EXPECT_EQ(ms_of(t), e);
    }
    DosDate d;
    dos_getdate(&d);
    EXPECT_EQ(d.month, 3);
    EXPECT_EQ(d.day, 1);
    // Reading the date does not move the clock.
    DosTime t;
    dos_gettime(&t);
    EXPECT_EQ(ms_of(t), 500);
}

TEST_F(DosClock, AWaitOnTheSteppedClockEnds) {
    // A loop that waits one second on the clock, as a serial time-out does.
    dos_use_test_clock(DosDate{2001, 3, 1, 0}, 1000, 10);
    DosTime t;
    dos_gettime(&t);
    int32_t start = ms_of(t);
    int reads = 0;
    do {
        dos_gettime(&t);
        ++reads;
    } while (ms_of(t) - start < 1000 && reads < 1000000);
    EXPECT_EQ(reads, 100);
}

// Seconds of the host clock that bracket a read of the DOS clock, which may
// take the coarse clock (a few ms behind) or the exact one: the coarse clock
// read before it is never later, the exact one read after it never earlier.
time_t host_seconds_before() {
    timespec t;
    clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return t.tv_sec;
}
time_t host_seconds_after() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec;
}

TEST_F(DosClock, HostClockIsTheLocalTime) {
    dos_use_host_clock();
    EXPECT_FALSE(dos_test_clock());
    for (int attempt = 0; attempt < 3; ++attempt) {
        time_t before = host_seconds_before();
        DosDate d;
        DosTime t;
        dos_getdate(&d);
        dos_gettime(&t);
        time_t after = host_seconds_after();
        tm lb{}, la{};
        localtime_r(&before, &lb);
        localtime_r(&after, &la);
        if (lb.tm_mday != la.tm_mday) continue;   // midnight passed meanwhile
        EXPECT_EQ(d.year, lb.tm_year + 1900);
        EXPECT_EQ(d.month, lb.tm_mon + 1);
        EXPECT_EQ(d.day, lb.tm_mday);
        EXPECT_EQ(d.day_of_week, lb.tm_wday);
        int32_t s = t.hour * 3600 + t.minute * 60 + t.second;
        EXPECT_GE(s, lb.tm_hour * 3600 + lb.tm_min * 60 + lb.tm_sec);
        EXPECT_LE(s, la.tm_hour * 3600 + la.tm_min * 60 + la.tm_sec);
        EXPECT_LT(t.hundredths, 100);
        return;
    }
    FAIL() << "midnight passed three times";
}

// More reads than a program polls with nothing happening before it counts as
// waiting, and thirty more.
constexpr int POLLS = 80;

int64_t host_hundredth() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 100 + t.tv_nsec / 10000000;
}

TEST_F(DosClock, IdlePollingWaitsButKeepsTheTime) {
    dos_use_host_clock();
    // Reads with device activity between them never wait.
    uint32_t waits = dos_idle_waits();
    for (int i = 0; i < 5000; ++i) {
        machine_note_activity();
        DosTime t;
        dos_gettime(&t);
    }
    EXPECT_EQ(dos_idle_waits(), waits);

    // Nor do reads of a program that works between them, seeing the clock
    // change every few reads.
    for (int i = 0; i < POLLS * 5; ++i) {
        DosTime t;
        dos_gettime(&t);
        if (i % 5 == 4)
            for (int64_t h = host_hundredth(); host_hundredth() == h;) {
            }
    }
    EXPECT_EQ(dos_idle_waits(), waits);

    // Reads with nothing happening start waiting; a read that waited shows
    // the clock's next hundredth, the times stay those of the host clock and
    // never go backwards within the day.
    time_t before = host_seconds_before();
    tm lb{};
    localtime_r(&before, &lb);
    int32_t previous = -1;
    bool backwards = false;
    int waited_for_nothing = 0;
    for (int i = 0; i < POLLS; ++i) {
        uint32_t w = dos_idle_waits();
        DosTime t;
        dos_gettime(&t);
        int32_t ms = ms_of(t);
        if (previous >= 0 && ms < previous && previous - ms < 43200000) backwards = true;
        if (dos_idle_waits() != w && ms == previous) ++waited_for_nothing;
        previous = ms;
    }
    time_t after = host_seconds_after();
    tm la{};
    localtime_r(&after, &la);
    EXPECT_FALSE(backwards);
    EXPECT_GT(dos_idle_waits(), waits);
    EXPECT_EQ(waited_for_nothing, 0);
    if (lb.tm_mday == la.tm_mday) {
        EXPECT_GE(previous / 1000, lb.tm_hour * 3600 + lb.tm_min * 60 + lb.tm_sec);
        EXPECT_LE(previous / 1000, la.tm_hour * 3600 + la.tm_min * 60 + la.tm_sec);
    }

    // Activity ends the waiting at once, and the reads that follow do not
    // show a time before the last one shown.
    waits = dos_idle_waits();
    for (int i = 0; i < 20; ++i) {
        machine_note_activity();
        DosTime t;
        dos_gettime(&t);
        int32_t ms = ms_of(t);
        EXPECT_FALSE(ms < previous && previous - ms < 43200000) << ms << " after " << previous;
        previous = ms;
    }
    EXPECT_EQ(dos_idle_waits(), waits);
}

int64_t day_number(int year, int month, int day) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    return static_cast<int64_t>(timegm(&t) / 86400);
}

// Polls the clock the way a wait on a dead line does, n times with nothing happening.
void idle_reads(int n) {
    for (int i = 0; i < n; ++i) {
        DosTime t;
        dos_gettime(&t);
    }
}

TEST_F(DosClock, SkippedIdleTimeMovesTheDateOn) {
    dos_use_host_clock();
    dos_skip_idle_time(0, 86400000);   // a day per idle read
    machine_note_activity();
    DosDate start;
    dos_getdate(&start);
    uint32_t waits = dos_idle_waits();
    idle_reads(POLLS);
    uint32_t skipped = dos_idle_waits() - waits;
    ASSERT_GT(skipped, 0u);
    DosDate now;
    dos_getdate(&now);
    int64_t days = day_number(now.year, now.month, now.day) - day_number(start.year, start.month, start.day);
    // Real time may add the one midnight that passed meanwhile.
    EXPECT_GE(days, static_cast<int64_t>(skipped));
    EXPECT_LE(days, static_cast<int64_t>(skipped) + 1);
    EXPECT_EQ(now.day_of_week, (start.day_of_week + days) % 7);
}

TEST_F(DosClock, SkippingIdleTimeNeedsIdleness) {
    struct {
        const char* what;
        int32_t after_ms, step_ms;
        bool activity;   // a device event before every read
        bool skips;
    } cases[] = {
        {"off", 0, 0, false, false},
        {"idle", 0, 60000, false, true},
        {"busy line", 0, 60000, true, false},
        {"not idle long enough yet", 3600000, 60000, false, false},
    };
    for (auto& c : cases) {
        dos_init();
        dos_skip_idle_time(c.after_ms, c.step_ms);
        machine_note_activity();
        DosTime t;
        dos_gettime(&t);
        int32_t before = ms_of(t);
        time_t real_before = time(nullptr);
        for (int i = 0; i < POLLS; ++i) {
            if (c.activity) machine_note_activity();
            dos_gettime(&t);
        }
        time_t real_after = time(nullptr);
        int32_t moved = (ms_of(t) - before + 86400000) % 86400000;
        int32_t real_ms = static_cast<int32_t>(real_after - real_before + 1) * 1000;
        if (c.skips) {
            EXPECT_GE(moved, 60000) << c.what;
        } else {
            EXPECT_LE(moved, real_ms) << c.what;
        }
    }
}

TEST_F(DosClock, SkippedTimeIsNeverTakenBack) {
    dos_skip_idle_time(0, 3600000);
    idle_reads(POLLS);
    // Turning the skipping off, or device activity, keeps the clock where it
    // is. Off before the clock is read here: a read that skipped another
    // hour could carry the date past midnight after the time was read.
    dos_skip_idle_time(0, 0);
    DosTime t;
    dos_gettime(&t);
    DosDate d;
    dos_getdate(&d);
    int64_t ahead = day_number(d.year, d.month, d.day) * 86400000LL + ms_of(t);
    machine_note_activity();
    dos_gettime(&t);
    dos_getdate(&d);
    int64_t later = day_number(d.year, d.month, d.day) * 86400000LL + ms_of(t);
    EXPECT_GE(later, ahead);
    // At least three idle reads past the threshold: three hours ahead of the wall clock.
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    int64_t wall = day_number(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) * 86400000LL +
                   (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) * 1000LL;
    EXPECT_GE(later, wall + 3 * 3600000LL - 1000);
}

TEST_F(DosClock, TheTestClockNeverWaits) {
    dos_use_test_clock(DosDate{2001, 3, 1, 0}, 0, 0);
    uint32_t waits = dos_idle_waits();
    for (int i = 0; i < 10000; ++i) {
        DosTime t;
        dos_gettime(&t);
    }
    EXPECT_EQ(dos_idle_waits(), waits);
}

TEST_F(DosClock, BackToTheHostClock) {
    dos_use_test_clock(DosDate{1990, 6, 1, 0}, 0, 0);
    dos_use_host_clock();
    EXPECT_FALSE(dos_test_clock());
    DosDate d;
    dos_getdate(&d);
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    EXPECT_EQ(d.year, local.tm_year + 1900);
    // Advancing does nothing to the host clock.
    dos_advance_test_clock(86400000);
    dos_getdate(&d);
    EXPECT_EQ(d.year, local.tm_year + 1900);
}

}  // namespace
