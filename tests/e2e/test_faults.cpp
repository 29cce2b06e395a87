// Faults of the host under a running program: the line's settings while it
// runs and after, the peer killed in mid-transfer, the pty closed under the
// program, and the end by SIGTERM or SIGHUP during a transfer.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <cstdio>

#include "test_walk_fixture.h"

namespace walk {
namespace {

// Unpaced lines move a few MB/s through the emulated UART, so a file of this
// size is still on its way when the fault strikes at its first MiB.
constexpr size_t BIG = 48u << 20;
constexpr long UNDER_WAY = 1l << 20;
constexpr size_t SMALL = 1500;
// A transfer whose peer is gone reports it within this time.
constexpr int GIVE_UP_MS = 20000;

const std::string& big_bytes() {
    static const std::string bytes = random_bytes(BIG, 12);
    return bytes;
}

long file_size(const std::string& path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    return ec ? -1 : static_cast<long>(n);
}

pid_t read_pid(const std::string& path) {
    std::string s = read_file(path);
    return s.empty() ? -1 : static_cast<pid_t>(std::stol(s));
}

class Faults : public Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        fs::create_directories(mails + "/Received");
        keep = mails + "/Received/KEEP.TXT";
        write_file(keep, "stored before\r\n");
        small = dir / "small.bin";
        big = dir / "big.bin";
        write_file(small, random_bytes(SMALL, 11));
        write_file(big, big_bytes());
        out = dir / "out";
        fs::create_directory(out);
        pid_file = dir / "peer.pid";
    }
    // The engine finds a dead peer only by its time-outs; once the line has
    // been silent for 50 ms each idle clock read moves the DOS clock on 30 s,
    // so those time-outs pass without real waiting.
    static void skip_idle(e2e::Options& o) { set_env(o, "MAILTERM_SKIP_IDLE", "50:30000"); }
    // The transfer is under way once `path` holds more than `bytes`.
    bool wait_growing(e2e::Terminal& t, const std::string& path, long bytes) {
        return t.wait_until([&] { return file_size(path) > bytes; }, 20000);
    }
    // sz sending small then big; its pid in pid_file.
    std::string sz_peer() const {
        return "exec:echo $$ > '" + pid_file + "'; exec sz -b '" + small + "' '" + big + "'";
    }
    std::string rz_peer() const {
        return "exec:echo $$ > '" + pid_file + "'; cd '" + out + "' && exec rz -b -y";
    }
    // Picks small and big from the mail directory into "Files to send" and opens Zmodem.
    bool pick_both(e2e::Terminal& t) {
        fs::copy_file(small, mails + "/small.bin");
        fs::copy_file(big, mails + "/big.bin");
        t.key(e2e::Key::F9);
        if (!focused(t, "Files manager") || !t.wait_quiet()) return false;
        for (const char* name : {"small.bin", "big.bin"}) {
            for (int i = 0; i < 21; ++i) t.key(e2e::Key::Up);
            if (!t.wait_quiet() || !highlight(t, std::string(" ") + name + " ", 3)) return false;
            t.key(e2e::Key::Ins);
            if (!t.wait_for_text(std::string("C:\\KORVANE\\Mails\\") + name)) return false;
        }
        t.key(e2e::Key::Esc);
        if (!focused(t, "Email body")) return false;
        t.key(e2e::Key::F5);
        return focused(t, "Zmodem");
    }
    // Nothing already stored is lost.
    void expect_stored_kept(bool small_received) {
        EXPECT_EQ(read_file(keep), "stored before\r\n");
        if (small_received) {
            EXPECT_TRUE(read_file(mails + "/Received/small.bin") == read_file(small));
        }
        EXPECT_EQ(read_file(small).size(), SMALL);
        EXPECT_EQ(read_file(big).size(), BIG);
    }
    std::string keep, small, big, out, pid_file;
};

// ---- the line's settings ----

TEST_F(Faults, APtyLinkShowsTheStartSettingsWhileTheProgramRuns) {
    std::string link = dir / "LINK";
    e2e::Options o = options();
    set_env(o, "MAILTERM_COM1", "pty:" + link);
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    std::string settings = stty(link);
    EXPECT_NE(settings.find("speed 19200 baud"), std::string::npos) << settings;
    for (const char* word : {"cs8", "-parenb", "-cstopb"}) {
        EXPECT_TRUE(has_word(settings, word)) << word << "\n" << settings;
    }
    EXPECT_TRUE(quit_from(t, 0));
}

// A tty device of our own (a pty pair; the program takes the slave as it would
// /dev/ttyS0): its settings before, while the program holds it, and after.
class TtyLine : public Faults, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        Faults::SetUp();
        char name[128];
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        path = name;
        termios tio{};
        ASSERT_EQ(tcgetattr(slave, &tio), 0);
        cfsetispeed(&tio, B9600);
        cfsetospeed(&tio, B9600);
        tio.c_cflag |= CSTOPB;
        tio.c_lflag |= ICANON | ECHO;
        tio.c_iflag |= ICRNL | IXON;
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &tio), 0);
        before = tio;
    }
    void TearDown() override {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    void expect_given_back() {
        termios now{};
        ASSERT_EQ(tcgetattr(slave, &now), 0);
        EXPECT_EQ(cfgetospeed(&now), cfgetospeed(&before));
        EXPECT_EQ(cfgetispeed(&now), cfgetispeed(&before));
        EXPECT_EQ(now.c_cflag, before.c_cflag);
        EXPECT_EQ(now.c_lflag, before.c_lflag);
        EXPECT_EQ(now.c_iflag, before.c_iflag);
        EXPECT_EQ(now.c_oflag, before.c_oflag);
    }
    int master = -1, slave = -1;
    std::string path;
    termios before{};
};

TEST_P(TtyLine, TheProgramSetsTheLineAndGivesItsSettingsBack) {
    e2e::Options o = options();
    set_env(o, "MAILTERM_COM1", path);
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    termios now{};
    ASSERT_EQ(tcgetattr(slave, &now), 0);
    EXPECT_EQ(cfgetospeed(&now), static_cast<speed_t>(B19200));
    EXPECT_EQ(now.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(now.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO), 0u) << "raw while the program holds it";
    if (GetParam() == 0) {
        EXPECT_TRUE(quit_from(t, 0));
    } else {
        t.signal(GetParam());
        ASSERT_TRUE(t.wait_exit());
        EXPECT_EQ(t.term_signal(), GetParam());
        std::string why;
        EXPECT_TRUE(t.terminal_given_back(&why)) << why;
    }
    expect_given_back();
}

INSTANTIATE_TEST_SUITE_P(Ends, TtyLine, ::testing::Values(0, SIGTERM, SIGHUP), [](const auto& i) {
    return i.param == 0 ? std::string("Esc") : std::string(sigabbrev_np(i.param));
});

// SIGTERM or SIGHUP while sz sends: the program ends by the signal, the
// terminal comes back, the file finished before is kept.
class SignalInReceive : public Faults, public ::testing::WithParamInterface<int> {};

TEST_P(SignalInReceive, EndsThroughTheExitProcedureAndKeepsWhatWasStored) {
    e2e::Options o = options();
    set_env(o, "MAILTERM_COM1", sz_peer());
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    t.key(e2e::Key::F5);
    ASSERT_TRUE(focused(t, "Zmodem"));
    t.key(e2e::Key::F5, e2e::CTRL);
    ASSERT_TRUE(wait_growing(t, mails + "/Received/big.bin", UNDER_WAY)) << t.screen();
    t.signal(GetParam());
    ASSERT_TRUE(t.wait_exit());
    EXPECT_EQ(t.term_signal(), GetParam());
    std::string why;
    EXPECT_TRUE(t.terminal_given_back(&why)) << why;
    expect_stored_kept(true);
    EXPECT_LT(file_size(mails + "/Received/big.bin"), static_cast<long>(BIG));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalInReceive, ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& i) { return std::string(sigabbrev_np(i.param)); });

// ---- the peer killed ----

TEST_F(Faults, SzKilledInMidReceiveIsReportedAndTheProgramStaysUp) {
    e2e::Options o = options();
    set_env(o, "MAILTERM_COM1", sz_peer());
    skip_idle(o);
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    t.key(e2e::Key::F5);
    ASSERT_TRUE(focused(t, "Zmodem"));
    t.key(e2e::Key::F5, e2e::CTRL);
    ASSERT_TRUE(wait_growing(t, mails + "/Received/big.bin", UNDER_WAY)) << t.screen();
    pid_t pid = read_pid(pid_file);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(t.wait_for_text("Receive incomplete: 1 of 2 files received", 20000)) << t.screen();
    EXPECT_TRUE(t.contains("big.bin: the sender has gone, kept ")) << t.screen();
    EXPECT_TRUE(t.running());
    expect_stored_kept(true);
    EXPECT_LT(file_size(mails + "/Received/big.bin"), static_cast<long>(BIG));
    // The program is at the user's service again.
    EXPECT_TRUE(serves_the_menu(t)) << t.screen();
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

TEST_F(Faults, RzKilledInMidSendShowsTheErrorAndTheProgramStaysUp) {
    e2e::Options o = options();
    set_env(o, "MAILTERM_COM1", rz_peer());
    skip_idle(o);
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    ASSERT_TRUE(pick_both(t)) << t.screen();
    t.key(e2e::Key::F5, e2e::SHIFT);
    ASSERT_TRUE(t.wait_for_text("Sending:: C:\\KORVANE\\Mails\\big.bin")) << t.screen();
    ASSERT_TRUE(wait_growing(t, out + "/big.bin", UNDER_WAY)) << t.screen();
    pid_t pid = read_pid(pid_file);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(t.wait_for_text("Send incomplete: 1 of 2 files sent", GIVE_UP_MS)) << t.screen();
    EXPECT_TRUE(t.contains("Sent small.bin: ")) << t.screen();
    EXPECT_TRUE(read_file(out + "/small.bin") == read_file(small));
    EXPECT_TRUE(read_file(mails + "/big.bin") == read_file(big)) << "the file sent is untouched";
    EXPECT_TRUE(t.running());
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
    std::string why;
    EXPECT_TRUE(t.terminal_given_back(&why)) << why;
}

// ---- the pty closed under the program ----

TEST_F(Faults, APtyWhosePeerHangsUpInMidReceiveIsReported) {
    std::string link = dir / "LINK";
    e2e::Options o = options();
    set_env(o, "MAILTERM_COM1", "pty:" + link);
    skip_idle(o);
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    ASSERT_TRUE(fs::exists(link));
    // sz on the pty's other end; when it dies nothing holds that end open.
    std::string command = "echo $$ > '" + pid_file + "'; exec sz -b '" + small + "' '" + big + "' < '" + link +
                          "' > '" + link + "' 2>/dev/null";
    pid_t peer = fork();
    if (peer == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(peer, 0);
    t.key(e2e::Key::F5);
    ASSERT_TRUE(focused(t, "Zmodem"));
    t.key(e2e::Key::F5, e2e::CTRL);
    bool growing = wait_growing(t, mails + "/Received/big.bin", UNDER_WAY);
    kill(peer, SIGKILL);
    waitpid(peer, nullptr, 0);
    ASSERT_TRUE(growing) << t.screen();
    ASSERT_TRUE(t.wait_for_text("Receive incomplete: 1 of 2 files received", GIVE_UP_MS)) << t.screen();
    EXPECT_TRUE(t.running());
    expect_stored_kept(true);
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

// SIGTERM and SIGHUP during a send to rz on an exec line.
class SignalInSend : public Faults, public ::testing::WithParamInterface<int> {};

TEST_P(SignalInSend, EndsThroughTheExitProcedureAndTouchesNoFileSent) {
    e2e::Options o = options();
    set_env(o, "MAILTERM_COM1", rz_peer());
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    ASSERT_TRUE(pick_both(t)) << t.screen();
    t.key(e2e::Key::F5, e2e::SHIFT);
    ASSERT_TRUE(wait_growing(t, out + "/big.bin", UNDER_WAY)) << t.screen();
    t.signal(GetParam());
    ASSERT_TRUE(t.wait_exit());
    EXPECT_EQ(t.term_signal(), GetParam());
    std::string why;
    EXPECT_TRUE(t.terminal_given_back(&why)) << why;
    EXPECT_TRUE(read_file(mails + "/big.bin") == read_file(big));
    EXPECT_TRUE(read_file(mails + "/small.bin") == read_file(small));
    EXPECT_TRUE(read_file(out + "/small.bin") == read_file(small));
    // The peer does not outlive the program for long: its line is gone.
    pid_t pid = read_pid(pid_file);
    if (pid > 0) {
        for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) usleep(100000);
        EXPECT_NE(kill(pid, 0), 0) << "rz still runs";
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalInSend, ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& i) { return std::string(sigabbrev_np(i.param)); });

}  // namespace
}  // namespace walk
