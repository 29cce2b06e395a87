// The host lines on real host ends: a tty on a real pty pair, a new pty with
// its link, TCP both ways, a spawned command, our own stdio in a child
// process, and the values that cannot be used.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pc/host/serial_line_open.h"
#include "pc/host/serial_line_core.h"
#include "pc/host/line_termios.h"
#include "pc/host/mark_decoder.h"
#include "pc/host/spsc_queue.h"
#include "pc/host/unpaced_peer.h"
#include "support/case_names.h"
#include "support/temp_dir.h"

namespace {

constexpr uint8_t CONNECTED = MODEM_CTS | MODEM_DSR | MODEM_DCD;

// Waits for a host event; the limit only stops a broken line from hanging the run.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 10000; ++i) {
        if (done()) return true;
        usleep(1000);
    }
    return done();
}

std::string receive(SerialLine& line, size_t n) {
    std::string got;
    eventually([&] {
        uint8_t b[256], e[256];
        while (got.size() < n) {
            size_t k = line.receive(b, e, std::min<size_t>(sizeof b, n - got.size()));
            if (k == 0) break;
            got.append(reinterpret_cast<const char*>(b), k);
        }
        return got.size() >= n;
    });
    return got;
}

// As a UART hands its bytes over: no more at once than the line has room for.
void send(SerialLine& line, const std::string& bytes) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t at = 0;
    eventually([&] {
        for (size_t room; at < bytes.size() && (room = line.tx_room()) > 0;) {
            size_t k = std::min(room, bytes.size() - at);
            line.transmit(p + at, k);
            at += k;
        }
        return at == bytes.size();
    });
    ASSERT_EQ(at, bytes.size());
}

// One byte out, as a UART's transmitter hands it over.
void send_byte(SerialLine& line, uint8_t byte) { line.transmit(&byte, 1); }

std::string read_fd(int fd, size_t n) {
    std::string got;
    eventually([&] {
        char buf[256];
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            ssize_t k = read(fd, buf, sizeof buf);
            if (k > 0) got.append(buf, static_cast<size_t>(k));
        }
        return got.size() >= n;
    });
    return got;
}

void write_fd(int fd, const std::string& s) { ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

// ---- values that cannot be used ----

struct BadCase {
    const char* value;
    const char* reason_part;
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << case_quoted(c.value); }

class BadValue : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadValue, GivesNoLineAndOneLineOfReason) {
    std::string error;
    auto line = serial_line_open(GetParam().value, error);
    EXPECT_EQ(line, nullptr);
    EXPECT_NE(error.find(GetParam().reason_part), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(All, BadValue,
                         ::testing::Values(BadCase{"", "empty"}, BadCase{"bogus", "not a device path"},
                                           BadCase{"tcp:nohostport", "expected tcp:HOST:PORT"},
                                           BadCase{"tcp:localhost:http", "expected tcp:HOST:PORT"},
                                           BadCase{"tcp:127.0.0.1:1", "cannot connect to 127.0.0.1:1"},
                                           BadCase{"listen:abc", "expected listen"},
                                           BadCase{"listen:127.0.0.1:", "expected listen"},
                                           BadCase{"exec:", "expected exec:COMMAND"},
                                           BadCase{"pty:", "expected pty:LINK"},
                                           BadCase{"/nonexistent/ttyS9", "cannot open /nonexistent/ttyS9"},
                                           BadCase{"/etc/passwd", "is not a terminal"},
                                           BadCase{"/etc/passwd,paced", "is not a terminal"}),
                         [](const auto& i) { return case_spelled(i.param.value); });

TEST(LineValue, PacedSuffixOnAnyKind) {
    const char* values[] = {"pty", "pty,paced", "exec:cat", "exec:cat,paced", "listen:0", "listen:0,paced"};
    for (const char* v : values) {
        std::string error;
        auto line = serial_line_open(v, error);
        ASSERT_NE(line, nullptr) << v << ": " << error;
        EXPECT_EQ(line->paced(), std::strstr(v, ",paced") != nullptr) << v;
        line->close();
    }
}

TEST(LineValue, ListenRefusesAPortInUse) {
    std::string error;
    auto first = serial_line_open("listen:0", error);
    ASSERT_NE(first, nullptr) << error;
    std::string where = first->host_path();
    auto second = serial_line_open("listen:" + where, error);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(error.find("cannot listen on " + where), std::string::npos) << error;
}

// ---- the queues between the program and the I/O thread ----

struct QueueStep {
    char op;        // 'u' push n values, 'o' pop n values, 'p' peek n and drop them
    size_t n;
    size_t used_after;
};

TEST(SpscQueue, PopPeekAndDropKeepOneOrder) {
    // Mixed ways of taking, around the wrap of a small queue: every value
    // comes out once, in order, and an empty queue gives nothing.
    const QueueStep steps[] = {{'u', 5, 5},  {'p', 3, 2},  {'o', 2, 0},  {'o', 1, 0},  {'u', 8, 8},
                               {'o', 1, 7},  {'p', 7, 0},  {'o', 1, 0},  {'u', 6, 6},  {'u', 4, 8},
                               {'p', 2, 6},  {'o', 6, 0},  {'p', 1, 0},  {'o', 1, 0},  {'u', 7, 7},
                               {'m', 3, 4},  {'u', 3, 7},  {'m', 6, 1},  {'m', 4, 0},  {'m', 1, 0},
                               {'u', 8, 8},  {'m', 8, 0},  {'u', 3, 3},  {'m', 3, 0},  {'M', 7, 7},
                               {'m', 2, 5},  {'M', 6, 8},  {'m', 8, 0},  {'M', 5, 5},  {'m', 5, 0}};
    SpscQueue<uint16_t> q(8);
    uint16_t next_in = 0, next_out = 0;
    for (const QueueStep& s : steps) {
        for (size_t i = 0; i < s.n; ++i) {
            if (s.op == 'u') {
                if (q.push(next_in)) ++next_in;
            } else if (s.op == 'o') {
                uint16_t v;
                if (q.pop(v)) {
                    EXPECT_EQ(v, next_out++);
                }
            }
        }
        if (s.op == 'p') {
            uint16_t buf[8];
            size_t k = q.peek(buf, s.n);
            for (size_t i = 0; i < k; ++i) EXPECT_EQ(buf[i], next_out++);
            q.drop(k);
        }
        if (s.op == 'M') {   // pushed many at once (as many as fit), across the end of the cells
            uint16_t buf[8];
            for (size_t i = 0; i < s.n; ++i) buf[i] = static_cast<uint16_t>(next_in + i);
            next_in = static_cast<uint16_t>(next_in + q.push_many(buf, s.n));
        }
        if (s.op == 'm') {   // many at once, across the end of the cells
            uint16_t buf[8];
            size_t k = q.pop_many(buf, s.n);
            for (size_t i = 0; i < k; ++i) EXPECT_EQ(buf[i], next_out++);
        }
        EXPECT_EQ(q.used(), s.used_after) << s.op << " " << s.n;
        EXPECT_EQ(q.room(), 8 - s.used_after);
    }
    EXPECT_EQ(next_in, next_out);
}

// ---- the error marks of a tty ----

struct MarkCase {
    const char* name;
    std::string in;
    bool parity;
    std::string bytes;
    std::string errors;   // one error byte per output byte
};
void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

class Marks : public ::testing::TestWithParam<MarkCase> {};

TEST_P(Marks, DecodeIntoBytesAndErrors) {
    const MarkCase& c = GetParam();
    // Fed one byte at a time: a mark split across reads decodes the same.
    MarkDecoder d;
    std::string bytes, errors;
    for (char ch : c.in) {
        uint8_t b[2], e[2];
        int k = d.feed(static_cast<uint8_t>(ch), c.parity, b, e);
        for (int i = 0; i < k; ++i) {
            bytes.push_back(static_cast<char>(b[i]));
            errors.push_back(static_cast<char>(e[i]));
        }
    }
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(errors, c.errors);
}

using namespace std::string_literals;
INSTANTIATE_TEST_SUITE_P(
    All, Marks,
    ::testing::Values(MarkCase{"Plain", "ab"s, false, "ab"s, "\0\0"s},
                      MarkCase{"DoubledFF", "a\xFF\xFF"s, true, "a\xFF"s, "\0\0"s},
                      MarkCase{"ParityError", "\xFF\0q"s, true, "q"s, "\x04"s},
                      MarkCase{"FramingError", "\xFF\0q"s, false, "q"s, "\x08"s},
                      MarkCase{"Break", "x\xFF\0\0y"s, true, "x\0y"s, "\0\x10\0"s},
                      MarkCase{"LoneFF", "\xFF" "z"s, false, "\xFF" "z"s, "\0\0"s},
                      MarkCase{"ErrorOnFF", "\xFF\0\xFF"s, true, "\xFF"s, "\x04"s}),
    [](const ::testing::TestParamInfo<MarkCase>& i) { return std::string(i.param.name); });

struct TermiosCase {
    const char* name;
    LineParams settings;
    speed_t speed;
    tcflag_t size;
    bool parenb, parodd, cstopb, inpck;
};
void PrintTo(const TermiosCase& c, std::ostream* os) { *os << c.name; }

class Termios : public ::testing::TestWithParam<TermiosCase> {};

TEST_P(Termios, FromTheLineParams) {
    const TermiosCase& c = GetParam();
    termios base{};
    cfmakeraw(&base);
    termios t = line_termios(base, c.settings, true);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ(bool(t.c_cflag & PARENB), c.parenb);
    EXPECT_EQ(bool(t.c_cflag & PARODD), c.parodd);
    EXPECT_EQ(bool(t.c_cflag & CSTOPB), c.cstopb);
    EXPECT_EQ(bool(t.c_iflag & INPCK), c.inpck);
    EXPECT_TRUE(t.c_iflag & PARMRK);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | ISTRIP | IGNPAR | IGNBRK | BRKINT | ICRNL));
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    termios plain = line_termios(base, c.settings, false);
    EXPECT_FALSE(plain.c_iflag & (PARMRK | INPCK)) << "a pty's slave input stays plain";
}

INSTANTIATE_TEST_SUITE_P(
    All, Termios,
    ::testing::Values(TermiosCase{"Start", {6, 8}, B19200, CS8, false, false, false, false},
                      TermiosCase{"Even7", {12, 7, LineParity::even}, B9600, CS7, true, false, false, true},
                      TermiosCase{"Odd", {1, 8, LineParity::odd}, B115200, CS8, true, true, false, true},
                      TermiosCase{"TwoStop", {3, 8, LineParity::none, true}, B38400, CS8, false, false, true, false},
                      TermiosCase{"Five", {96, 5}, B1200, CS5, false, false, false, false},
                      TermiosCase{"Six", {2, 6}, B57600, CS6, false, false, false, false},
                      // Stick parity: PARODD (with CMSPAR) chooses mark.
                      TermiosCase{"Mark", {12, 7, LineParity::mark}, B9600, CS7, true, true, false, true},
                      TermiosCase{"Space", {12, 7, LineParity::space}, B9600, CS7, true, false, false, true},
                      // 115200/7 = 16457: the nearest standard rate.
                      TermiosCase{"Nearest", {7, 8}, B19200, CS8, false, false, false, false}),
    [](const ::testing::TestParamInfo<TermiosCase>& i) { return std::string(i.param.name); });

// ---- a tty device: the slave of a real pty pair ----

class TtyLine : public ::testing::Test {
protected:
    int master = -1;
    std::string slave;
    termios before{};
    void SetUp() override {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slave = ptsname(master);
        // The tty's own settings, as a user left them: cooked, 38400, echo.
        int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        tcgetattr(fd, &before);
        cfsetspeed(&before, B38400);
        before.c_lflag |= ECHO | ICANON;
        tcsetattr(fd, TCSANOW, &before);
        tcgetattr(fd, &before);
        close(fd);
    }
    void TearDown() override {
        if (master >= 0) close(master);
    }
    termios now() {
        termios t{};
        int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        tcgetattr(fd, &t);
        close(fd);
        return t;
    }
};

TEST_F(TtyLine, BytesBothWaysTermiosAppliedAndRestored) {
    std::string error;
    auto line = serial_line_open(slave, error);
    ASSERT_NE(line, nullptr) << error;
    EXPECT_EQ(line->modem_status(), CONNECTED) << "no modem lines on a pty: the peer is there";
    // A pty keeps the rate and stop bits (it forces 8 bits without parity).
    line->set_params(LineParams{6, 8, LineParity::none, true});
    termios t = now();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_TRUE(t.c_iflag & PARMRK);
    EXPECT_FALSE(t.c_lflag & (ECHO | ICANON));

    send(*line, std::string("to peer\xFF\x00\x13", 10));
    EXPECT_EQ(read_fd(master, 10), std::string("to peer\xFF\x00\x13", 10));
    // 0xFF reaches us doubled by the tty's marking and comes out once.
    write_fd(master, std::string("from\xFF\x00peer", 10));
    EXPECT_EQ(receive(*line, 10), std::string("from\xFF\x00peer", 10));

    line->close();
    termios after = now();
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// A drop (the UART's transmit FIFO reset) takes what the peer has not read
// yet, on the host side and in the tty's driver, and keeps what is sent
// after it; what the kernel has already handed on to the pty's other side
// (its line discipline's buffer, 4 KiB, and what is on its way there) stays.
TEST_F(TtyLine, ADropTakesWhatThePeerHasNotReadAndKeepsWhatFollows) {
    std::string error;
    auto line = serial_line_open(slave, error);
    ASSERT_NE(line, nullptr) << error;
    line->set_params(LineParams{6, 8});
    const size_t queued = 16000;
    send(*line, std::string(queued, 'x'));
    line->tx_drop();
    send(*line, "END");
    std::string got;
    ASSERT_TRUE(eventually([&] {
        char buf[4096];
        pollfd p{master, POLLIN, 0};
        while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            ssize_t k = read(master, buf, sizeof buf);
            if (k <= 0) break;
            got.append(buf, static_cast<size_t>(k));
        }
        return got.size() >= 3 && got.compare(got.size() - 3, 3, "END") == 0;
    })) << got.size() << " bytes, no END after them";
    size_t before = got.size() - 3;
    EXPECT_EQ(got.find_first_not_of('x'), before) << "only the flood's bytes came before END";
    // How much the kernel had handed on depends on how soon its work ran
    // (and this reader may already have taken some): that is all that may
    // come; the rest goes.
    EXPECT_LT(before, queued) << "nothing of the " << queued << " bytes was dropped";
    line->close();
}

// The same for a tty, whose bytes come marked: 0xFF arrives doubled.
TEST_F(TtyLine, AFloodWithMarksWaitsForTheProgramAndArrivesWhole) {
    std::string error;
    auto line = serial_line_open(slave, error);
    ASSERT_NE(line, nullptr) << error;
    std::string sent;
    for (int i = 0; i < 200000; ++i) sent.push_back(static_cast<char>(i % 7 == 0 ? 0xFF : i % 251));
    std::thread peer([&] {
        for (size_t at = 0; at < sent.size();) {
            ssize_t k = write(master, sent.data() + at, std::min<size_t>(4096, sent.size() - at));
            if (k <= 0) break;
            at += static_cast<size_t>(k);
        }
    });
    EXPECT_TRUE(eventually([&] { return line->held() > 60000; })) << "the queue fills first";
    EXPECT_EQ(receive(*line, sent.size()), sent);
    peer.join();
    line->close();
}

// Whether some thread of this process is blocked in poll() on one
// descriptor with no time-out: an I/O thread that waits for nothing but its
// wake-up, so it cannot spin.
bool a_thread_waits_only_for_its_wakeup() {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return false;
    bool found = false;
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/syscall");
        std::string number, fds, nfds, timeout;
        if (!(f >> number >> fds >> nfds >> timeout)) continue;
        bool forever = timeout == "0xffffffff" || timeout == "0xffffffffffffffff";   // -1, as an int
        if (number == "7" && nfds == "0x1" && forever) found = true;
    }
    closedir(tasks);
    return found;
}

TEST_F(TtyLine, HangUpDropsTheCarrierAndNothingSpins) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "reads the poll() system call's number of x86-64 from /proc";
#endif
    std::string error;
    auto line = serial_line_open(slave, error);
    ASSERT_NE(line, nullptr) << error;
    EXPECT_FALSE(a_thread_waits_only_for_its_wakeup()) << "a live line's thread also watches its tty";
    close(master);
    master = -1;
    EXPECT_TRUE(eventually([&] { return line->modem_status() == 0; }));
    send_byte(*line, 'x');   // out onto the dead line
    EXPECT_EQ(line->tx_room(), 1u << 16) << "bytes go out onto the dead line";
    EXPECT_TRUE(eventually(a_thread_waits_only_for_its_wakeup)) << "the thread must not poll the dead line";
    line->close();
}

// The room the program gets follows the host's pace, looked at in the lines'
// test time: a host that keeps the thread waiting for most of a look leaves
// it a quarter second at the pace it took bytes over the last second, never
// less than a quarter second at the tty's rate (at least 256 bytes), until
// the host keeps up again; one that takes what comes lets it grow past where
// it starts (4 KiB). Every byte arrives in order either way.
class TtyPace : public TtyLine {
protected:
    void SetUp() override {
        TtyLine::SetUp();
        serial_line_use_test_time(true);
    }
    void TearDown() override {
        serial_line_use_test_time(false);
        TtyLine::TearDown();
    }

    uint64_t sent = 0, got = 0;
    size_t filler = 0;   // bytes of our own ahead of the line's, on the host side

    void push(SerialLine& line, size_t n) {
        std::vector<uint8_t> block(n);
        for (size_t i = 0; i < n; ++i) block[i] = static_cast<uint8_t>((sent + i) % 251);
        ASSERT_GE(line.tx_room(), n);
        line.transmit(block.data(), n);
        sent += n;
    }
    // Fills the host's side of the tty until it takes nothing more.
    void fill_host() {
        int fd = open(slave.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> block(4096, 'F');
        // The pty moves what it took to the other side in the background,
        // which frees room again: full is when no room comes back.
        for (;;) {
            ssize_t k;
            while ((k = write(fd, block.data(), block.size())) > 0) filler += static_cast<size_t>(k);
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 200) <= 0) break;
        }
        close(fd);
        ASSERT_GT(filler, 0u);
    }
    // Reads what the host has now (waiting for it), the filler first; false
    // when nothing came or a byte was out of order.
    bool read_some() {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return false;
        uint8_t buf[4096];
        ssize_t k = read(master, buf, sizeof buf);
        if (k <= 0) return false;
        for (ssize_t i = 0; i < k; ++i) {
            uint8_t b = buf[i];
            if (filler > 0) {
                --filler;
                if (b != 'F') return false;
            } else if (b != static_cast<uint8_t>(got++ % 251)) {
                return false;
            }
        }
        return true;
    }
    bool read_all() {
        while (got < sent || filler > 0)
            if (!read_some()) return false;
        return true;
    }
    // Reads and forgets what the host has now; how many bytes.
    size_t drain_host() {
        size_t n = 0;
        uint8_t buf[4096];
        pollfd p{master, POLLIN, 0};
        while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            ssize_t k = read(master, buf, sizeof buf);
            if (k <= 0) break;
            n += static_cast<size_t>(k);
        }
        return n;
    }
    // The host takes nothing while `looks` looks of the thread pass, each of
    // which it spends waiting to write.
    bool host_takes_nothing(int looks) {
        for (int i = 0; i < looks; ++i)
            if (!serial_line_advance_test_time_while_writing(100000)) return false;
        return true;
    }
};

TEST_F(TtyPace, AHostThatKeepsUpLetsTheRoomGrow) {
    std::string error;
    auto line = serial_line_open(slave, error);
    ASSERT_NE(line, nullptr) << error;
    line->set_params(LineParams{6, 8});   // 19200 bit/s: no bound for a host that keeps up
    size_t most_room = 0;
    for (int look = 0; look < 6; ++look) {
        // The thread lets go of what it wrote after the host has it.
        ASSERT_TRUE(eventually([&] { return line->tx_room() >= most_room; }));
        size_t room = line->tx_room();
        most_room = std::max(most_room, room);
        push(*line, room);
        ASSERT_TRUE(read_all()) << "look " << look;
        serial_line_advance_test_time(100000);   // with nothing left to write: not waited
    }
    EXPECT_GT(most_room, 4096u);
}

// The same without the time moving: a host that takes twice the room as it
// comes shows itself fast before a look's time has passed.
TEST_F(TtyPace, AHostThatKeepsUpLetsTheRoomGrowWithinALook) {
    std::string error;
    auto line = serial_line_open(slave, error);
    ASSERT_NE(line, nullptr) << error;
    line->set_params(LineParams{6, 8});
    size_t most_room = 0;
    for (int round = 0; round < 12; ++round) {
        ASSERT_TRUE(eventually([&] { return line->tx_room() >= most_room; }));
        size_t room = line->tx_room();
        most_room = std::max(most_room, room);
        push(*line, room);
        ASSERT_TRUE(read_all()) << "round " << round;
    }
    EXPECT_GT(most_room, 4096u);
}

struct SlowHostCase {
    const char* name;
    uint16_t divisor;
    size_t room;   // a quarter second at the rate, or the least
};
void PrintTo(const SlowHostCase& c, std::ostream* os) { *os << c.name; }

class TtySlowHost : public TtyPace, public ::testing::WithParamInterface<SlowHostCase> {};

TEST_P(TtySlowHost, HoldsTheRoomToAQuarterSecondUntilItKeepsUp) {
    const SlowHostCase& c = GetParam();
    std::string error;
    auto line = serial_line_open(slave, error);
    ASSERT_NE(line, nullptr) << error;
    line->set_params(LineParams{c.divisor, 8});
    // The host takes nothing for more than a second: the thread waits with
    // bytes to write, and what its buffer took at first no longer counts.
    fill_host();
    push(*line, line->tx_room());
    ASSERT_TRUE(host_takes_nothing(12));
    // From then on the room stays within a quarter second at the rate, as
    // the program sends on.
    for (int look = 0; look < 5; ++look) {
        size_t room = line->tx_room();
        EXPECT_LE(room, c.room) << "look " << look;
        if (room > 0) push(*line, room);
        ASSERT_TRUE(host_takes_nothing(1)) << "look " << look;
    }
    // A drop (a position request, a cancel) empties the queue at once: the
    // room is all of that quarter second.
    line->tx_drop();
    EXPECT_TRUE(eventually([&] { return line->tx_room() == c.room; })) << line->tx_room();
    // What the host still had (the filler, what the drop did not reach) is
    // read and let go of; then a host that takes everything as it comes
    // gives more.
    ASSERT_TRUE(eventually([&] { return !drain_host(); }));
    size_t most_room = 0;
    for (int round = 0; round < 4; ++round) {
        size_t room = line->tx_room();
        most_room = std::max(most_room, room);
        push(*line, room);
        size_t read = 0;
        ASSERT_TRUE(eventually([&] { return (read += drain_host()) >= room; })) << read << " of " << room;
        ASSERT_TRUE(eventually([&] { return line->tx_room() >= room; })) << "round " << round;
    }
    EXPECT_GT(std::max(most_room, line->tx_room()), c.room);
}

INSTANTIATE_TEST_SUITE_P(Rates, TtySlowHost,
                         ::testing::Values(SlowHostCase{"At19200", 6, 480}, SlowHostCase{"At115200", 1, 2880},
                                           SlowHostCase{"At2400", 48, 256}),
                         [](const ::testing::TestParamInfo<SlowHostCase>& i) { return std::string(i.param.name); });

// The limit for a host that keeps the thread waiting, from what the host
// took in the windows of the thread's look: a quarter second at that pace
// over the last second (at least), between the tty's rate and the queue.
struct HostPaceCase {
    const char* name;
    std::vector<std::pair<size_t, uint64_t>> windows;   // bytes the host took, in ms
    size_t floor;
    size_t limit;
};
void PrintTo(const HostPaceCase& c, std::ostream* os) { *os << c.name; }

class HostPaceRule : public ::testing::TestWithParam<HostPaceCase> {};

TEST_P(HostPaceRule, AQuarterSecondOfWhatTheHostTook) {
    const HostPaceCase& c = GetParam();
    serial_line_detail::HostPace pace;
    for (const auto& [took, ms] : c.windows) pace.window_ended(took, ms * 1000000);
    EXPECT_EQ(pace.backed_up_limit([&] { return c.floor; }), c.limit);
}

std::vector<std::pair<size_t, uint64_t>> windows(int n, size_t took, uint64_t ms,
                                                 std::vector<std::pair<size_t, uint64_t>> before = {}) {
    for (int i = 0; i < n; ++i) before.emplace_back(took, ms);
    return before;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostPaceRule,
    ::testing::Values(
        HostPaceCase{"NothingYet", {}, 480, 480},
        HostPaceCase{"NothingTakenForASecond", windows(10, 0, 100), 480, 480},
        HostPaceCase{"SlowerThanTheRate", windows(10, 100, 100), 480, 480},
        // 2 KiB a tenth of a second: 20 KiB a second, a quarter of it.
        HostPaceCase{"FasterThanTheRate", windows(10, 2048, 100), 480, 5120},
        // The first tenths of a transfer count over a whole second.
        HostPaceCase{"TwoWindowsOnly", windows(2, 2048, 100), 256, 1024},
        // A burst into the host's buffer and then nothing for a second.
        HostPaceCase{"ABurstThenNothing", windows(9, 0, 100, {{12288, 100}}), 480, 3072},
        HostPaceCase{"ABurstASecondAgo", windows(10, 0, 100, {{12288, 100}}), 480, 480},
        // Long windows count by their time: 8 KiB in 0.4 s is 20 KiB a second.
        HostPaceCase{"LongWindows", windows(5, 8192, 400), 256, 5120},
        HostPaceCase{"FarFasterThanTheQueue", windows(10, 1u << 20, 100), 480, 1u << 16}),
    [](const ::testing::TestParamInfo<HostPaceCase>& i) { return std::string(i.param.name); });

// ---- a new pty, with its link ----

TEST(PtyLine, LinkShowsTheSettingsAndCarriesAPeer) {
    TempDir scratch("mt-line");
    std::string dir = scratch.str();
    std::string link = dir + "/com1";
    std::string error;
    auto line = serial_line_open("pty:" + link, error);
    ASSERT_NE(line, nullptr) << error;
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(line->host_path(), target);
    EXPECT_EQ(line->modem_status(), 0) << "nobody has the other end open yet";

    struct Case {
        LineParams settings;
        const char* words[4];
    };
    // A pty keeps the rate and the stop bits; it forces 8 bits without parity.
    const Case cases[] = {{{6, 8}, {" 19200 baud", " cs8", " -parenb", " -cstopb"}},
                          {{12, 8, LineParity::none, true}, {" 9600 baud", " cs8", " -parenb", " cstopb"}},
                          {{1, 8}, {" 115200 baud", " cs8", " -parenb", " -cstopb"}}};
    for (const Case& c : cases) {
        line->set_params(c.settings);
        std::string out = " " + run("stty -F " + link + " -a 2>&1");
        for (char& ch : out)
            if (ch == '\n') ch = ' ';
        for (const char* w : c.words) EXPECT_NE(out.find(w), std::string::npos) << w << " in " << out;
        EXPECT_NE(out.find(" -parmrk"), std::string::npos) << "the program on the slave reads plain bytes";
    }
    line->set_params(LineParams{6, 8});

    int peer = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(eventually([&] { return line->modem_status() == CONNECTED; }));
    send(*line, std::string("\xFF\x00\r\n", 4));
    EXPECT_EQ(read_fd(peer, 4), std::string("\xFF\x00\r\n", 4)) << "raw both ways";
    write_fd(peer, std::string("\x11\x13\xFF\r", 4));
    EXPECT_EQ(receive(*line, 4), std::string("\x11\x13\xFF\r", 4));
    close(peer);
    EXPECT_TRUE(eventually([&] { return line->modem_status() == 0; }));

    // A peer may come back.
    peer = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(eventually([&] { return line->modem_status() == CONNECTED; }));
    write_fd(peer, "again");
    EXPECT_EQ(receive(*line, 5), "again");
    close(peer);

    line->close();
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link is removed at close";
    rmdir(dir.c_str());
}

TEST(PtyLine, RefusesToReplaceAFile) {
    TempDir scratch("mt-line");
    std::string dir = scratch.str();
    std::string file = dir + "/taken";
    std::ofstream(file) << "keep me";
    std::string error;
    auto line = serial_line_open("pty:" + file, error);
    EXPECT_EQ(line, nullptr);
    EXPECT_NE(error.find("is not a symbolic link"), std::string::npos) << error;
    std::ifstream in(file);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me");
    unlink(file.c_str());
    rmdir(dir.c_str());
}

// ---- TCP ----

int listen_local(uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 1);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int connect_local(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// An outgoing tcp: line to a listener of the test's own; `peer` is the far end.
class TcpLine : public ::testing::Test {
protected:
    void connect_out() {
        server = listen_local(port);
        std::string error;
        line = serial_line_open("tcp:127.0.0.1:" + std::to_string(port), error);
        ASSERT_NE(line, nullptr) << error;
        peer = accept(server, nullptr, nullptr);
        ASSERT_GE(peer, 0);
    }
    void TearDown() override {
        if (peer >= 0) close(peer);
        if (server >= 0) close(server);
    }
    uint16_t port = 0;
    int server = -1, peer = -1;
    std::unique_ptr<SerialLine> line;
};

TEST_F(TcpLine, OutgoingCarriesBytesUntilThePeerCloses) {
    ASSERT_NO_FATAL_FAILURE(connect_out());
    EXPECT_EQ(line->modem_status(), CONNECTED);
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    send(*line, all);
    EXPECT_EQ(read_fd(peer, 256), all);
    write_fd(peer, all);
    EXPECT_EQ(receive(*line, 256), all);
    close(peer);
    peer = -1;
    EXPECT_TRUE(eventually([&] { return line->modem_status() == 0; }));
    line->close();
}

TEST_F(TcpLine, CloseLetsWhatWasSentGoOut) {
    ASSERT_NO_FATAL_FAILURE(connect_out());
    std::string block(60000, 'e');
    block.back() = '!';
    send(*line, block);
    line->close();   // at once: the bytes still in the host queue are written first
    EXPECT_EQ(read_fd(peer, block.size()), block);
}

TEST_F(TcpLine, ListenTakesAConnectionAndAnotherAfterIt) {
    std::string error;
    line = serial_line_open("listen:127.0.0.1:0", error);
    ASSERT_NE(line, nullptr) << error;
    std::string where = line->host_path();
    ASSERT_EQ(where.rfind("127.0.0.1:", 0), 0u) << where;
    port = static_cast<uint16_t>(std::stoi(where.substr(10)));
    EXPECT_EQ(line->modem_status(), 0) << "no peer yet";
    send_byte(*line, '-');
    EXPECT_EQ(line->tx_room(), 1u << 16) << "sent to nobody, not queued for a later peer";
    for (int round = 0; round < 2; ++round) {
        peer = connect_local(port);
        ASSERT_GE(peer, 0);
        EXPECT_TRUE(eventually([&] { return line->modem_status() == CONNECTED; }));
        write_fd(peer, "ping");
        EXPECT_EQ(receive(*line, 4), "ping");
        send(*line, "pong");
        EXPECT_EQ(read_fd(peer, 4), "pong");
        close(peer);
        peer = -1;
        EXPECT_TRUE(eventually([&] { return line->modem_status() == 0; }));
    }
    line->close();
}

TEST_F(TcpLine, ListenAddressDefaultsToLoopback) {
    std::string error;
    line = serial_line_open("listen:0", error);
    ASSERT_NE(line, nullptr) << error;
    EXPECT_EQ(line->host_path().rfind("127.0.0.1:", 0), 0u) << line->host_path();
}

// ---- a spawned command ----

TEST(ExecLine, CatEchoesWhatWeSend) {
    std::string error;
    auto line = serial_line_open("exec:cat", error);
    ASSERT_NE(line, nullptr) << error;
    EXPECT_EQ(line->modem_status(), CONNECTED);
    std::string block;
    for (int i = 0; i < 3000; ++i) block.push_back(static_cast<char>(i * 7));
    send(*line, block);
    EXPECT_EQ(receive(*line, block.size()), block);
    line->close();
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the command was reaped";
    EXPECT_EQ(errno, ECHILD);
}

TEST(ExecLine, ACommandThatEndsDropsTheCarrier) {
    std::string error;
    auto line = serial_line_open("exec:printf 'bye'", error);
    ASSERT_NE(line, nullptr) << error;
    EXPECT_EQ(receive(*line, 3), "bye");
    EXPECT_TRUE(eventually([&] { return line->modem_status() == 0; }));
    // Writing to the command that has gone gives EPIPE, not a SIGPIPE that
    // would end this process: the line goes dead and takes anything.
    EXPECT_TRUE(eventually([&] {
        send_byte(*line, 'x');
        return line->tx_room() == (1u << 16);
    }));
    EXPECT_EQ(line->modem_status(), 0);
    line->close();
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// A command that ignores its end of file and SIGTERM still ends with the
// line: close asks, then insists, and reaps it.
TEST(ExecLine, CloseEndsACommandThatIgnoresTheAsking) {
    std::string error;
    auto line = serial_line_open("exec:trap '' TERM; echo ready; exec sleep 600", error);
    ASSERT_NE(line, nullptr) << error;
    EXPECT_EQ(receive(*line, 6), "ready\n") << "the command ignores SIGTERM from here on";
    line->close();
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the command was ended and reaped";
    EXPECT_EQ(errno, ECHILD);
}

// A peer that sends far more than the queue holds while the program takes
// nothing: the bytes wait on the host's side and arrive whole and in order.
TEST(ExecLine, AFloodWaitsForTheProgramAndArrivesWhole) {
    std::string error;
    auto line = serial_line_open("exec:awk 'BEGIN { for (i = 0; i < 40000; i++) printf \"%05d\\n\", i }'", error);
    ASSERT_NE(line, nullptr) << error;
    EXPECT_TRUE(eventually([&] { return line->held() > 60000; })) << "the queue fills first";
    std::string expected;
    char number[8];
    for (int i = 0; i < 40000; ++i) {
        snprintf(number, sizeof number, "%05d\n", i);
        expected += number;
    }
    EXPECT_EQ(receive(*line, expected.size()), expected);
    line->close();
}

// take() is can_receive() and receive() in one call, as an unpaced UART
// fills its FIFO: what a peer that obeys the program's flow control has sent
// by now, up to the room given, in order.
TEST(ExecLine, TakeGivesWhatThePeerHasSentByNowAndNoMore) {
    std::string error;
    auto line = serial_line_open("exec:awk 'BEGIN { for (i = 0; i < 100; i++) printf \"%03d\", i }'", error);
    ASSERT_NE(line, nullptr) << error;
    ASSERT_TRUE(eventually([&] { return line->held() == 300; }));
    constexpr size_t BURST = UnpacedPeer::BURST;
    std::string got;
    uint8_t b[512];
    auto take = [&](size_t n) {
        size_t can = line->can_receive();
        size_t k = line->take(b, nullptr, n);
        EXPECT_EQ(k, std::min(n, can)) << "as much as can_receive() allowed and the room held";
        got.append(reinterpret_cast<const char*>(b), k);
        return k;
    };
    line->set_modem(true, true);   // DTR and RTS raised, as the driver opens the port
    line->next_run();
    EXPECT_EQ(take(16), 16u);
    EXPECT_EQ(take(sizeof b), BURST - 16) << "the rest of this run's burst";
    EXPECT_EQ(take(sizeof b), 0u);
    send_byte(*line, 0x13);   // XOFF: the program holds the peer
    line->next_run();
    EXPECT_EQ(take(sizeof b), 0u) << "held by XOFF";
    send_byte(*line, 0x11);
    line->set_modem(true, false);
    line->next_run();
    EXPECT_EQ(take(sizeof b), 0u) << "held by RTS";
    line->set_modem(true, true);
    line->next_run();
    EXPECT_EQ(take(sizeof b), BURST);
    line->next_run();
    EXPECT_EQ(take(sizeof b), 300 - 2 * BURST) << "what is left";
    std::string expected;
    char number[8];
    for (int i = 0; i < 100; ++i) {
        snprintf(number, sizeof number, "%03d", i);
        expected += number;
    }
    EXPECT_EQ(got, expected);
    line->close();
}

// A fifo named for the command's stderr never holds the open: with nobody
// reading it the line is refused at once, with a reader it carries stderr.
TEST(ExecLine, AFifoForStderrIsRefusedWithoutAReaderAndUsedWithOne) {
    TempDir scratch("mt-line");
    std::string dir = scratch.str();
    std::string fifo = dir + "/err";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    setenv("MAILTERM_EXEC_STDERR", fifo.c_str(), 1);
    // In a child, so that an open that blocks fails the test instead of hanging it.
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        auto line = serial_line_open("exec:true", error);
        _exit(!line && error.find("cannot open " + fifo) == 0 ? 0 : 1);
    }
    int status = -1;
    for (int i = 0; i < 500 && waitpid(child, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (status == -1) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "opening the line blocked on the fifo";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "refused, with the fifo named";
    }

    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string error;
    auto line = serial_line_open("exec:echo oops >&2; echo out", error);
    unsetenv("MAILTERM_EXEC_STDERR");
    ASSERT_NE(line, nullptr) << error;
    EXPECT_EQ(receive(*line, 4), "out\n");
    std::string got;
    EXPECT_TRUE(eventually([&] {
        char buf[16];
        ssize_t k = read(reader, buf, sizeof buf);
        if (k > 0) got.append(buf, static_cast<size_t>(k));
        return got == "oops\n";
    })) << got;
    line->close();
    close(reader);
    unlink(fifo.c_str());
    rmdir(dir.c_str());
}

TEST(ExecLine, StderrGoesToTheNamedFileOrNowhere) {
    TempDir scratch("mt-line");
    std::string dir = scratch.str();
    std::string file = dir + "/err";
    struct Case {
        bool named;
        const char* expected_in_file;
    };
    const Case cases[] = {{true, "oops\n"}, {false, ""}};
    for (const Case& c : cases) {
        // Our own stderr goes to a file meanwhile, to see that nothing reaches it.
        std::string ours = dir + "/ours";
        fflush(stderr);
        int saved = dup(2);
        int f = open(ours.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(f, 2);
        close(f);
        if (c.named)
            setenv("MAILTERM_EXEC_STDERR", file.c_str(), 1);
        else
            unsetenv("MAILTERM_EXEC_STDERR");
        std::string error;
        auto line = serial_line_open("exec:echo oops >&2; echo out", error);
        if (line) {
            EXPECT_EQ(receive(*line, 4), "out\n");
            eventually([&] { return line->modem_status() == 0; });
            line->close();
        }
        dup2(saved, 2);
        close(saved);
        unsetenv("MAILTERM_EXEC_STDERR");
        ASSERT_NE(line, nullptr) << error;
        std::ifstream in(c.named ? file : ours);
        std::stringstream content;
        content << in.rdbuf();
        EXPECT_EQ(content.str(), c.expected_in_file);
        if (c.named) {
            std::ifstream o(ours);
            std::stringstream oc;
            oc << o.rdbuf();
            EXPECT_EQ(oc.str(), "");
        }
        unlink(ours.c_str());
    }
    unlink(file.c_str());
    rmdir(dir.c_str());
}

// ---- our own stdin and stdout, in a child process ----

// Input comes as a pipe (opened again, non-blocking) or as a socket (read as
// the parent left it, blocking). Four KiB fill one read exactly: the thread
// must not then sit in a read for more while the echo waits to go out.
TEST(StdioLine, CarriesBytesAndHangsUpAtEndOfInput) {
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "stdin is a socket" : "stdin is a pipe");
        int to_child[2], from_child[2];
        ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, to_child) : pipe(to_child), 0);
        ASSERT_EQ(pipe(from_child), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            close(to_child[1]);
            close(from_child[0]);
            std::string error;
            auto line = serial_line_open("stdio", error);
            if (!line) _exit(2);
            // Echo upper-cased until the input ends, then report the hang-up.
            for (int i = 0; i < 20000; ++i) {
                uint8_t b, e;
                while (line->receive(&b, &e, 1) == 1) send_byte(*line, static_cast<uint8_t>(std::toupper(b)));
                if (line->modem_status() == 0) break;
                usleep(500);
            }
            bool hung = line->modem_status() == 0;
            for (int i = 0; i < 2000 && line->tx_room() < (1u << 16); ++i) usleep(500);
            line->close();
            _exit(hung ? 0 : 3);
        }
        close(to_child[0]);
        close(from_child[1]);
        std::string block(4096, 'x');
        write_fd(to_child[1], block);
        EXPECT_EQ(read_fd(from_child[0], block.size()), std::string(block.size(), 'X'));
        write_fd(to_child[1], "hello");
        EXPECT_EQ(read_fd(from_child[0], 5), "HELLO");
        close(to_child[1]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the end of input drops the carrier";
        close(from_child[0]);
    }
}

// ---- the program thread is woken when bytes arrive ----

std::atomic<int> wakeups{0};
void count_wakeup() { wakeups.fetch_add(1); }

TEST(LineWakeup, ArrivingBytesWakeTheProgram) {
    serial_line_set_wakeup(count_wakeup);
    std::string error;
    auto line = serial_line_open("exec:cat", error);
    ASSERT_NE(line, nullptr) << error;
    int before = wakeups.load();
    send(*line, "w");
    EXPECT_EQ(receive(*line, 1), "w");
    EXPECT_GT(wakeups.load(), before);
    line->close();
    serial_line_set_wakeup(nullptr);
}

// Bytes that come on a line faster than its rate wake the program however
// few they are: the thread's reads one after another wake it once a batch
// is there or once they stop, never not at all.
TEST_F(TtyLine, FewBytesWakeTheProgramOnceTheReadsStop) {
    serial_line_set_wakeup(count_wakeup);
    std::string error;
    auto line = serial_line_open(slave, error);
    ASSERT_NE(line, nullptr) << error;
    line->wake_when(1, 0);
    for (size_t n : {size_t{1}, size_t{100}, size_t{5000}}) {
        int before = wakeups.load();
        std::string bytes(n, static_cast<char>('a' + n % 26));
        write_fd(master, bytes);
        EXPECT_TRUE(eventually([&] { return wakeups.load() > before; })) << n << " bytes came and did not wake it";
        EXPECT_EQ(receive(*line, n), bytes) << n << " bytes";
    }
    line->close();
    serial_line_set_wakeup(nullptr);
}

// A line slower than the host, on the lines' test time: bytes fewer than the
// program waits for stay in the host's buffer for as long as the rest take
// at the line's rate, and once a batch has come at that rate the next one is
// left to gather as long, so the line's thread wakes once a batch and not
// for each byte or every four character times.
class SlowLine : public TtyLine {
protected:
    static constexpr uint32_t CHAR_US = 521;   // one character at 19200 bit/s
    static constexpr size_t BATCH = 16;
    int peek_fd = -1;   // the slave, to see what its buffer holds
    void SetUp() override {
        TtyLine::SetUp();
        peek_fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(peek_fd, 0);
        serial_line_use_test_time(true);
        serial_line_set_wakeup(count_wakeup);
    }
    void TearDown() override {
        serial_line_set_wakeup(nullptr);
        serial_line_use_test_time(false);
        if (peek_fd >= 0) close(peek_fd);
        TtyLine::TearDown();
    }
    // Writes bytes the line's thread has not read and waits until the slave holds them all.
    void arrive(const std::string& bytes) {
        int before = 0;
        ioctl(peek_fd, FIONREAD, &before);
        write_fd(master, bytes);
        ASSERT_TRUE(eventually([&] {
            int n = 0;
            return ioctl(peek_fd, FIONREAD, &n) == 0 && n >= before + static_cast<int>(bytes.size());
        }));
    }
};

TEST_F(SlowLine, WakesOnceTheBatchIsThereAndSleepsUntilTheNext) {
    std::string error;
    auto line = serial_line_open(slave, error);
    ASSERT_NE(line, nullptr) << error;
    line->wake_when(BATCH, 4ull * CHAR_US * 1000);

    // A first batch at the line's rate, four bytes each four character times:
    // the program is woken once, when the sixteenth is there.
    int before = wakeups.load();
    std::string first(4, 'a');
    write_fd(master, first);
    ASSERT_TRUE(eventually([&] { return line->held() == 4; }));
    for (int piece = 1; piece < 4; ++piece) {
        std::string four(4, static_cast<char>('a' + piece));
        arrive(four);
        first += four;
        serial_line_advance_test_time(4 * CHAR_US);
        if (piece < 3) {
            ASSERT_TRUE(eventually([&] { return line->held() == first.size(); }));
            EXPECT_EQ(wakeups.load(), before) << "woken at " << first.size() << " bytes";
        }
    }
    ASSERT_TRUE(eventually([&] { return wakeups.load() > before; }));
    EXPECT_EQ(receive(*line, BATCH), first);

    // The next batch is left to gather from the wake-up on: its first bytes
    // do not wake the thread.
    before = wakeups.load();
    std::string next(BATCH, 'n');
    arrive(next);
    serial_line_advance_test_time((BATCH - 2) * CHAR_US);
    EXPECT_EQ(line->held(), 0u) << "read the next batch before it could have come";
    serial_line_advance_test_time(2 * CHAR_US);
    ASSERT_TRUE(eventually([&] { return wakeups.load() > before; }));
    EXPECT_EQ(receive(*line, BATCH), next);

    // The line falls silent, then a byte comes: the other fifteen take
    // fifteen character times, and on a slow line the thread leaves them
    // that long, past the four of the character timeout.
    serial_line_advance_test_time((BATCH + 8) * CHAR_US);
    before = wakeups.load();
    write_fd(master, "z");
    ASSERT_TRUE(eventually([&] { return line->held() == 1; }));
    std::string rest(BATCH - 1, 'r');
    arrive(rest);
    serial_line_advance_test_time((BATCH - 3) * CHAR_US);
    EXPECT_EQ(line->held(), 1u) << "read before the batch could have come";
    EXPECT_EQ(wakeups.load(), before) << "woken for fewer bytes than it waits for";
    serial_line_advance_test_time(2 * CHAR_US);
    ASSERT_TRUE(eventually([&] { return wakeups.load() > before; }));
    EXPECT_EQ(receive(*line, BATCH), "z" + rest);
    line->close();
}

// A line faster than its rate (reads of many batches) is read on at once,
// with no nap between its reads.
TEST_F(SlowLine, ALineFasterThanItsRateIsNotLeftToGather) {
    std::string error;
    auto line = serial_line_open(slave, error);
    ASSERT_NE(line, nullptr) << error;
    line->wake_when(BATCH, 4ull * CHAR_US * 1000);
    write_fd(master, "a");
    ASSERT_TRUE(eventually([&] { return line->held() == 1; }));
    // More than the pty holds at once: the writer waits for the thread's reads.
    std::string flood(32768, 'f');
    std::thread writer([&] {
        for (size_t off = 0; off < flood.size();) {
            ssize_t k = write(master, flood.data() + off, flood.size() - off);
            if (k <= 0) break;
            off += static_cast<size_t>(k);
        }
    });
    ASSERT_TRUE(eventually([&] {
        int n = 0;
        return ioctl(peek_fd, FIONREAD, &n) == 0 && n >= static_cast<int>(4 * BATCH);
    }));
    // The nap for the first batch ends; time stands still from then on.
    serial_line_advance_test_time(BATCH * CHAR_US);
    std::string got = receive(*line, 1 + flood.size());
    EXPECT_EQ(got.size(), 1 + flood.size()) << "the reads after the first waited for time that did not pass";
    EXPECT_TRUE(got == "a" + flood);
    writer.join();
    line->close();
}

}  // namespace
