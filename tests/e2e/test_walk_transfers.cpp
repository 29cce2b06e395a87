// A transfer as a person follows it in the Zmodem window: the port's line and
// its state, the progress line moving in place, Esc stopping a receive and a
// send (the peer's exit checked), keys pressed meanwhile dropped, the closing
// line for a whole, a partial and a skipped batch, and a peer that leaves
// ending the closing wait at once.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include "test_walk_fixture.h"

namespace walk {
namespace {

class Transfers : public ZmodemWalk {
protected:
    void SetUp() override {
        ZmodemWalk::SetUp();
        fs::create_directories(mails);
    }
    // The DOS clock stopped: a wait on a time-out never ends, so a step that
    // ends at all ended without one, however slow the machine.
    static void stop_the_clock(e2e::Options& o) { set_env(o, "MAILTERM_TEST_CLOCK", "2026-12-21 09:00:00"); }
    // The number after `name` on the progress line, -1 when it does not show.
    static long progress_of(const e2e::Terminal& t, const std::string& name, const std::string& total) {
        std::smatch m;
        std::string screen = t.screen();
        std::regex re(name + "  ([0-9]+) of " + total + " \\(([0-9]+)%\\)");
        return std::regex_search(screen, m, re) ? std::stol(m[1]) : -1;
    }
    static std::string peer_status(const std::string& path) {
        std::string s = read_file(path);
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s;
    }
};

// While a paced file comes in, its one progress line moves in place, also
// across a resize of the terminal; when it ends, the same row tells the
// outcome and the closing line follows.
TEST_F(Transfers, TheProgressLineMovesInPlaceAndBecomesTheOutcome) {
    std::string bytes = random_bytes(12000, 4);
    e2e::Terminal t;
    ASSERT_TRUE(start_with_paced_sender(t, "paced.bin", bytes)) << t.screen();
    t.key(e2e::Key::F5, e2e::CTRL);
    long first = -1;
    ASSERT_TRUE(t.wait_until([&] { return (first = progress_of(t, "paced.bin", "12000")) > 0; }, 20000))
        << t.screen();
    int row = row_of(t, "paced.bin  ");
    long later = -1;
    ASSERT_TRUE(t.wait_until([&] { return (later = progress_of(t, "paced.bin", "12000")) > first; }, 20000))
        << t.screen();
    EXPECT_EQ(row_of(t, "paced.bin  "), row) << "rewritten in place, not a new line\n" << t.screen();
    // A terminal resized meanwhile: the line goes on moving, in its place.
    t.resize(30, 100);
    long resized = -1;
    ASSERT_TRUE(t.wait_until([&] { return (resized = progress_of(t, "paced.bin", "12000")) > later; }, 20000))
        << t.screen();
    t.resize(25, 80);
    ASSERT_TRUE(t.wait_until([&] { return progress_of(t, "paced.bin", "12000") > resized || t.contains("Receive complete"); },
                             20000))
        << t.screen();
    int after = row_of(t, "paced.bin  ");
    if (after >= 0) {
        EXPECT_EQ(after, row) << t.screen();
    }
    // The rate and the time left show once a few samples are in.
    ASSERT_TRUE(t.wait_until([&] { return t.contains(" B/s") || t.contains(" kB/s"); }, 10000)) << t.screen();
    // A paced line on a busy machine may lose a byte now and then: the time
    // allows for the sender's repeats.
    ASSERT_TRUE(t.wait_for_text("Receive complete", 60000)) << t.screen();
    EXPECT_TRUE(inner(t, row).rfind("Received paced.bin: 12000 bytes in ", 0) == 0) << t.screen();
    EXPECT_EQ(read_file(mails + "/Received/paced.bin"), bytes);
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

// sz -8 sends subpackets of 8 KiB: each is taken as it comes, on an unpaced
// line and on one paced at 19200 bit/s, with no subpacket asked for again
// (which, behind all that sz had already sent, cost the receive tens of
// seconds a time).
TEST_F(Transfers, EightKibibyteSubpacketsFromSzAreTakenAsTheyCome) {
    for (const char* pacing : {"", ",paced"}) {
        std::string bytes = random_bytes(pacing[0] ? 16000 : 300000, 9);
        write_file(dir / "big8.bin", bytes);
        std::error_code ec;
        fs::remove(mails + "/Received/big8.bin", ec);
        e2e::Options o = options();
        set_env(o, "MAILTERM_COM1", "exec:sz -b -8 '" + (dir / "big8.bin") + "'" + pacing);
        e2e::Terminal t;
        ASSERT_TRUE(start(t, o));
        ASSERT_TRUE(open_zmodem(t)) << t.screen();
        t.key(e2e::Key::F5, e2e::CTRL);
        ASSERT_TRUE(t.wait_for_text("Receive complete", 120000)) << pacing << "\n" << t.screen();
        EXPECT_FALSE(t.contains("Data subpacket too long")) << pacing << "\n" << t.screen();
        EXPECT_FALSE(t.contains("No Carrier")) << pacing << "\n" << t.screen();
        EXPECT_EQ(read_file(mails + "/Received/big8.bin"), bytes) << pacing;
        EXPECT_TRUE(quit_from(t, 1)) << t.screen();
    }
}

// Esc during a receive: sz is told and exits with a failure, the part that
// came is kept, and the window says who stopped it at which byte. The file
// fits the host's socket buffers, so that sz, done writing, reads the abort
// (a bigger one leaves sz blocked in a write until the program ends the line).
TEST_F(Transfers, EscCancelsAReceiveAndSzExitsCancelled) {
    write_file(dir / "long.bin", random_bytes(100000, 5));
    std::string status = dir / "sz.status";
    std::string err = dir / "sz.err";
    e2e::Options o = options();
    set_env(o, "MAILTERM_COM1", "exec:sz -b '" + (dir / "long.bin") + "'; echo $? > '" + status + "',paced");
    set_env(o, "MAILTERM_EXEC_STDERR", err);
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    ASSERT_TRUE(open_zmodem(t)) << t.screen();
    t.key(e2e::Key::F5, e2e::CTRL);
    ASSERT_TRUE(t.wait_until([&] { return progress_of(t, "long.bin", "100000") > 2000; }, 20000)) << t.screen();
    t.key(e2e::Key::Esc);
    // Well within the 10 s the receiver waits on a silent line, and within the file.
    ASSERT_TRUE(t.wait_for_text("long.bin: cancelled by the user, kept ", 5000)) << t.screen();
    ASSERT_TRUE(t.wait_for_text("Receive cancelled: 0 of 1 files received", 5000)) << t.screen();
    EXPECT_TRUE(t.contains(" of 100000 bytes") && t.contains(", kept ")) << t.screen();
    ASSERT_TRUE(t.wait_until([&] { return !peer_status(status).empty(); }, 15000));
    EXPECT_NE(peer_status(status), "0") << read_file(err);
    EXPECT_NE(read_file(err).find("ZCAN"), std::string::npos) << read_file(err);
    size_t kept = fs::file_size(mails + "/Received/long.bin");
    EXPECT_GT(kept, 2000u);
    EXPECT_LT(kept, 100000u);
    // The Zmodem window is still the one in front.
    EXPECT_TRUE(focused(t, "Zmodem")) << t.screen();
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

// Esc during a send: rz is told and exits with a failure.
TEST_F(Transfers, EscCancelsASendAndRzExitsCancelled) {
    write_file(mails + "/LONG.BIN", random_bytes(200000, 6));
    std::string status = dir / "rz.status";
    std::string err = dir / "rz.err";
    e2e::Options o = options();
    set_env(o, "MAILTERM_COM1", "exec:cd '" + out + "' && rz -b -y; echo $? > '" + status + "',paced");
    set_env(o, "MAILTERM_EXEC_STDERR", err);
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    ASSERT_TRUE(open_files(t));
    ASSERT_TRUE(pick(t, "LONG.BIN", "C:\\KORVANE\\Mails\\LONG.BIN")) << t.screen();
    t.key(e2e::Key::Esc);
    ASSERT_TRUE(focused(t, "Email body")) << t.screen();
    ASSERT_TRUE(open_zmodem(t)) << t.screen();
    t.key(e2e::Key::F5, e2e::SHIFT);
    ASSERT_TRUE(t.wait_until([&] { return progress_of(t, "LONG.BIN", "200000") > 2000; }, 20000)) << t.screen();
    t.key(e2e::Key::Esc);
    auto pressed = std::chrono::steady_clock::now();
    // Well within the 10 s the sender waits on a silent line, and within the file.
    ASSERT_TRUE(t.wait_for_text("LONG.BIN: cancelled by the user, at most ", 5000)) << t.screen();
    ASSERT_TRUE(t.wait_for_text("Send cancelled: 0 of 1 files sent", 5000)) << t.screen();
    EXPECT_FALSE(t.contains("at most 200000 of")) << t.screen();
    ASSERT_TRUE(t.wait_until([&] { return !peer_status(status).empty(); }, 15000)) << read_file(err);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
    RecordProperty("rz_saw_the_cancel_after_ms", static_cast<int>(seconds * 1000));
    std::printf("rz saw the cancel %.2f s after Esc\n", seconds);
    EXPECT_NE(peer_status(status), "0") << read_file(err);
    EXPECT_NE(read_file(err).find("Canceled"), std::string::npos) << read_file(err);
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

// Keys pressed while a file moves act on nothing afterwards: the window the
// user watched is still in front, and nothing opened behind it.
TEST_F(Transfers, KeysPressedDuringATransferAreDropped) {
    e2e::Terminal t;
    ASSERT_TRUE(start_with_paced_sender(t, "mid.bin", random_bytes(6000, 7))) << t.screen();
    t.key(e2e::Key::F5, e2e::CTRL);
    ASSERT_TRUE(t.wait_until([&] { return progress_of(t, "mid.bin", "6000") > 0; }, 20000)) << t.screen();
    t.key(e2e::Key::F9);
    t.key(e2e::Key::F8);
    t.key(e2e::Key::F5);
    t.type("x");
    ASSERT_TRUE(t.wait_for_text("Receive complete", 30000)) << t.screen();
    t.settle(500);
    EXPECT_TRUE(focused(t, "Zmodem")) << t.screen();
    EXPECT_FALSE(t.contains("Files manager") && focused(t, "Files manager")) << t.screen();
    // And the program still serves the keys pressed now.
    EXPECT_TRUE(serves_the_menu(t)) << t.screen();
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

// The closing line says what happened, and stays in view: a sender whose
// line is cut in mid-batch leaves a partial receive; a receiver that skips a
// file is named.
TEST_F(Transfers, TheClosingLineTellsAPartialAndASkippedBatch) {
    {
        write_file(dir / "small.txt", "a small first file\r\n");
        write_file(dir / "cut.bin", random_bytes(100000, 8));
        e2e::Options o = options();
        set_env(o, "MAILTERM_COM1",
                "exec:sz -b '" + (dir / "small.txt") + "' '" + (dir / "cut.bin") + "' 2>/dev/null | dd bs=4096 count=40000 iflag=count_bytes 2>/dev/null");
        e2e::Terminal t;
        ASSERT_TRUE(start(t, o));
        ASSERT_TRUE(open_zmodem(t)) << t.screen();
        t.key(e2e::Key::F5, e2e::CTRL);
        ASSERT_TRUE(t.wait_for_text("Receive incomplete: 1 of 2 files received", 30000)) << t.screen();
        EXPECT_TRUE(t.contains("Received small.txt: 20 bytes in ")) << t.screen();
        EXPECT_TRUE(t.contains("cut.bin: the sender has gone, kept ")) << t.screen();
        EXPECT_TRUE(t.contains(" of 100000 bytes") && t.contains(", kept ")) << t.screen();
        EXPECT_TRUE(quit_from(t, 1)) << t.screen();
    }
    {
        write_file(mails + "/HELD.TXT", "rz keeps its own copy\r\n");
        write_file(mails + "/FRESH.TXT", "this one goes\r\n");
        write_file(out + "/HELD.TXT", "already there\r\n");
        e2e::Options o = options();
        // Without -y rz skips a file it has already.
        set_env(o, "MAILTERM_COM1", "exec:cd '" + out + "' && exec rz -b");
        e2e::Terminal t;
        ASSERT_TRUE(start(t, o));
        ASSERT_TRUE(open_files(t));
        ASSERT_TRUE(pick(t, "HELD.TXT", "C:\\KORVANE\\Mails\\HELD.TXT")) << t.screen();
        ASSERT_TRUE(pick(t, "FRESH.TXT", "C:\\KORVANE\\Mails\\FRESH.TXT")) << t.screen();
        t.key(e2e::Key::Esc);
        ASSERT_TRUE(focused(t, "Email body")) << t.screen();
        ASSERT_TRUE(open_zmodem(t)) << t.screen();
        t.key(e2e::Key::F5, e2e::SHIFT);
        ASSERT_TRUE(t.wait_for_text("Send incomplete: the receiver skipped HELD.TXT", 20000)) << t.screen();
        EXPECT_TRUE(t.contains("Sent FRESH.TXT: 15 bytes in ")) << t.screen();
        EXPECT_EQ(read_file(out + "/HELD.TXT"), "already there\r\n");
        EXPECT_EQ(read_file(out + "/FRESH.TXT"), "this one goes\r\n");
        EXPECT_TRUE(quit_from(t, 1)) << t.screen();
    }
}

struct LineCase {
    const char* name;
    const char* value;    // MAILTERM_COM1, null: unset
    const char* shown;    // the window's line
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineState : public Transfers, public ::testing::WithParamInterface<LineCase> {};

// The window tells which host line the port is on; a port without one ends
// a transfer at once with that reason.
TEST_P(LineState, TheWindowTellsThePortsLine) {
    const LineCase& c = GetParam();
    e2e::Options o = options();
    if (c.value) set_env(o, "MAILTERM_COM1", c.value);
    stop_the_clock(o);
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    ASSERT_TRUE(open_zmodem(t)) << t.screen();
    ASSERT_TRUE(t.wait_for_text(c.shown)) << t.screen();
    if (std::string(c.shown).find("8N1") == std::string::npos) {
        // At once: with the clock stopped, a transfer that waited on a time-out would never end.
        t.key(e2e::Key::F5, e2e::CTRL);
        ASSERT_TRUE(t.wait_for_text("Nothing received: the port has no line", 30000)) << t.screen();
    }
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineState,
    ::testing::Values(LineCase{"NoLine", nullptr, "COM1: no line (MAILTERM_COM1 is unset)"},
                      // Port 1 of the loopback address has nobody listening.
                      LineCase{"TcpRefused", "tcp:127.0.0.1:1", "COM1: tcp 127.0.0.1:1: connection refused"},
                      LineCase{"Exec", "exec:sleep 30", "COM1: exec sleep 30, 19200 8N1, peer connected"}),
    [](const ::testing::TestParamInfo<LineCase>& i) { return std::string(i.param.name); });

// sz on a pty as the README runs it: the window names the pty and its link
// before the peer comes, and once sz has left, "Receive complete" shows at
// once instead of after the wait for its last "OO" (10 s a try).
TEST_F(Transfers, SzLeavingThePtyEndsTheClosingWaitAtOnce) {
    std::string link = dir / "com1";
    std::string bytes = random_bytes(30000, 9);
    write_file(dir / "pty.bin", bytes);
    e2e::Options o = options();
    set_env(o, "MAILTERM_COM1", "pty:" + link);
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    ASSERT_TRUE(open_zmodem(t)) << t.screen();
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    ASSERT_TRUE(t.wait_for_text("COM1: pty " + std::string(target) + " (link " + link + ")")) << t.screen();
    EXPECT_TRUE(t.contains("COM1: 19200 8N1, peer not connected")) << "the state below the long path\n" << t.screen();
    t.key(e2e::Key::F5, e2e::CTRL);
    ASSERT_TRUE(t.wait_for_text("Trying to wakeup sender")) << t.screen();
    std::string command = "sz -b '" + (dir / "pty.bin") + "' < '" + link + "' > '" + link + "' 2>/dev/null";
    int rc = -1;
    // The screen is read while sz runs, so the program never waits on its terminal.
    std::thread peer([&] { rc = std::system(command.c_str()); });
    t.wait_for_text("Receive complete", 30000);
    peer.join();
    // Once sz has left, half the first try of that wait is a generous bound.
    ASSERT_TRUE(t.wait_for_text("Receive complete", 5000)) << "after sz left\n" << t.screen();
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << rc;
    EXPECT_EQ(read_file(mails + "/Received/pty.bin"), bytes);
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

}  // namespace
}  // namespace walk
