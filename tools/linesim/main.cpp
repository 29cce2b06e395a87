// linesim: runs two commands, each through /bin/sh -c on a pty of its own,
// and joins their lines through a simulated cable: paced at a rate (10 bits a
// character) when one is given, with reproducible faults drawn from a seed.
//
//   linesim [--rate BPS] [--bit-errors P] [--drop P] [--insert P]
//           [--burst EVERY:LEN] [--hangup-after BYTES] [--seed N]
//           [--record PREFIX] -- COMMAND_A -- COMMAND_B
//   linesim --help
//
// Exits with the worse of the two commands' statuses; prints on stderr what
// it carried and injected, both ways.
//
// A paced cable behaves as a serial port does for the command that writes
// into it: what the command has written and the cable has not yet carried is
// the port's output buffer, which the command's own flush of its output
// (tcflush TCOFLUSH, as a cancel does) drops. So linesim reads a paced pty as
// soon as it has bytes (the kernel's reader-side buffer, which no flush of
// the writer reaches, stays empty), learns of the flush through packet mode,
// and holds the writer by stopping the pty's output (tcflow) while the cable
// is full.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

struct Options {
    double rate = 0;   // bits per second; 0: as fast as the host
    double bit_errors = 0;
    double drop = 0;
    double insert = 0;
    uint64_t burst_every = 0;
    uint64_t burst_len = 0;
    uint64_t hangup_after = 0;   // 0: never
    uint64_t seed = 1;
    std::string record;   // a file name prefix: what each command was handed is kept
    std::string command[2];
};

constexpr const char* USAGE =
    "usage: linesim [--rate BPS] [--bit-errors P] [--drop P] [--insert P]\n"
    "               [--burst EVERY:LEN] [--hangup-after BYTES] [--seed N]\n"
    "               [--record PREFIX] -- COMMAND_A -- COMMAND_B\n"
    "       linesim --help\n";

int usage(const char* why) {
    std::fprintf(stderr, "linesim: %s\n%s", why, USAGE);
    return 2;
}

int help() {
    std::printf("%s", USAGE);
    std::printf(
        "\n"
        "Runs COMMAND_A and COMMAND_B, each by /bin/sh -c on a pty of its own, and joins\n"
        "their lines through a simulated cable. Exits with the worse of the two\n"
        "commands' statuses; tells on stderr what it carried and injected, both ways.\n"
        "\n"
        "  --rate BPS            pace the cable at BPS bit/s, 10 bits a character\n"
        "                        (19200 moves 1920 characters a second); without it\n"
        "                        bytes move as fast as the host; a paced cable drops\n"
        "                        what it has not carried when the command writing into\n"
        "                        it flushes its output (tcflush), as a serial port does\n"
        "  --bit-errors P        flip one bit of a character, with probability P (0..1)\n"
        "  --drop P              lose a character, with probability P\n"
        "  --insert P            add a random character after one, with probability P\n"
        "  --burst EVERY:LEN     every EVERY characters, the next LEN become noise\n"
        "  --hangup-after BYTES  hang both lines up once BYTES characters were carried\n"
        "  --seed N              where the faults are drawn from (default 1): the same\n"
        "                        seed gives the same faults\n"
        "  --record PREFIX       keep the bytes handed to each command, faults and\n"
        "                        all, in PREFIX.to-a and PREFIX.to-b\n"
        "  -h, --help            this text\n"
        "\n"
        "Example: linesim --rate 19200 --drop 0.001 -- 'sz -b report.txt' -- 'rz -b -y'\n");
    return 0;
}

bool parse_probability(const char* s, double& p) {
    char* end = nullptr;
    p = std::strtod(s, &end);
    return end && *end == 0 && p >= 0 && p <= 1;
}

bool parse_count(const char* s, uint64_t& n) {
    if (!*s) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (errno || !end || *end || *s == '-') return false;
    n = v;
    return true;
}

// Returns 0 when the options are good, -1 when help was asked for, else the
// exit status of the usage message.
int parse(int argc, char** argv, Options& o) {
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") return -1;
        if (i + 1 >= argc || std::strcmp(argv[i + 1], "--") == 0) return usage(("missing value for " + a).c_str());
        const char* v = argv[++i];
        if (a == "--rate") {
            char* end = nullptr;
            o.rate = std::strtod(v, &end);
            if (!end || *end || o.rate <= 0) return usage("--rate takes a positive number of bits per second");
        } else if (a == "--bit-errors") {
            if (!parse_probability(v, o.bit_errors)) return usage("--bit-errors takes a probability 0..1");
        } else if (a == "--drop") {
            if (!parse_probability(v, o.drop)) return usage("--drop takes a probability 0..1");
        } else if (a == "--insert") {
            if (!parse_probability(v, o.insert)) return usage("--insert takes a probability 0..1");
        } else if (a == "--burst") {
            std::string s = v;
            size_t colon = s.find(':');
            if (colon == std::string::npos || !parse_count(s.substr(0, colon).c_str(), o.burst_every) ||
                !parse_count(s.substr(colon + 1).c_str(), o.burst_len) || o.burst_every == 0)
                return usage("--burst takes EVERY:LEN, EVERY above 0");
        } else if (a == "--hangup-after") {
            if (!parse_count(v, o.hangup_after) || o.hangup_after == 0)
                return usage("--hangup-after takes a number of bytes above 0");
        } else if (a == "--record") {
            o.record = v;
        } else if (a == "--seed") {
            if (!parse_count(v, o.seed)) return usage("--seed takes a number");
        } else {
            return usage(("unknown option " + a).c_str());
        }
    }
    if (i >= argc) return usage("expected -- COMMAND_A -- COMMAND_B");
    ++i;
    int second = -1;
    for (int j = i; j < argc; ++j)
        if (std::strcmp(argv[j], "--") == 0) {
            second = j;
            break;
        }
    if (second < 0) return usage("expected -- COMMAND_A -- COMMAND_B");
    auto join = [&](int from, int to) {
        std::string s;
        for (int k = from; k < to; ++k) s += (s.empty() ? "" : " ") + std::string(argv[k]);
        return s;
    };
    o.command[0] = join(i, second);
    o.command[1] = join(second + 1, argc);
    if (o.command[0].empty() || o.command[1].empty()) return usage("both commands are needed");
    return 0;
}

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

struct End {
    int master = -1;
    bool packets = false;  // master in packet mode: the command's flushes are seen
    bool stopped = false;  // its output held (tcflow) while its wire is full
    int slave = -1;        // our own hold on the pty, so what the command wrote last survives its exit
    double last_input = 0;  // last read that gave bytes, or last moment its wire had no room to read
    pid_t pid = -1;
    bool exited = false;
    int status = 0;        // exit code, or 128 + signal
    double exited_at = 0;
    bool readable = true;  // its output may still hold bytes
};

// One direction of the cable.
struct Wire {
    std::deque<uint8_t> queue;   // bytes on their way
    double next_free = 0;        // when the next character may start (paced)
    uint64_t carried = 0, flipped = 0, dropped = 0, inserted = 0, burst = 0, delivered = 0, lost = 0, flushed = 0;
    uint64_t since_burst = 0;
    uint64_t burst_left = 0;
    bool blocked = false;        // the receiving pty was full at the last write
    std::mt19937_64 rng;
    FILE* record = nullptr;      // what was handed over, kept (--record)
};

bool start(End& e, const std::string& command, double rate) {
    const bool paced = rate > 0;
    int slave = -1;
    termios t{};
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    // B0 would mean "hang up" to a program that looks; without a rate the
    // line says 115200.
    {
        if (rate <= 0) rate = 115200;
        speed_t s = rate >= 115200 ? B115200 : rate >= 57600 ? B57600 : rate >= 38400 ? B38400
                  : rate >= 19200 ? B19200 : rate >= 9600 ? B9600 : rate >= 4800 ? B4800 : B2400;
        cfsetspeed(&t, s);
    }
    if (openpty(&e.master, &slave, nullptr, &t, nullptr) != 0) return false;
    fcntl(e.master, F_SETFD, FD_CLOEXEC);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // A session of its own with the pty as its controlling terminal, so
        // a hang-up reaches it as it would through a modem.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        if (slave > 2) close(slave);
        signal(SIGPIPE, SIG_DFL);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The slave stays open here too: a pty whose last slave closes may drop
    // what was written just before, such as the final "OO" of a session.
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    e.slave = slave;
    fcntl(e.master, F_SETFL, fcntl(e.master, F_GETFL) | O_NONBLOCK);
    e.pid = pid;
    if (paced) {
        int on = 1;
        e.packets = ioctl(e.master, TIOCPKT, &on) == 0;
    }
    return true;
}

// Holds the command's output in its pty (or lets it go), as a port's flow
// control would; the pty's own buffers then stay as they are.
void hold_output(End& e, bool hold) {
    if (e.slave < 0 || hold == e.stopped) return;
    if (tcflow(e.slave, hold ? TCOOFF : TCOON) == 0) e.stopped = hold;
}

void note_exit(End& e, int status) {
    e.exited = true;
    e.exited_at = now_s();
    e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void hang_up(End& e) {
    hold_output(e, false);
    if (e.master >= 0) close(e.master);
    if (e.slave >= 0) close(e.slave);
    e.master = -1;
    e.slave = -1;
    e.readable = false;
}

// Puts bytes read from one side onto the wire, with the faults.
void offer(Wire& w, const Options& o, const uint8_t* in, ssize_t n) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // A line that stood idle starts the first character now.
    if (w.queue.empty()) {
        double now = now_s();
        if (w.next_free < now) w.next_free = now;
    }
    for (ssize_t i = 0; i < n; ++i) {
        uint8_t b = in[i];
        ++w.carried;
        if (o.burst_every) {
            if (++w.since_burst >= o.burst_every) {
                w.since_burst = 0;
                w.burst_left = o.burst_len;
            }
            if (w.burst_left > 0) {
                // Noise on the line: the character is destroyed.
                --w.burst_left;
                ++w.burst;
                w.queue.push_back(static_cast<uint8_t>(w.rng()));
                continue;
            }
        }
        if (o.drop > 0 && u(w.rng) < o.drop) {
            ++w.dropped;
            continue;
        }
        if (o.bit_errors > 0 && u(w.rng) < o.bit_errors) {
            b ^= static_cast<uint8_t>(1u << (w.rng() % 8));
            ++w.flipped;
        }
        w.queue.push_back(b);
        if (o.insert > 0 && u(w.rng) < o.insert) {
            w.queue.push_back(static_cast<uint8_t>(w.rng()));
            ++w.inserted;
        }
    }
}

// Hands the other side what is due; returns seconds until more is due, or -1.
double deliver(Wire& w, End& to, const Options& o) {
    if (w.queue.empty()) return -1;
    if (to.master < 0) {
        w.lost += w.queue.size();
        w.queue.clear();
        return -1;
    }
    size_t due = w.queue.size();
    double now = now_s();
    double char_s = o.rate > 0 ? 10.0 / o.rate : 0;
    if (o.rate > 0) {
        // A busy line catches up on the characters due while we slept, but
        // never by more than a moment.
        if (w.next_free < now - 0.05) w.next_free = now - 0.05;
        due = 0;
        while (due < w.queue.size() && w.next_free + char_s * static_cast<double>(due + 1) <= now) ++due;
        if (due == 0) return w.next_free + char_s - now;
    }
    uint8_t buf[4096];
    size_t k = due < sizeof buf ? due : sizeof buf;
    for (size_t i = 0; i < k; ++i) buf[i] = w.queue[i];
    ssize_t put = write(to.master, buf, k);
    w.blocked = put < 0 && errno == EAGAIN;
    if (put > 0) {
        w.queue.erase(w.queue.begin(), w.queue.begin() + put);
        w.delivered += static_cast<uint64_t>(put);
        if (w.record) std::fwrite(buf, 1, static_cast<size_t>(put), w.record);
        if (o.rate > 0) w.next_free += char_s * static_cast<double>(put);
    } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
        w.lost += w.queue.size();
        w.queue.clear();
        return -1;
    }
    if (w.queue.empty() || w.blocked) return -1;
    return o.rate > 0 ? char_s : 0;
}

void report(const char* name, const Wire& w) {
    std::fprintf(stderr,
                 "linesim: %s: read %llu, delivered %llu, bits flipped %llu, dropped %llu, inserted %llu, burst "
                 "%llu, lost at the end %llu, flushed by the sender %llu\n",
                 name, static_cast<unsigned long long>(w.carried), static_cast<unsigned long long>(w.delivered),
                 static_cast<unsigned long long>(w.flipped), static_cast<unsigned long long>(w.dropped),
                 static_cast<unsigned long long>(w.inserted), static_cast<unsigned long long>(w.burst),
                 static_cast<unsigned long long>(w.lost), static_cast<unsigned long long>(w.flushed));
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (int bad = parse(argc, argv, o)) return bad < 0 ? help() : bad;
    signal(SIGPIPE, SIG_IGN);

    End ends[2];
    Wire wires[2];   // 0: A to B, 1: B to A
    wires[0].rng.seed(o.seed * 2 + 0);
    wires[1].rng.seed(o.seed * 2 + 1);
    if (!o.record.empty()) {
        const char* ends_of[2] = {".to-b", ".to-a"};
        for (int i = 0; i < 2; ++i) {
            std::string name = o.record + ends_of[i];
            wires[i].record = std::fopen(name.c_str(), "wb");
            if (!wires[i].record) {
                std::fprintf(stderr, "linesim: cannot write %s: %s\n", name.c_str(), std::strerror(errno));
                return 2;
            }
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (!start(ends[i], o.command[i], o.rate)) {
            std::fprintf(stderr, "linesim: cannot start %s: %s\n", o.command[i].c_str(), std::strerror(errno));
            return 2;
        }
    }

    // After one command ends, the other has this long to finish before the
    // line hangs up on it, and then this long before it is killed.
    constexpr double GRACE_S = 10.0;
    constexpr double KILL_S = 5.0;
    constexpr double DRAIN_S = 0.1;
    bool hung_up = false;
    double hung_up_at = 0;
    double gone_at[2] = {-1, -1};
    // A paced cable holds no more than a tenth of a second of characters, so
    // a writer feels the line's rate, as it would on a serial port; an
    // unpaced one takes what comes.
    size_t queue_limit = 1u << 16;
    if (o.rate > 0) {
        double tenth = o.rate / 10.0 * 0.1;
        queue_limit = tenth < 64 ? 64 : static_cast<size_t>(tenth);
    }   // when the other end's command had ended and its bytes were delivered
    uint8_t buffer[4096];

    while (!(ends[0].exited && ends[1].exited)) {
        for (End& e : ends) {
            int status;
            if (!e.exited && waitpid(e.pid, &status, WNOHANG) == e.pid) note_exit(e, status);
        }
        // A line with a hang-up scheduled ends once enough has gone over it.
        if (!hung_up && o.hangup_after && wires[0].carried + wires[1].carried >= o.hangup_after) {
            hung_up = true;
            hung_up_at = now_s();
            std::fprintf(stderr, "linesim: hang-up after %llu bytes\n",
                         static_cast<unsigned long long>(wires[0].carried + wires[1].carried));
            for (End& e : ends) hang_up(e);
        }
        double now = now_s();
        for (int i = 0; i < 2; ++i) {
            End& e = ends[i];
            End& other = ends[1 - i];
            if (e.exited) continue;
            bool other_gone = other.exited && !other.readable && wires[1 - i].queue.empty();
            // The grace runs from the moment the last byte of the command that
            // ended was delivered: on a paced line that can be long after it exited.
            if (other_gone && gone_at[i] < 0) gone_at[i] = now;
            if (other_gone && e.master >= 0 && now - gone_at[i] > GRACE_S) hang_up(e);
            double since = hung_up ? now - hung_up_at : (e.master < 0 && gone_at[i] >= 0 ? now - gone_at[i] - GRACE_S : -1);
            if (e.master < 0 && since > KILL_S) kill(-e.pid, SIGKILL);
        }

        pollfd fds[4];
        int who[4];
        int n = 0;
        for (int i = 0; i < 2; ++i) {
            End& e = ends[i];
            if (e.master < 0) continue;
            short events = 0;
            // A pty in packet mode is read whenever it has bytes; its command
            // is held instead while the wire is full.
            bool full = wires[i].queue.size() >= queue_limit;
            if (e.packets) hold_output(e, full);
            if (e.readable && (e.packets || !full)) events |= POLLIN;
            // Output held back (by a full wire, or in its pty) is no sign the
            // output has ended.
            if (e.readable && e.exited && full) e.last_input = now_s();
            if (wires[1 - i].blocked) events |= POLLOUT;
            if (!events) continue;
            fds[n] = pollfd{e.master, events, 0};
            who[n++] = i;
        }
        double wait_s = 0.05;
        for (int i = 0; i < 2; ++i) {
            double d = deliver(wires[i], ends[1 - i], o);
            if (d >= 0 && d < wait_s) wait_s = d;
        }
        int timeout = static_cast<int>(wait_s * 1000);
        if (timeout < 1 && wait_s > 0) timeout = 1;
        poll(fds, static_cast<nfds_t>(n), timeout);
        for (int k = 0; k < n; ++k) {
            int i = who[k];
            End& e = ends[i];
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (!(fds[k].events & POLLIN)) continue;
            // A paced cable without packet mode takes no more than it holds,
            // so what the command wrote beyond that waits in its pty.
            size_t want = sizeof buffer;
            if (!e.packets && o.rate > 0 && queue_limit - wires[i].queue.size() < want)
                want = queue_limit - wires[i].queue.size();
            ssize_t got = read(e.master, buffer, want);
            if (got > 0 && e.packets) {
                // A packet is the pty's news (one byte, not 0) or data after a 0.
                if (buffer[0] != TIOCPKT_DATA) {
                    if (buffer[0] & TIOCPKT_FLUSHWRITE) {
                        // The command flushed its output: what the cable has
                        // not carried yet goes, what it writes next follows.
                        wires[i].flushed += wires[i].queue.size();
                        wires[i].queue.clear();
                    }
                    continue;
                }
                e.last_input = now_s();
                offer(wires[i], o, buffer + 1, got - 1);
            } else if (got > 0) {
                e.last_input = now_s();
                offer(wires[i], o, buffer, got);
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                // Nobody holds the pty's other end any more: its output is all read.
                e.readable = false;
            }
        }
        // A side whose command ended and whose output is drained reads nothing more.
        // A command that has ended may still have output on its way through
        // the pty: it is read until the pty reports its other end closed
        // (or, should something else keep it open, for a while).
        for (End& e : ends)
            if (e.exited && e.master >= 0) {
                // Its output is all read once nothing more has come for a moment
                // (its children may hold the pty; they go with it).
                double quiet = now_s() - (e.last_input > e.exited_at ? e.last_input : e.exited_at);
                if (e.readable && quiet > DRAIN_S) e.readable = false;
                // What is still on its way to it is lost with it.
                if (!e.readable) hang_up(e);
            }
    }
    for (int i = 0; i < 2; ++i) deliver(wires[i], ends[1 - i], o);

    for (Wire& w : wires)
        if (w.record) std::fclose(w.record);
    report("A->B", wires[0]);
    report("B->A", wires[1]);
    std::fprintf(stderr, "linesim: A exited %d, B exited %d\n", ends[0].status, ends[1].status);
    for (End& e : ends) hang_up(e);
    return ends[0].status > ends[1].status ? ends[0].status : ends[1].status;
}
