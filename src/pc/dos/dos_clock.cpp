// Date (2Ah) and time of day (2Ch): the host's local clock or the test clock.
#include <time.h>

#include <ctime>

#include "pc/dos/dos.h"
#include "pc/dos/dos_clock_watch.h"
#include "pc/dos/dos_internal.h"
#include "pc/host/clock.h"

namespace {

constexpr int32_t DAY_MS = 86400000;
constexpr int64_t HUNDREDTH_NS = 10000000;
// A program that reads the clock this many times in a row while no device did
// anything and the clock showed the same hundredth is waiting for something;
// from then on each read sleeps until the clock shows the next hundredth (it
// wakes at once for a byte or a key, and a paced line ends the sleep when it
// next changes what the program sees), then reads the time. A program that
// works between its reads sees the hundredths change and never sleeps. After
// each interrupt of a paced transfer the program polls this many times again
// before it sleeps, so the count is what such a transfer costs in CPU time.
constexpr uint32_t IDLE_READS = 50;
// How long the cached start of the day is trusted before the zone is read again.
constexpr time_t ZONE_CHECK_S = 60;

bool test_clock = false;
DosDate test_date{1980, 1, 1, 2};
int32_t test_ms = 0;
int32_t test_step = 0;

// Host clock: the local time of day is the coarse real time minus the start of
// the local day, which is recomputed when the day ends or the zone may have changed.
time_t day_start = 0;
time_t day_valid_until = 0;   // day_start is used while now is below this
DosDate host_date{1980, 1, 1, 2};

uint32_t idle_reads = 0;        // reads in a row that found nothing new
int64_t last_hundredth = -1;   // what the last read showed, in hundredths since 1970
int64_t last_shown_ns = 0;     // the host time the last read showed, skipped time included
// A coarse read may come this far behind an exact one read before it.
constexpr int64_t COARSE_LAG_NS = 100000000;
uint32_t seen_activity = 0;
uint32_t idle_waits = 0;

// The machine's device events and its wait (dos_clock_watch).
uint32_t (*machine_events)() = nullptr;
bool (*machine_wait)(int64_t ns, uint32_t seen) = nullptr;

// The device events so far; without the machine, none ever.
uint32_t activity_now() { return machine_events ? machine_events() : seen_activity; }

// Sleeps until an event after `seen`, for at most `ns`; without the machine,
// the whole time on the host.
void wait_for_event(int64_t ns, uint32_t seen) {
    if (machine_wait) {
        machine_wait(ns, seen);
        return;
    }
    timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    nanosleep(&t, nullptr);
}

// Skipping idle time (off unless asked for): once the program has polled the
// clock with nothing happening on the devices for skip_after_ms of real time,
// every further waiting read moves the clock on by skip_ms, so time-outs on a
// dead line end soon while a live line keeps real time.
int32_t skip_after_ms = 0;
int32_t skip_ms = 0;
int64_t skip_offset_ms = 0;   // added to the host's time, only ever grows
int64_t quiet_since_ms = -1;  // real time of the first read after the last device event

int64_t real_ms() { return static_cast<int64_t>(clock_now_ns() / 1000000); }

// Days since 1970-01-01 of a civil date (any month and day are carried over).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y += (m - 1) / 12;
    m = (m - 1) % 12 + 1;
    if (m <= 0) {
        m += 12;
        --y;
    }
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

DosDate civil_from_days(int64_t z) {
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    int64_t wd = (z - 719468 + 4) % 7;   // 1970-01-01 was a Thursday
    if (wd < 0) wd += 7;
    DosDate out;
    out.year = static_cast<uint16_t>(y);
    out.month = static_cast<uint8_t>(m);
    out.day = static_cast<uint8_t>(d);
    out.day_of_week = static_cast<uint8_t>(wd);
    return out;
}

// Moves the test clock by ms, carrying whole days into the date.
void move_test_clock(int64_t ms) {
    int64_t total = static_cast<int64_t>(test_ms) + ms;
    int64_t days = total / DAY_MS;
    int64_t rest = total % DAY_MS;
    if (rest < 0) {
        rest += DAY_MS;
        --days;
    }
    if (days != 0)
        test_date = civil_from_days(days_from_civil(test_date.year, test_date.month, test_date.day) + days);
    test_ms = static_cast<int32_t>(rest);
}

// Time passing on the DOS test clock passes on the machine's test clock too,
// when that is on: there is one test time, and the devices keep to it.
void advance_test_clock(int32_t ms) {
    move_test_clock(ms);
    if (clock_test_time() && ms > 0) clock_advance_test_time(static_cast<uint32_t>(ms) * 1000u);
}

int64_t ns_of(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

int64_t hundredth_of(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 100 + t.tv_nsec / HUNDREDTH_NS; }

// The host's real time with the skipped time added, never behind the time
// last shown by less than the coarse clock's lag. Reads are coarse (cheap;
// up to two ticks late) unless `exact`: the time after a sleep until the next
// hundredth must come from the clock the sleep was measured on.
void host_now(timespec& now, bool exact = false) {
    if (exact || clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) clock_gettime(CLOCK_REALTIME, &now);
    if (skip_offset_ms) {
        int64_t ns = now.tv_nsec + skip_offset_ms % 1000 * 1000000;
        now.tv_sec += static_cast<time_t>(skip_offset_ms / 1000 + ns / 1000000000);
        now.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    int64_t behind = last_shown_ns - ns_of(now);
    if (behind > 0 && behind < COARSE_LAG_NS) {
        now.tv_sec = static_cast<time_t>(last_shown_ns / 1000000000);
        now.tv_nsec = static_cast<long>(last_shown_ns % 1000000000);
    }
    last_shown_ns = ns_of(now);
    if (now.tv_sec >= day_start && now.tv_sec < day_valid_until) return;
    tzset();
    tm local{};
    localtime_r(&now.tv_sec, &local);
    int sec = local.tm_sec > 59 ? 59 : local.tm_sec;
    day_start = now.tv_sec - (local.tm_hour * 3600 + local.tm_min * 60 + sec);
    day_valid_until = now.tv_sec + ZONE_CHECK_S;
    if (day_valid_until > day_start + 86400) day_valid_until = day_start + 86400;
    host_date.year = static_cast<uint16_t>(local.tm_year + 1900);
    host_date.month = static_cast<uint8_t>(local.tm_mon + 1);
    host_date.day = static_cast<uint8_t>(local.tm_mday);
    host_date.day_of_week = static_cast<uint8_t>(local.tm_wday);
}

// The host's time for a read of the clock: a read that finds the program
// waiting sleeps first until what it shows can change.
// True when the devices did something since the last look; otherwise the
// quiet that skipping idle time measures has begun.
bool note_activity(uint32_t activity) {
    if (activity != seen_activity) {
        seen_activity = activity;
        idle_reads = 0;
        quiet_since_ms = -1;
        return true;
    }
    if (quiet_since_ms < 0 && skip_ms > 0) quiet_since_ms = real_ms();
    return false;
}

// A wait has found nothing: once the quiet is long enough, it skips a step.
void skip_after_wait() {
    if (skip_ms > 0 && quiet_since_ms >= 0 && real_ms() - quiet_since_ms >= skip_after_ms) skip_offset_ms += skip_ms;
}

void host_read(timespec& now) {
    host_now(now);
    uint32_t activity = activity_now();
    int64_t hundredth = hundredth_of(now);
    if (!note_activity(activity)) idle_reads = hundredth == last_hundredth ? idle_reads + (idle_reads < IDLE_READS) : 0;
    if (idle_reads >= IDLE_READS) {
        ++idle_waits;
        timespec exact;
        host_now(exact, true);
        int64_t left = (hundredth + 1) * HUNDREDTH_NS - ns_of(exact);
        if (left > 0) wait_for_event(left, activity);
        skip_after_wait();
        host_now(now, true);
    }
    last_hundredth = hundredth_of(now);
}

}  // namespace

void dos_clock_watch(uint32_t (*activity)(), bool (*wait_ns)(int64_t ns, uint32_t seen)) {
    machine_events = activity;
    machine_wait = wait_ns;
}

void dos_clock_reset() {
    test_clock = false;
    test_date = DosDate{1980, 1, 1, 2};
    test_ms = 0;
    test_step = 0;
    day_start = 0;
    day_valid_until = 0;
    idle_reads = 0;
    last_hundredth = -1;
    last_shown_ns = 0;
    seen_activity = activity_now();
    idle_waits = 0;
    skip_after_ms = 0;
    skip_ms = 0;
    skip_offset_ms = 0;
    quiet_since_ms = -1;
}

void dos_getdate(DosDate* date) {
    cpu_service();
    if (!date) return;
    if (test_clock) {
        *date = test_date;
        return;
    }
    timespec now;
    host_now(now);
    *date = host_date;
}

void dos_gettime(DosTime* time) {
    cpu_service();
    if (!time) return;
    int32_t ms;
    if (test_clock) {
        ms = test_ms;
        if (test_step > 0) advance_test_clock(test_step);
    } else {
        timespec now;
        host_read(now);
        ms = static_cast<int32_t>((now.tv_sec - day_start) * 1000 + now.tv_nsec / 1000000);
    }
    time->hour = static_cast<uint8_t>(ms / 3600000);
    time->minute = static_cast<uint8_t>(ms / 60000 % 60);
    time->second = static_cast<uint8_t>(ms / 1000 % 60);
    time->hundredths = static_cast<uint8_t>(ms / 10 % 100);
}

void dos_use_test_clock(const DosDate& date, int32_t ms_since_midnight, int32_t step_ms) {
    cpu_service();
    test_clock = true;
    // Day of week and out-of-range fields follow from the calendar.
    test_date = civil_from_days(days_from_civil(date.year, date.month, date.day));
    test_ms = 0;
    move_test_clock(ms_since_midnight);
    test_step = step_ms > 0 ? step_ms : 0;
}

void dos_advance_test_clock(int32_t ms) {
    cpu_service();
    if (test_clock) advance_test_clock(ms);
}

void dos_use_host_clock() {
    cpu_service();
    test_clock = false;
    idle_reads = 0;
    seen_activity = activity_now();
}

bool dos_test_clock() {
    cpu_service();
    return test_clock;
}

uint32_t dos_idle_waits() { return idle_waits; }

void dos_note_idle_wait() {
    if (test_clock || skip_ms <= 0) return;
    if (!note_activity(activity_now())) skip_after_wait();
}

void dos_skip_idle_time(int32_t after_ms, int32_t step_ms) {
    cpu_service();
    skip_after_ms = after_ms > 0 ? after_ms : 0;
    skip_ms = step_ms > 0 ? step_ms : 0;
    idle_reads = 0;
    seen_activity = activity_now();
    quiet_since_ms = -1;
}
