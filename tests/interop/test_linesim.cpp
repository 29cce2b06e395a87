// linesim: two commands joined through the simulated cable, with its faults
// drawn from a seed, its summary on stderr and the worse exit status.
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "support/helpers.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The path is absolute only if the build defines MAILTERM_BIN_DIR so; `run` changes directory
// before it starts the program, and a relative one would then be looked up in the wrong place.
const std::string linesim = std::string(MAILTERM_BIN_DIR) + "/linesim";

// This program also plays the commands on the cable, chosen by
// LINESIM_TEST_ROLE, before the tests would start:
//   flusher   writes 2000 'x', waits for a 'g' from its peer, flushes its
//             output as a cancel does and writes "END";
//   counter   answers the first byte with 'g', then counts the bytes before
//             "END" into the file LINESIM_TEST_OUT.
bool write_all(const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(1, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int play_flusher() {
    std::string xs(2000, 'x');
    if (!write_all(xs.data(), xs.size())) return 1;
    for (char c = 0; c != 'g';)
        if (read(0, &c, 1) != 1) return 1;
    tcflush(1, TCOFLUSH);
    return write_all("END", 3) ? 0 : 1;
}

int play_counter() {
    std::string got;
    for (char c; got.size() < 3 || got.compare(got.size() - 3, 3, "END") != 0; got += c) {
        if (read(0, &c, 1) != 1) return 1;
        if (got.empty() && !write_all("g", 1)) return 1;
    }
    const char* out = std::getenv("LINESIM_TEST_OUT");
    if (!out) return 1;
    std::ofstream(out) << got.size() - 3;
    return 0;
}

__attribute__((constructor)) void play_a_role() {
    const char* role = std::getenv("LINESIM_TEST_ROLE");
    if (!role) return;
    _exit(std::string_view(role) == "flusher" ? play_flusher() : std::string_view(role) == "counter" ? play_counter() : 2);
}

std::string self_path() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

class Linesim : public ::testing::Test {
protected:
    TempDir scratch{"mt-linesim"};
    fs::path dir = scratch.path();
    std::string err;
    // Runs linesim; returns its exit status and keeps its stderr in `err`.
    int run(const std::string& options, const std::string& a, const std::string& b) {
        std::string cmd = "cd " + quote(dir.string()) + " && " + quote(linesim) + " " + options + " -- " + quote(a) +
                          " -- " + quote(b) + " 2>" + quote((dir / "err").string());
        int status = std::system(cmd.c_str());
        err = read_file(dir / "err");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string file(const char* name) { return read_file(dir / name); }
};

TEST_F(Linesim, CarriesBothWays) {
    // A reads only after printing and B prints only after reading, so pong crosses once ping has
    // arrived. `head -c 4` ends at its count without waiting for end of input.
    EXPECT_EQ(run("", "printf ping; head -c 4 > a", "head -c 4 > b; printf pong"), 0) << err;
    EXPECT_EQ(file("a"), "pong");
    EXPECT_EQ(file("b"), "ping");
    EXPECT_NE(err.find("linesim: A->B: read 4, delivered 4"), std::string::npos) << err;
    EXPECT_NE(err.find("linesim: B->A: read 4, delivered 4"), std::string::npos) << err;
}

TEST_F(Linesim, PacedLineCarriesEverything) {
    std::string payload;
    std::mt19937 gen(5);
    for (int i = 0; i < 3000; ++i) payload.push_back(static_cast<char>(gen()));
    // The temporary stream closes at the end of the statement, so the payload is on disk before
    // `cat` opens it.
    std::ofstream(dir / "payload", std::ios::binary) << payload;
    EXPECT_EQ(run("--rate 115200", "cat payload", "head -c 3000 > b"), 0) << err;
    EXPECT_EQ(file("b"), payload);
}

struct StatusCase {
    const char* a;
    const char* b;
    int expected;
};

TEST_F(Linesim, ExitsWithTheWorseStatus) {
    // Worse means the larger number, from either side. A shell killed by SIGTERM counts as 128 +
    // 15 = 143, which beats 1.
    const StatusCase cases[] = {{"exit 0", "exit 0", 0}, {"exit 3", "exit 1", 3}, {"exit 0", "exit 5", 5},
                                {"kill -TERM $$", "exit 1", 143}};
    for (const StatusCase& c : cases) EXPECT_EQ(run("", c.a, c.b), c.expected) << c.a << " / " << c.b;
}

TEST_F(Linesim, EveryByteGetsABitFlipped) {
    EXPECT_EQ(run("--bit-errors 1 --seed 4", "printf abcdefgh", "head -c 8 > b"), 0) << err;
    std::string got = file("b");
    ASSERT_EQ(got.size(), 8u);
    const std::string sent = "abcdefgh";
    for (size_t i = 0; i < 8; ++i) {
        // Where char is signed, a flipped top bit makes the XOR negative: 0xE1 against 0x61 would
        // count 25 set bits. The cast leaves 0x80, which counts one.
        unsigned diff = static_cast<unsigned char>(got[i] ^ sent[i]);
        EXPECT_EQ(__builtin_popcount(diff), 1) << "byte " << i;
    }
    EXPECT_NE(err.find("bits flipped 8"), std::string::npos) << err;
}

TEST_F(Linesim, InsertedBytesAreReproducibleFromTheSeed) {
    struct Case {
        const char* out;
        int seed;
    };
    const Case cases[] = {{"s1", 1}, {"s1again", 1}, {"s2", 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(run("--insert 1 --seed " + std::to_string(c.seed), "printf abc",
                      std::string("head -c 6 > ") + c.out),
                  0)
            << err;
        std::string got = file(c.out);
        // Three sent and three inserted: each original is followed by its noise byte, so a, b and
        // c sit at 0, 2 and 4.
        ASSERT_EQ(got.size(), 6u);
        EXPECT_EQ(got[0], 'a');
        EXPECT_EQ(got[2], 'b');
        EXPECT_EQ(got[4], 'c');
        EXPECT_NE(err.find("inserted 3"), std::string::npos) << err;
    }
    EXPECT_EQ(file("s1"), file("s1again"));
    EXPECT_NE(file("s1"), file("s2"));
}

// What each command was handed, faults included, is what --record keeps.
TEST_F(Linesim, RecordKeepsWhatEachCommandWasHanded) {
    EXPECT_EQ(run("--insert 1 --seed 3 --record rec", "printf abc; head -c 8 > a", "head -c 6 > b; printf pong"), 0)
        << err;
    EXPECT_EQ(file("rec.to-b"), file("b"));
    EXPECT_EQ(file("rec.to-a"), file("a"));
    EXPECT_EQ(file("b").size(), 6u);
    EXPECT_EQ(file("a").size(), 8u);
}

TEST_F(Linesim, BurstsDestroyTheCharactersTheyHit) {
    // Noise replaces characters without removing them, so `head` still gets its ten. Two bursts of
    // two make the 4 in the summary.
    EXPECT_EQ(run("--burst 4:2 --seed 9", "printf 0123456789", "head -c 10 > b"), 0) << err;
    std::string got = file("b");
    ASSERT_EQ(got.size(), 10u);
    // The 4th and 5th, and the 8th and 9th characters are noise; the rest pass.
    const int kept[] = {0, 1, 2, 5, 6, 9};
    for (int i : kept) EXPECT_EQ(got[static_cast<size_t>(i)], "0123456789"[i]) << "position " << i;
    EXPECT_NE(err.find("burst 4"), std::string::npos) << err;
}

TEST_F(Linesim, HangUpEndsBothCommands) {
    // Everything is lost on the way; the hang-up ends the reader that waits.
    int status = run("--drop 1 --hangup-after 6", "printf abcdef; cat", "cat > b");
    // Dropped bytes still count towards the hang-up, or six would never be reached. SIGHUP is 1,
    // so the status is 129.
    EXPECT_EQ(status, 128 + SIGHUP) << err;
    EXPECT_EQ(file("b"), "");
    EXPECT_NE(err.find("dropped 6"), std::string::npos) << err;
    EXPECT_NE(err.find("linesim: hang-up after 6 bytes"), std::string::npos) << err;
}

struct BadCase {
    const char* options;
    const char* reason;
};

TEST_F(Linesim, RefusesBadOptions) {
    // The bare `--seed` is followed by the `--` separator, which must not be taken for its value.
    const BadCase cases[] = {{"--rate 0", "--rate takes"},          {"--bit-errors 2", "--bit-errors takes"},
                             {"--drop x", "--drop takes"},          {"--burst 10", "--burst takes"},
                             {"--burst 0:4", "--burst takes"},      {"--hangup-after -1", "--hangup-after takes"},
                             {"--seed", "missing value for --seed"}, {"--colour red", "unknown option --colour"}};
    for (const BadCase& c : cases) {
        // `true` exits 0 on both sides, so the 2 comes from linesim itself.
        EXPECT_EQ(run(c.options, "true", "true"), 2) << c.options;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.options << ": " << err;
        EXPECT_NE(err.find("usage: linesim"), std::string::npos);
    }
}

// Asked for help, it answers on stdout with the usage, what each option
// does (the rate's unit among it) and status 0, running nothing.
TEST_F(Linesim, HelpPrintsTheUsageOnStdoutWithStatusZero) {
    for (const char* ask : {"--help", "-h"}) {
        std::string cmd = quote(linesim) + " " + ask + " >" + quote((dir / "out").string()) + " 2>" +
                          quote((dir / "err").string());
        int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << ask;
        EXPECT_EQ(WEXITSTATUS(status), 0) << ask;
        std::string out = file("out");
        EXPECT_EQ(out.rfind("usage: linesim ", 0), 0u) << ask << ": " << out;
        EXPECT_NE(out.find("--rate BPS            pace the cable at BPS bit/s"), std::string::npos) << out;
        for (const char* option : {"--bit-errors P", "--drop P", "--insert P", "--burst EVERY:LEN",
                                   "--hangup-after BYTES", "--seed N"})
            EXPECT_NE(out.find(std::string("  ") + option), std::string::npos) << option;
        EXPECT_EQ(file("err"), "") << ask;
    }
}

// On a paced cable, what the sender has written and the cable has not yet
// carried is dropped when the sender flushes its output, as a serial port's
// buffer is; what it writes after the flush still arrives.
TEST_F(Linesim, APacedSendersFlushDropsWhatTheCableHasNotCarried) {
    std::string self = quote(self_path());
    std::string counter = "LINESIM_TEST_ROLE=counter LINESIM_TEST_OUT=" + quote((dir / "count").string()) + " " + self;
    // 200 characters a second: the 2000 'x' would take ten seconds.
    EXPECT_EQ(run("--rate 2000", "LINESIM_TEST_ROLE=flusher " + self, counter), 0) << err;
    std::string count = file("count");
    ASSERT_FALSE(count.empty()) << err;
    EXPECT_LT(std::atol(count.c_str()), 1000) << "the flush dropped nothing the cable held\n" << err;
    EXPECT_NE(err.find("flushed by the sender "), std::string::npos) << err;
    EXPECT_EQ(err.find("A->B: read 2003, delivered 2003"), std::string::npos) << err;
}

TEST_F(Linesim, SzToRzThroughAPacedCable) {
    std::string payload;
    std::mt19937 gen(11);
    for (int i = 0; i < 20000; ++i) payload.push_back(static_cast<char>(gen()));
    fs::create_directories(dir / "in");
    std::ofstream(dir / "send.bin", std::ios::binary) << payload;
    // rz works in its own folder, so the received send.bin cannot land on the one being sent.
    int status = run("--rate 115200", "sz -b -q send.bin", "cd in && rz -b -y -q");
    EXPECT_EQ(read_file(dir / "in" / "send.bin"), payload);
    EXPECT_NE(err.find("A exited 0,"), std::string::npos) << err;
    // sz may flush its "OO" away as it exits; rz then waits for it until the
    // line hangs up on it after its peer has gone.
    EXPECT_TRUE(status == 0 || status == 128 + SIGHUP) << err;
}

}  // namespace
