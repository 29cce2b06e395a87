// The machine's COM lines: MAILTERM_COM1..4, the UART each good value gets,
// the one line of reason for a bad one, and a real host line under the UART.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "pc/com_host.h"
#include "pc/dos/dos.h"
#include "pc/host/clock.h"
#include "pc/host/serial_line_open.h"
#include "pc/hw/cpu.h"
#include "pc/hw/ioports.h"
#include "pc/hw/uart16550.h"
#include "pc/machine.h"
#include "pc/machine_events.h"
#include "pc/machine_lines.h"
#include "support/temp_dir.h"

namespace {

// Starts the machine's lines from the MAILTERM_COM variables and checks the outcome through the
// port registers, through machine_line and its text, and in what was caught from stderr. The
// variables and the machine are shared by the whole process, so the fixture clears both around
// each test, and a test sets its variables before it starts the lines. The echo test depends on a
// real child process and so polls through this helper, 10000 naps of 1 ms or about ten seconds;
// the paced test runs on test time instead.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 10000; ++i) {
        if (done()) return true;
        usleep(1000);
    }
    return done();
}

// Runs lines_start_from_environment with our stderr caught.
std::string start_lines_catching_stderr() {
    TempDir scratch("mt-stderr");
    std::string path = (scratch / "stderr").string();
    int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    fflush(stderr);
    int saved = dup(2);
    dup2(f, 2);
    close(f);
    lines_start_from_environment();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes two patterns that are each other's complement to the scratch register, so each bit has to
// hold both a 0 and a 1. A port without a UART reads 0xFF and fails the first comparison. com
// counts from zero: 0 is COM1.
bool uart_answers(int com) {
    uint16_t scr = static_cast<uint16_t>(COM_BASE[com] + UART_SCR);
    outportb(scr, 0x5A);
    bool a = inportb(scr) == 0x5A;
    outportb(scr, 0xA5);
    return a && inportb(scr) == 0xA5;
}

class ComLines : public ::testing::Test {
protected:
    void SetUp() override {
        clear();
        machine_reset_for_test();
    }
    void TearDown() override {
        machine_reset_for_test();
        clear();
    }
    static void clear() {
        for (const char* n : {"MAILTERM_COM1", "MAILTERM_COM2", "MAILTERM_COM3", "MAILTERM_COM4"}) unsetenv(n);
    }
};

struct EnvCase {
    const char* name;
    const char* com[4];
    bool uart[4];
    const char* stderr_part;
};
void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class ComEnvironment : public ComLines, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(ComEnvironment, GoodValuesGetAUartBadOnesAReason) {
    const EnvCase& c = GetParam();
    for (int n = 0; n < 4; ++n) {
        std::string name = "MAILTERM_COM" + std::to_string(n + 1);
        if (c.com[n]) setenv(name.c_str(), c.com[n], 1);
    }
    std::string err = start_lines_catching_stderr();
    for (int n = 0; n < 4; ++n) {
        EXPECT_EQ(uart_answers(n), c.uart[n]) << "COM" << n + 1;
        EXPECT_EQ(machine_line(n) != nullptr, c.uart[n]) << "COM" << n + 1;
    }
    EXPECT_NE(err.find(c.stderr_part), std::string::npos) << err;
    size_t lines = 0;
    for (char ch : err) lines += ch == '\n';
    size_t values = 0;
    for (const char* v : c.com) values += v != nullptr;
    EXPECT_LE(lines, values) << "at most one line per value: " << err;
}

INSTANTIATE_TEST_SUITE_P(
    All, ComEnvironment,
    ::testing::Values(
        EnvCase{"None", {nullptr, nullptr, nullptr, nullptr}, {false, false, false, false}, ""},
        EnvCase{"BadCom2",
                {nullptr, "bogus", nullptr, nullptr},
                {false, false, false, false},
                "mailterm: MAILTERM_COM2=bogus: not a device path"},
        EnvCase{"PtyOnCom1", {"pty", nullptr, nullptr, nullptr}, {true, false, false, false}, "mailterm: COM1 is /dev/pts/"},
        EnvCase{"MissingDevice",
                {"exec:cat", nullptr, nullptr, "/dev/nonexistent-tty"},
                {true, false, false, false},
                "mailterm: MAILTERM_COM4=/dev/nonexistent-tty: cannot open /dev/nonexistent-tty: No such file"},
        EnvCase{"Listen", {nullptr, nullptr, "listen:0", nullptr}, {false, false, true, false}, "mailterm: COM3 listens on 127.0.0.1:"}),
    [](const ::testing::TestParamInfo<EnvCase>& i) { return std::string(i.param.name); });

// What the Zmodem window tells of each port: the kind and place of its line,
// or why it has none.
TEST_F(ComLines, EachPortTellsWhereItsLineIsOrWhyThereIsNone) {
    TempDir scratch("mt-link");
    std::string link = (scratch / "com1").string();
    setenv("MAILTERM_COM1", ("pty:" + link + ",paced").c_str(), 1);
    // Port 1 of the loopback address has nobody listening.
    setenv("MAILTERM_COM2", "tcp:127.0.0.1:1", 1);
    setenv("MAILTERM_COM3", "exec:cat", 1);
    start_lines_catching_stderr();
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    struct {
        int com;
        std::string text;
    } cases[] = {
        {0, "pty " + std::string(target) + " (link " + link + "), paced"},
        {1, "tcp 127.0.0.1:1: connection refused"},
        {2, "exec cat"},
        {3, "no line (MAILTERM_COM4 is unset)"},
    };
    for (auto& c : cases) EXPECT_EQ(machine_com_host().line_text(c.com), c.text) << "COM" << c.com + 1;
    machine_reset_for_test();
    EXPECT_EQ(machine_com_host().line_text(1), "no line (MAILTERM_COM2 is unset)");
    unlink(link.c_str());
}

TEST_F(ComLines, AnExecLineEchoesThroughTheUart) {
    setenv("MAILTERM_COM3", "exec:cat", 1);
    start_lines_catching_stderr();
    const uint16_t base = COM_BASE[2];
    // On a line without pacing no byte enters the receiver while DTR or RTS is low, so both go up
    // before anything is sent.
    outportb(base + UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    outportb(base + UART_FCR, 0xC1);
    EXPECT_EQ(inportb(base + UART_MSR) & 0xF0, UART_MSR_CTS | UART_MSR_DSR | UART_MSR_DCD);
    std::string sent;
    // Every byte value but XOFF, which would hold the peer (and so our receiver).
    for (int i = 0; i < 256; ++i)
        if (i != 0x13) sent.push_back(static_cast<char>(i));
    for (char ch : sent) {
        while (!(inportb(base + UART_LSR) & UART_LSR_THRE)) {
        }
        outportb(base + UART_TX, static_cast<uint8_t>(ch));
    }
    std::string got;
    // The echo may come back in pieces, so each try drains what is there until 255 bytes are in.
    // The result goes unused because the comparison after it also fails on a short echo and shows
    // what arrived.
    eventually([&] {
        while (inportb(base + UART_LSR) & UART_LSR_DR) got.push_back(static_cast<char>(inportb(base + UART_RX)));
        return got.size() >= sent.size();
    });
    EXPECT_EQ(got, sent);
}

TEST_F(ComLines, StopGivesTheHostBackAndDetachRemovesTheUart) {
    TempDir scratch("mt-lines");
    std::string link = (scratch / "com1").string();
    setenv("MAILTERM_COM1", ("pty:" + link).c_str(), 1);
    std::string err = start_lines_catching_stderr();
    EXPECT_NE(err.find("mailterm: COM1 is /dev/pts/"), std::string::npos) << err;
    struct stat st;
    EXPECT_EQ(lstat(link.c_str(), &st), 0);
    lines_stop();
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link went with the line";
    machine_attach_line(0, nullptr);
    EXPECT_FALSE(uart_answers(0));
    EXPECT_EQ(machine_line(0), nullptr);
}

// A line attached by the program itself, not from the environment, still
// wakes a program waiting for it: a wait with nothing due from the devices
// ends when the echo of a byte sent comes, not at its time-out.
TEST_F(ComLines, AnAttachedLineWakesAWaitingProgram) {
    std::string error;
    auto line = serial_line_open("exec:cat", error);
    ASSERT_NE(line, nullptr) << error;
    machine_attach_line(0, std::move(line));
    const uint16_t base = COM_BASE[0];
    outportb(base + UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    outportb(base + UART_FCR, 0xC1);
    outportb(base + UART_TX, 'w');
    constexpr int64_t LONG_WAIT_NS = 10'000'000'000;   // only a wake-up that never comes gets near it
    int waits = 0;
    while (!(inportb(base + UART_LSR) & UART_LSR_DR) && waits < 50) {
        machine_run_devices();
        if (inportb(base + UART_LSR) & UART_LSR_DR) break;
        // A wait the devices cut short themselves (a character time-out
        // due) says nothing of the line's wake-up.
        bool whole = lines_wait_limit_ns(LONG_WAIT_NS) == LONG_WAIT_NS;
        bool woken = machine_wait_ns(LONG_WAIT_NS);
        if (whole) {
            EXPECT_TRUE(woken) << "wait " << waits << " ran to its time-out";
        }
        ++waits;
    }
    ASSERT_TRUE(inportb(base + UART_LSR) & UART_LSR_DR);
    EXPECT_EQ(inportb(base + UART_RX), 'w');
}

TEST_F(ComLines, IdleWaitEndsWhenAPacedLineNextChanges) {
    clock_use_test_time(true);
    std::string error;
    auto line = serial_line_open("exec:cat,paced", error);
    ASSERT_NE(line, nullptr) << error;
    machine_attach_line(0, std::move(line));
    constexpr int64_t MS10 = 10'000'000;
    constexpr int64_t CHAR_AT_9600 = 10 * 12 * 1'000'000'000LL / 115200;
    EXPECT_EQ(lines_wait_limit_ns(MS10), MS10) << "nothing on its way";
    outportb(COM_BASE[0] + UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
    outportb(COM_BASE[0] + UART_TX, 'p');
    EXPECT_EQ(lines_wait_limit_ns(MS10), CHAR_AT_9600) << "until the character is shifted out";
    clock_advance_test_time(400);
    EXPECT_EQ(lines_wait_limit_ns(MS10), CHAR_AT_9600 - 400'000);
    // A program polling the clock meanwhile sleeps only until then, not until
    // the clock's next hundredth: some of its waiting reads show the same
    // hundredth again (the line's time stands still, so it stays a millisecond).
    uint32_t waits = dos_idle_waits();
    int32_t previous = -1;
    int woken_early = 0;
    for (int i = 0; i < 150; ++i) {
        uint32_t w = dos_idle_waits();
        DosTime t;
        dos_gettime(&t);
        int32_t ms = ((t.hour * 60 + t.minute) * 60 + t.second) * 1000 + t.hundredths * 10;
        if (dos_idle_waits() != w && ms == previous) ++woken_early;
        previous = ms;
    }
    EXPECT_GT(dos_idle_waits(), waits);
    EXPECT_GT(woken_early, 0);
    clock_use_test_time(false);
}

}  // namespace
