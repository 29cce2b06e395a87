// What a person sees of a transfer in the Zmodem window: the newest line in
// view once the window holds more lines than it shows (thousands of them, or
// across a resize of the terminal), a failed send's "Error sending file"
// before its closing line, a receive the sender closes at once called
// complete, the end of a long received name, and a tcp: line refused at
// start tried again by the next transfer, its reason told once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ostream>
#include <regex>
#include <thread>

#include "test_walk_fixture.h"

namespace walk {
namespace {

// The Zmodem window's rows on the screen.
constexpr int FIRST = 3;
constexpr int LAST = 23;

class View : public ZmodemWalk {
protected:
    void SetUp() override {
        ZmodemWalk::SetUp();
        fs::create_directories(mails);
    }
    // Leaves the Zmodem window and opens it again `times` times: each opening
    // adds the line-state row(s), until the window holds more than it shows.
    bool fill_window(e2e::Terminal& t, int times) {
        for (int i = 0; i < times; ++i) {
            t.key(e2e::Key::Esc);
            if (!focused(t, "Email body")) return false;
            if (!open_zmodem(t)) return false;
        }
        return true;
    }
    static bool progress_on(const e2e::Terminal& t, int row, const std::string& name, const std::string& total) {
        std::regex re("^" + name + "  [0-9]+ of " + total + " \\([0-9]+%\\)");
        return std::regex_search(inner(t, row), re);
    }
    static size_t count_of(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

// With no line on the port every Ctrl-F5 adds three lines at once; after the
// eighth the window holds more than its 21 rows, and the closing line is
// still the last row shown.
TEST_F(View, TheClosingLineStaysInViewWhenTheWindowIsFull) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    ASSERT_TRUE(open_zmodem(t)) << t.screen();
    for (int i = 0; i < 8; ++i) {
        t.key(e2e::Key::F5, e2e::CTRL);
        ASSERT_TRUE(t.wait_quiet()) << t.screen();
    }
    ASSERT_TRUE(t.wait_for_row_text(LAST, "Nothing received: the port has no line")) << t.screen();
    EXPECT_EQ(inner(t, LAST - 1), "Starting to receive...") << t.screen();
    EXPECT_EQ(inner(t, LAST - 2), "COM1: no line (MAILTERM_COM1 is unset)") << t.screen();
    // The older lines are above the view, where PgUp finds them.
    t.key(e2e::Key::PgUp);
    EXPECT_TRUE(t.wait_for_row_text(LAST, "Starting to receive...")) << t.screen();
    EXPECT_EQ(inner(t, FIRST), "COM1: no line (MAILTERM_COM1 is unset)") << t.screen();
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

// Thousands of lines: the newest is still the last row shown, and the
// window's frame is whole.
TEST_F(View, AfterThousandsOfLinesTheNewestIsTheLastRow) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    ASSERT_TRUE(open_zmodem(t)) << t.screen();
    std::string burst;
    for (int i = 0; i < 20; ++i) burst += e2e::key_bytes(e2e::Key::F5, e2e::CTRL);
    for (int round = 0; round < 60; ++round) {
        t.send(burst);
        ASSERT_TRUE(t.wait_quiet(50)) << t.screen();
    }
    // The bursts may outrun the keyboard's buffer; one more key, alone, ends it.
    t.key(e2e::Key::F5, e2e::CTRL);
    ASSERT_TRUE(t.wait_quiet()) << t.screen();
    EXPECT_EQ(inner(t, LAST), "Nothing received: the port has no line") << t.screen();
    EXPECT_EQ(inner(t, LAST - 1), "Starting to receive...") << t.screen();
    EXPECT_EQ(inner(t, LAST - 2), "COM1: no line (MAILTERM_COM1 is unset)") << t.screen();
    EXPECT_EQ(t.row(LAST + 1).rfind("╚═", 0), 0u) << t.screen();
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

// A receive from sz on a paced line into a window already full: the progress
// line moves on the last row, also across a resize of the terminal, and the
// outcome and the closing line end the view.
TEST_F(View, TheProgressLineOfAReceiveShowsOnTheLastRow) {
    std::string bytes = random_bytes(12000, 21);
    e2e::Terminal t;
    ASSERT_TRUE(start_with_paced_sender(t, "paced.bin", bytes)) << t.screen();
    // Each opening shows the line and its state on two rows (the command is long).
    ASSERT_TRUE(fill_window(t, 11)) << t.screen();
    t.key(e2e::Key::F5, e2e::CTRL);
    ASSERT_TRUE(t.wait_until([&] { return progress_on(t, LAST, "paced.bin", "12000"); }, 20000)) << t.screen();
    t.resize(30, 100);
    ASSERT_TRUE(t.wait_quiet()) << t.screen();
    t.resize(25, 80);
    ASSERT_TRUE(t.wait_until([&] { return progress_on(t, LAST, "paced.bin", "12000") || t.contains("Receive complete"); },
                             20000))
        << t.screen();
    ASSERT_TRUE(t.wait_for_row_text(LAST, "Receive complete", 60000)) << t.screen();
    EXPECT_EQ(inner(t, LAST - 1), "AckZFIN") << t.screen();
    EXPECT_EQ(inner(t, LAST - 2).rfind("Received paced.bin: 12000 bytes in ", 0), 0u) << t.screen();
    EXPECT_EQ(read_file(mails + "/Received/paced.bin"), bytes);
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

// The same for a send to rz: the progress line shows on the last row.
TEST_F(View, TheProgressLineOfASendShowsOnTheLastRow) {
    std::string bytes = random_bytes(12000, 22);
    write_file(mails + "/SEND.BIN", bytes);
    e2e::Options o = options();
    set_env(o, "MAILTERM_COM1", "exec:cd '" + out + "' && exec rz -b -y,paced");
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    ASSERT_TRUE(open_files(t));
    ASSERT_TRUE(pick(t, "SEND.BIN", "C:\\KORVANE\\Mails\\SEND.BIN")) << t.screen();
    t.key(e2e::Key::Esc);
    ASSERT_TRUE(focused(t, "Email body")) << t.screen();
    ASSERT_TRUE(open_zmodem(t)) << t.screen();
    ASSERT_TRUE(fill_window(t, 11)) << t.screen();
    t.key(e2e::Key::F5, e2e::SHIFT);
    ASSERT_TRUE(t.wait_until([&] { return progress_on(t, LAST, "SEND.BIN", "12000"); }, 20000)) << t.screen();
    ASSERT_TRUE(t.wait_for_row_text(LAST, "Send complete", 60000)) << t.screen();
    EXPECT_EQ(inner(t, LAST - 1).rfind("Sent SEND.BIN: 12000 bytes in ", 0), 0u) << t.screen();
    EXPECT_EQ(read_file(out + "/SEND.BIN"), bytes);
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

// A send that fails says "Error sending file", then how it ended.
struct FailCase {
    const char* name;
    const char* com1;      // MAILTERM_COM1, null for unset
    const char* closing;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class FailedSend : public View, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailedSend, SaysErrorSendingFileThenTheClosingLine) {
    const FailCase& c = GetParam();
    write_file(mails + "/DATA.BIN", random_bytes(3000, 23));
    e2e::Options o = options();
    if (c.com1) set_env(o, "MAILTERM_COM1", c.com1);
    // A receiver that never answers costs its time-outs on the skipped clock.
    set_env(o, "MAILTERM_SKIP_IDLE", "50:30000");
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    ASSERT_TRUE(open_files(t));
    ASSERT_TRUE(pick(t, "DATA.BIN", "C:\\KORVANE\\Mails\\DATA.BIN")) << t.screen();
    t.key(e2e::Key::Esc);
    ASSERT_TRUE(focused(t, "Email body")) << t.screen();
    ASSERT_TRUE(open_zmodem(t)) << t.screen();
    t.key(e2e::Key::F5, e2e::SHIFT);
    ASSERT_TRUE(t.wait_for_text(c.closing, 30000)) << t.screen();
    ASSERT_TRUE(t.wait_quiet()) << t.screen();
    int r = row_of(t, "║" + std::string(c.closing));
    ASSERT_GT(r, FIRST) << t.screen();
    EXPECT_EQ(inner(t, r), c.closing) << t.screen();
    EXPECT_EQ(inner(t, r - 1), "Error sending file") << t.screen();
    EXPECT_FALSE(t.contains("Send complete")) << t.screen();
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedSend,
                         ::testing::Values(FailCase{"NoLine", nullptr, "Nothing sent: the port has no line"},
                                           FailCase{"SilentReceiver", "exec:sleep 60", "Nothing sent"}),
                         [](const auto& i) { return std::string(i.param.name); });

// A sender that closes the session at once (its ZFIN, then "OO") has sent
// everything it meant to: the receive is complete.
TEST_F(View, ASenderThatEndsAtOnceGivesReceiveComplete) {
    e2e::Options o = options();
    set_env(o, "MAILTERM_COM1", "exec:printf '**\\030B0800000000022d\\r\\n'; sleep 1; printf OO; sleep 1");
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    ASSERT_TRUE(open_zmodem(t)) << t.screen();
    t.key(e2e::Key::F5, e2e::CTRL);
    ASSERT_TRUE(t.wait_for_text("AckZFIN", 10000)) << t.screen();
    ASSERT_TRUE(t.wait_for_text("Receive complete", 10000)) << t.screen();
    EXPECT_FALSE(t.contains("Nothing received")) << t.screen();
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

// A file of a 125-character name whose name is taken gets a numbered one;
// the outcome line keeps the end that tells it, within the window.
TEST_F(View, TheNumberedNameOfALongFileShowsItsEnd) {
    // Its numbered name is 125 characters, as long as a received name may be.
    std::string name = std::string(118, 'N') + "X.TXT";
    fs::create_directories(mails + "/Received");
    write_file(mails + "/Received/" + name, "there before\r\n");
    write_file(dir / name, "the new one\r\n");
    e2e::Options o = options();
    set_env(o, "MAILTERM_COM1", "exec:cd '" + dir.path() + "' && exec sz -b '" + name + "'");
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    ASSERT_TRUE(open_zmodem(t)) << t.screen();
    t.key(e2e::Key::F5, e2e::CTRL);
    ASSERT_TRUE(t.wait_for_text("Receive complete", 20000)) << t.screen();
    ASSERT_TRUE(t.wait_quiet()) << t.screen();
    int r = row_of(t, "NNX-1.TXT: 13 bytes in ");
    ASSERT_GE(r, FIRST) << t.screen();
    EXPECT_EQ(inner(t, r).rfind("Received ...NNN", 0), 0u) << t.screen();
    // Nothing runs into the frame: the row's right edge is the frame's, and
    // the status line too wide for the window goes on on the next row.
    EXPECT_EQ(t.cells(r, 79, 1), "║") << t.screen();
    int origin = row_of(t, "origin from:");
    ASSERT_GE(origin, FIRST) << t.screen();
    EXPECT_EQ(inner(t, origin), "origin from:" + std::string(30, 'N') + " saved") << t.screen();
    EXPECT_EQ(inner(t, origin + 1).rfind("  as:.\\NNN", 0), 0u) << t.screen();
    EXPECT_EQ(read_file(mails + "/Received/" + std::string(118, 'N') + "X-1.TXT"), "the new one\r\n");
    EXPECT_EQ(read_file(mails + "/Received/" + name), "there before\r\n");
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

// ---- a tcp: line refused at start ----

// A port of the loopback address nobody listens on (yet).
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

int listen_on(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The shell command that runs sz on an accepted connection.
std::string sz_on(int fd, const std::string& file) {
    return "sz -b '" + file + "' <&" + std::to_string(fd) + " >&" + std::to_string(fd) + " 2>/dev/null";
}

TEST_F(View, ATcpLineRefusedAtStartConnectsAtTheNextTransfer) {
    int port = free_port();
    ASSERT_GT(port, 0);
    std::string where = "127.0.0.1:" + std::to_string(port);
    std::string bytes = random_bytes(5000, 24);
    write_file(dir / "over.bin", bytes);
    e2e::Options o = options();
    set_env(o, "MAILTERM_COM1", "tcp:" + where);
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    ASSERT_TRUE(open_zmodem(t)) << t.screen();
    ASSERT_TRUE(t.wait_for_text("COM1: tcp " + where + ": connection refused")) << t.screen();
    // Now somebody listens: sz on the connection the program makes.
    int server = listen_on(port);
    ASSERT_GE(server, 0);
    std::atomic<int> rc{-1};
    std::thread peer([&] {
        int fd = accept(server, nullptr, nullptr);
        if (fd < 0) return;
        rc = std::system(sz_on(fd, dir / "over.bin").c_str());
        close(fd);
    });
    t.key(e2e::Key::F5, e2e::CTRL);
    bool done = t.wait_for_text("Receive complete", 20000);
    shutdown(server, SHUT_RDWR);
    close(server);
    peer.join();
    ASSERT_TRUE(done) << t.screen();
    EXPECT_TRUE(t.contains("COM1: tcp " + where + ", 19200 8N1, peer connected")) << t.screen();
    EXPECT_EQ(read_file(mails + "/Received/over.bin"), bytes);
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
    // Connected since: the refusal of the start is no longer told.
    EXPECT_EQ(count_of(t.output(), "cannot connect to " + where), 0u) << t.output();
}

// A peer that closed its connection: the next transfer connects again, on
// the settings the port had.
TEST_F(View, ATcpLineWhosePeerClosedConnectsAgainAtTheNextTransfer) {
    int port = free_port();
    ASSERT_GT(port, 0);
    int server = listen_on(port);
    ASSERT_GE(server, 0);
    std::string where = "127.0.0.1:" + std::to_string(port);
    std::string bytes = random_bytes(5000, 25);
    write_file(dir / "again.bin", bytes);
    std::atomic<bool> first_closed{false};
    std::thread peer([&] {
        int first = accept(server, nullptr, nullptr);
        if (first < 0) return;
        close(first);
        first_closed = true;
        int fd = accept(server, nullptr, nullptr);
        if (fd < 0) return;
        (void)std::system(sz_on(fd, dir / "again.bin").c_str());
        close(fd);
    });
    e2e::Options o = options();
    set_env(o, "MAILTERM_COM1", "tcp:" + where);
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    ASSERT_TRUE(t.wait_until([&] { return first_closed.load(); }));
    ASSERT_TRUE(open_zmodem(t)) << t.screen();
    ASSERT_TRUE(t.wait_for_text("peer not connected")) << t.screen();
    ASSERT_TRUE(serves_the_menu(t)) << t.screen();   // 600 baud from now on
    t.key(e2e::Key::F5, e2e::CTRL);
    bool done = t.wait_for_text("Receive complete", 20000);
    shutdown(server, SHUT_RDWR);
    close(server);
    peer.join();
    ASSERT_TRUE(done) << t.screen();
    EXPECT_TRUE(t.contains("COM1: tcp " + where + ", 600 8N1, peer connected")) << t.screen();
    EXPECT_EQ(read_file(mails + "/Received/again.bin"), bytes);
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

TEST_F(View, ATcpLineStillRefusedSaysSoAndItsReasonOnce) {
    int port = free_port();
    ASSERT_GT(port, 0);
    std::string where = "127.0.0.1:" + std::to_string(port);
    e2e::Options o = options();
    set_env(o, "MAILTERM_COM1", "tcp:" + where);
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    ASSERT_TRUE(open_zmodem(t)) << t.screen();
    t.key(e2e::Key::F5, e2e::CTRL);
    ASSERT_TRUE(t.wait_for_row_text(FIRST + 3, "Nothing received: the port has no line")) << t.screen();
    EXPECT_EQ(inner(t, FIRST + 1), "COM1: tcp " + where + ": connection refused") << t.screen();
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
    const std::string& all = t.output();
    EXPECT_EQ(count_of(all, "mailterm: MAILTERM_COM1=tcp:" + where + ": cannot connect to " + where), 1u) << all;
    EXPECT_GT(all.find("cannot connect to " + where), all.rfind("\x1b[?1049l")) << "told after the screen";
}

}  // namespace
}  // namespace walk
