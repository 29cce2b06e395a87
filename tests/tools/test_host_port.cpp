// The port on host descriptors: bytes in order and in large writes over a
// real socket pair, the carrier as the descriptors' state, a peer that stops
// reading, a closed peer, descriptors that are no line, a terminal given back
// as it was, the cancel flush, and descriptors whose every call fails with
// EAGAIN or EINTR (the waits still end, on the test clock).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "host_port.h"
#include "pc/dos/dos.h"
#include "pc/machine.h"
#include "serial/ring.h"
#include "support/temp_dir.h"
#include "zmodem/zmodem.h"

namespace fs = std::filesystem;

namespace {

// A socket pair: the port on one end, the test on the other.
struct Pair {
    int port = -1;
    int peer = -1;
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            port = sv[0];
            peer = sv[1];
        }
    }
    ~Pair() {
        if (port >= 0) close(port);
        if (peer >= 0) close(peer);
    }
    std::string drain_peer() {
        std::string got;
        char buf[65536];
        fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
        for (;;) {
            ssize_t n = read(peer, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
};

// Counts the writes that reach the host and their sizes.
std::vector<size_t> write_sizes;
ssize_t counting_write(int fd, const void* data, size_t n) {
    ssize_t r = ::write(fd, data, n);
    if (r > 0) write_sizes.push_back(static_cast<size_t>(r));
    return r;
}
ssize_t plain_read(int fd, void* buffer, size_t n) { return ::read(fd, buffer, n); }
int plain_poll(pollfd* fds, nfds_t n, int ms) { return ::poll(fds, n, ms); }
const HostCalls counting_calls = {plain_read, counting_write, plain_poll};

// Every call fails with the errno the test chose; poll says ready at once.
int failing_errno = EAGAIN;
ssize_t failing_read(int, void*, size_t) {
    errno = failing_errno;
    return -1;
}
ssize_t failing_write(int, const void*, size_t) {
    errno = failing_errno;
    return -1;
}
int failing_poll(pollfd* fds, nfds_t n, int) {
    if (failing_errno == EINTR) {
        errno = EINTR;
        return -1;
    }
    for (nfds_t i = 0; i < n; ++i) fds[i].revents = fds[i].events;
    return static_cast<int>(n);
}
const HostCalls failing_calls = {failing_read, failing_write, failing_poll};

class HostPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine_reset_for_test();
        std::signal(SIGPIPE, SIG_IGN);
        write_sizes.clear();
    }
    void TearDown() override { dos_use_host_clock(); }
};

TEST_F(HostPortTest, BytesGoOutInOrderInWritesOfManySubpackets) {
    Pair p;
    ASSERT_GE(p.port, 0);
    HostPort port(p.port, p.port, counting_calls);
    ASSERT_EQ(port.open(), 0) << port.why();
    // 200 KiB in engine-sized blocks, as FlushTx hands them over.
    std::string sent;
    std::string got;
    for (int i = 0; i < 50; ++i) {
        std::string block(4096, '\0');
        for (size_t k = 0; k < block.size(); ++k) block[k] = static_cast<char>((i * 131 + k * 7) & 0xFF);
        ASSERT_EQ(port.write_block_timed(reinterpret_cast<const uint8_t*>(block.data()), 4096, 5000), 0);
        sent += block;
        got += p.drain_peer();
    }
    ASSERT_TRUE(port.drain(5000));
    got += p.drain_peer();
    EXPECT_TRUE(got == sent) << "got " << got.size() << " of " << sent.size() << " bytes";
    ASSERT_FALSE(write_sizes.empty());
    // Every write but the last (the drain of what was left) carries many subpackets.
    for (size_t i = 0; i + 1 < write_sizes.size(); ++i) EXPECT_GE(write_sizes[i], 8192u) << "write " << i;
}

TEST_F(HostPortTest, AReadTakesWhatIsThereAndTheCarrierDropsOnlyOnceItIsTaken) {
    Pair p;
    HostPort port(p.port, p.port);
    ASSERT_EQ(port.open(), 0);
    EXPECT_EQ(port.carrier(), 1);
    std::string data(100000, 'x');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
    ASSERT_EQ(write(p.peer, data.data(), data.size() > 60000 ? 60000 : data.size()), 60000);
    close(p.peer);
    p.peer = -1;
    std::string got;
    uint8_t buf[2049];
    while (got.size() < 60000) {
        int16_t r = port.read_block_timed(buf, 2048, 1000);
        got.append(reinterpret_cast<char*>(buf), port.count);
        if (r != 0) break;
        // The peer has closed, but bytes it sent are still here: no lost carrier yet.
        if (got.size() < 60000) {
            EXPECT_EQ(port.carrier(), 1) << "at " << got.size();
        }
    }
    EXPECT_EQ(got, data.substr(0, 60000));
    EXPECT_EQ(port.read_byte_timed(50), RS232_TIMEOUT);
    EXPECT_TRUE(port.input_ended());
    EXPECT_EQ(port.carrier(), 0);
}

TEST_F(HostPortTest, APeerThatStopsReadingHoldsTheWriteUntilItsTimeout) {
    Pair p;
    HostPort port(p.port, p.port);
    ASSERT_EQ(port.open(), 0);
    std::vector<uint8_t> block(4096, 0x55);
    int16_t r = 0;
    uint32_t queued = 0;
    // The socket's buffers fill, then ours; from then on a write waits and ends at its time-out.
    for (int i = 0; i < 4096 && r == 0; ++i) {
        r = port.write_block_timed(block.data(), 4096, 100);
        queued += port.count;
    }
    EXPECT_EQ(r, RS232_TIMEOUT);
    EXPECT_LT(port.count, 4096);
    EXPECT_EQ(port.carrier(), 1);   // a slow peer is still a peer
    // What the peer reads later is every byte that was taken, none lost.
    std::string got = p.drain_peer();
    while (port.tx_count() > 0) {
        port.drain(100);
        got += p.drain_peer();
    }
    got += p.drain_peer();
    EXPECT_EQ(got.size(), queued);
}

TEST_F(HostPortTest, APeerThatClosesDropsTheCarrierAtTheNextWrite) {
    Pair p;
    HostPort port(p.port, p.port);
    ASSERT_EQ(port.open(), 0);
    shutdown(p.peer, SHUT_RD);
    std::vector<uint8_t> block(40000, 1);
    int16_t r = port.write_block_timed(block.data(), 40000, 1000);
    if (r == 0) r = port.drain(1000) ? 0 : RS232_ERROR;
    EXPECT_TRUE(port.output_broken());
    EXPECT_EQ(port.carrier(), 0);
    EXPECT_EQ(port.write_block(block.data(), 10), RS232_ERROR);
}

struct NoLineCase {
    const char* words;
    int (*make)(const fs::path& dir, bool input);
    const char* says;
};

void PrintTo(const NoLineCase& c, std::ostream* os) { *os << c.words; }

int regular_file(const fs::path& dir, bool) {
    return ::open((dir / "plain").c_str(), O_RDWR | O_CREAT, 0600);
}
int closed_descriptor(const fs::path&, bool) {
    int fd = ::open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
}
int folder(const fs::path& dir, bool) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY); }

class NoLine : public ::testing::TestWithParam<std::tuple<NoLineCase, bool>> {};

TEST_P(NoLine, IsRefusedWithALineThatSaysWhich) {
    const NoLineCase& c = std::get<0>(GetParam());
    bool input = std::get<1>(GetParam());
    TempDir scratch("mt_hostport");
    fs::path dir = scratch.path();
    Pair p;
    int bad = c.make(dir, input);
    HostPort port(input ? bad : p.port, input ? p.port : bad);
    EXPECT_LT(port.open(), 0);
    EXPECT_LT(port.status, 0);
    std::string why = port.why();
    EXPECT_NE(why.find(input ? "standard input" : "standard output"), std::string::npos) << why;
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    // A refused port's timed operations return its status at once.
    EXPECT_EQ(port.read_byte_timed(1000), port.status);
    if (bad >= 0) close(bad);
}

const NoLineCase no_lines[] = {
    {"regular_file", regular_file, "regular file"},
    {"closed_descriptor", closed_descriptor, "not open"},
    {"folder", folder, "folder"},
};

INSTANTIATE_TEST_SUITE_P(Descriptors, NoLine, ::testing::Combine(::testing::ValuesIn(no_lines), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<NoLineCase, bool>>& i) {
                             return std::string(std::get<0>(i.param).words) +
                                    (std::get<1>(i.param) ? "_as_input" : "_as_output");
                         });

TEST_F(HostPortTest, OnATerminalEachBlockGoesAtOnceInAWriteOfItsOwn) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    {
        HostPort port(slave, slave, counting_calls);
        ASSERT_EQ(port.open(), 0) << port.why();
        // Blocks as FlushTx hands them over: subpackets of their framed
        // sizes, a header, and one longer than a write carries.
        const size_t blocks[] = {1066, 21, 1049, 1100, HostPort::TTY_WRITE + 952, 7};
        std::string sent, got;
        std::vector<size_t> expected;
        for (size_t b = 0; b < std::size(blocks); ++b) {
            std::string block(blocks[b], '\0');
            for (size_t k = 0; k < block.size(); ++k) block[k] = static_cast<char>((b * 131 + k * 7) & 0xFF);
            ASSERT_EQ(port.write_block(reinterpret_cast<const uint8_t*>(block.data()), static_cast<uint16_t>(block.size())),
                      0);
            sent += block;
            for (size_t left = blocks[b]; left > 0; left -= std::min(left, HostPort::TTY_WRITE))
                expected.push_back(std::min(left, HostPort::TTY_WRITE));
            // Each block is on the line before the next is handed over.
            EXPECT_EQ(port.tx_count(), 0) << "block " << b << " waits in the queue";
            char buf[8192];
            while (got.size() < sent.size()) {
                pollfd pf{master, POLLIN, 0};
                ASSERT_EQ(poll(&pf, 1, 5000), 1) << "block " << b << " is not on the line";
                ssize_t n = read(master, buf, sizeof buf);
                ASSERT_GT(n, 0);
                got.append(buf, static_cast<size_t>(n));
            }
        }
        EXPECT_TRUE(got == sent) << "got " << got.size() << " of " << sent.size() << " bytes";
        EXPECT_EQ(write_sizes, expected);
        port.restore();
    }
    close(master);
    close(slave);
}

TEST_F(HostPortTest, ATerminalIsRawWhileHeldAndGivenBackAsItWas) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);
    int flags_before = fcntl(slave, F_GETFL);
    {
        HostPort port(slave, slave);
        ASSERT_EQ(port.open(), 0) << port.why();
        termios during{};
        tcgetattr(slave, &during);
        EXPECT_FALSE(during.c_lflag & (ICANON | ECHO));
        EXPECT_FALSE(during.c_iflag & (IXON | ICRNL));
        EXPECT_FALSE(during.c_oflag & OPOST);
        // Every byte value crosses unchanged.
        uint8_t all[256];
        for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
        ASSERT_EQ(write(master, all, 256), 256);
        uint8_t got[257];
        EXPECT_EQ(port.read_block_timed(got, 256, 2000), 0);
        EXPECT_EQ(std::memcmp(got, all, 256), 0);
        port.restore();
    }
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    // The shared descriptor stays as it was: ours was a copy.
    EXPECT_EQ(fcntl(slave, F_GETFL), flags_before);
    close(master);
    close(slave);
}

TEST_F(HostPortTest, ASharedDescriptorGetsItsFlagsBack) {
    Pair p;
    int before = fcntl(p.port, F_GETFL);
    ASSERT_FALSE(before & O_NONBLOCK);
    {
        // stdin and stdout as one socket under two numbers, as socat gives them.
        int copy = dup(p.port);
        HostPort port(p.port, copy);
        ASSERT_EQ(port.open(), 0);
        EXPECT_TRUE(fcntl(p.port, F_GETFL) & O_NONBLOCK);
        port.restore();
        close(copy);
    }
    EXPECT_EQ(fcntl(p.port, F_GETFL), before);
}

TEST_F(HostPortTest, PurgeTxDropsWhatIsQueuedBeforeTheAbortGoesOut) {
    Pair p;
    HostPort port(p.port, p.port);
    ASSERT_EQ(port.open(), 0);
    std::vector<uint8_t> data(1000, 'd');
    ASSERT_EQ(port.write_block(data.data(), 1000), 0);
    EXPECT_EQ(port.tx_count(), 1000);
    EXPECT_EQ(port.purge_tx(), 0);
    EXPECT_EQ(port.tx_count(), 0);
    const uint8_t abort_bytes[] = {0x18, 0x18, 0x18, 0x18, 0x18};
    ASSERT_EQ(port.write_block(abort_bytes, 5), 0);
    ASSERT_TRUE(port.drain(1000));
    EXPECT_EQ(p.drain_peer(), std::string(5, '\x18'));
}

TEST_F(HostPortTest, PurgeRxDropsWhatCameWithoutWaitingForTheStreamToStop) {
    Pair p;
    HostPort port(p.port, p.port);
    ASSERT_EQ(port.open(), 0);
    std::string junk(5000, 'j');
    ASSERT_EQ(write(p.peer, junk.data(), junk.size()), 5000);
    EXPECT_EQ(port.read_byte_timed(1000), 'j');
    EXPECT_EQ(port.purge_rx(), 0);
    EXPECT_EQ(port.rx_waiting(), 0);
    ASSERT_EQ(write(p.peer, "k", 1), 1);
    EXPECT_EQ(port.read_byte_timed(1000), 'k');
}

// With idle time skipped (the tests' MAILTERM_SKIP_IDLE), a wait on a line
// that stays silent moves the clock on as the emulated path's idle reads do,
// so a long time-out passes in a fraction of its real time.
TEST_F(HostPortTest, ASilentLineSkipsIdleTimeWhenAsked) {
    Pair p;
    HostPort port(p.port, p.port);
    ASSERT_EQ(port.open(), 0);
    dos_skip_idle_time(50, 30000);
    auto real_start = std::chrono::steady_clock::now();
    int32_t start = clock_ms();
    EXPECT_EQ(port.read_byte_timed(60000), RS232_TIMEOUT);
    int32_t waited = clock_since(start);
    auto real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - real_start);
    dos_skip_idle_time(0, 0);
    EXPECT_GE(waited, 60000);
    EXPECT_GE(waited - real.count(), 30000) << "no idle step was skipped";
    // A byte that comes is taken as ever.
    ASSERT_EQ(write(p.peer, "k", 1), 1);
    EXPECT_EQ(port.read_byte_timed(1000), 'k');
}

// Descriptors whose every call fails: the timed operations end at their
// time-outs, nothing is taken as a byte, and the carrier stays (a silent line
// is no lost one). The test clock moves on with every read.
class FailingCalls : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        machine_reset_for_test();
        failing_errno = GetParam();
        dos_use_test_clock(DosDate{2026, 1, 1, 4}, 12 * 3600000, 50);
    }
    void TearDown() override { dos_use_host_clock(); }
};

TEST_P(FailingCalls, WaitsEndAtTheirTimeouts) {
    Pair p;
    HostPort port(p.port, p.port, failing_calls);
    ASSERT_EQ(port.open(), 0);
    EXPECT_EQ(port.read_byte_timed(2000), RS232_TIMEOUT);
    uint8_t buf[65];
    EXPECT_EQ(port.read_block_timed(buf, 64, 2000), RS232_TIMEOUT);
    EXPECT_EQ(port.count, 0);
    std::vector<uint8_t> block(4096, 7);
    int16_t r = 0;
    for (int i = 0; i < 40 && r == 0; ++i) r = port.write_block_timed(block.data(), 4096, 2000);
    EXPECT_EQ(r, RS232_TIMEOUT);
    EXPECT_EQ(port.carrier(), 1);
    EXPECT_GT(port.empty_calls(), 0u);
}

// The engine on such a line: a send ends as one whose receiver does not
// answer, a receive as one whose sender does not; neither hangs.
TEST_P(FailingCalls, TheEngineEndsWithAClearLine) {
    TempDir scratch("mt_hostport");
    fs::path dir = scratch.path();
    {
        FILE* f = std::fopen((dir / "a.bin").c_str(), "wb");
        std::fputs("data", f);
        std::fclose(f);
    }
    ASSERT_TRUE(dos_map_drive(3, dir.string()));
    Pair p;
    struct Lines : Zmodem {
        using Zmodem::Zmodem;
        std::string text;
        void StatusLine(char* line) override { text += std::string(line) + "\n"; }
        void ProgressLine(char* line, bool) override { text += std::string(line) + "\n"; }
    };
    {
        HostPort port(p.port, p.port, failing_calls);
        ASSERT_EQ(port.open(), 0);
        Lines engine(&port);
        char name[] = "D:\\a.bin";
        char* list[] = {name, nullptr};
        EXPECT_NE(engine.Send(list), 0) << engine.text;
        EXPECT_FALSE(engine.AllWhole());
        // Its few header bytes fit the port's queue, so it is the answer that never comes.
        EXPECT_NE(engine.text.find("a.bin: no answer from the receiver, not sent"), std::string::npos) << engine.text;
    }
    {
        HostPort port(p.port, p.port, failing_calls);
        ASSERT_EQ(port.open(), 0);
        Lines engine(&port);
        engine.receive_folder = "D:\\";
        engine.Receive(nullptr);
        EXPECT_FALSE(engine.AllWhole());
        EXPECT_TRUE(engine.text.find("Line held") != std::string::npos ||
                    engine.text.find("Try later, sender doesn't answer") != std::string::npos)
            << engine.text;
        EXPECT_STREQ(engine.ClosingLine(), "Nothing received");
    }
}

INSTANTIATE_TEST_SUITE_P(Errors, FailingCalls, ::testing::Values(EAGAIN, EINTR),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(i.param == EAGAIN ? "again_at_every_call" : "interrupted_at_every_call");
                         });

}  // namespace
