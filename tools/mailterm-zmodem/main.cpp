// mailterm-zmodem: the program's ZMODEM engine on the process's stdin and
// stdout, so that it stands where sz and rz stand.
//
//   mailterm-zmodem [OPTION]... send FILE...   each FILE a host path
//   mailterm-zmodem [OPTION]... receive        into the current folder
//
// The engine runs on a port of the host descriptors themselves (HostPort);
// with --emulated it runs as mailterm-com1 does, through the emulated PC: a
// stdio line at COM1, the 16550A and the 8259s, the port opened as the
// program opens it (19200 8N1, DTR and RTS up, XON/XOFF). Either way files go
// through the DOS layer: a file to send is reached through a drive letter
// mapped on its folder, and a receive stores into a drive mapped on the
// current folder, with the receiver's numbered names and `.partial` record.
//
// The file is built twice. mailterm-zmodem carries the host path alone and
// hands --emulated to mailterm-zmodem-emulated beside it (the same command
// line, the same process), so that none of the emulated PC is mapped or
// started on the host path; mailterm-zmodem-emulated carries both.
//
// With stderr on a terminal the file in motion shows as one progress line
// updated in place; otherwise as plain lines, one a second at most. --quiet
// prints only each file's outcome and the closing line; --no-progress makes
// no progress line at all (for measuring its cost). The exit status is 0
// only when every file was stored or sent whole, 1 otherwise, 2 for a
// command line that is not understood. SIGINT and SIGTERM stop the transfer
// (the peer is told, a part received is kept); a hang-up stops it too.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_port.h"
#include "pc/dos/dos.h"
#include "pc/host/serial_line_open.h"
#include "pc/hw/ioports.h"
#include "pc/hw/uart16550.h"
#include "pc/machine.h"
#include "serial/pc8250.h"
#include "serial/ring.h"
#include "pc/dos/dos_clock_watch.h"
#include "pc/machine_events.h"
#include "zmodem/zmodem.h"

#ifndef MAILTERM_ZMODEM_EMULATED
#define MAILTERM_ZMODEM_EMULATED 1
#endif

namespace {

// Whether this program carries the emulated PC's path (otherwise it hands
// that path on to the program that does).
constexpr bool carries_emulated = MAILTERM_ZMODEM_EMULATED;

constexpr const char* VERSION = "mailterm-zmodem 1.0";

UartState uart_state;

// Once the transfer is complete (the sender's ZFIN is being answered, or our
// own batch has ended), the peer may exit and the line hang up before this
// process has finished: that hang-up is no failure. Before, it stops the
// transfer with the file's outcome line.
volatile sig_atomic_t finishing = 0;
volatile sig_atomic_t hung_up = 0;
volatile sig_atomic_t interrupted = 0;
volatile sig_atomic_t terminated = 0;
int32_t finish_start = 0;   // clock_ms when the transfer was complete
struct sigaction machine_interrupt;
HostPort* host_port = nullptr;   // given back to the host when a signal ends the process at once

void end_now(int sig) {
    if (host_port) host_port->restore();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// The first SIGINT or SIGTERM stops the transfer; a second one ends the
// process at once (and so does a SIGTERM whose stop takes more than 5 s).
void on_stop_signal(int sig) {
    volatile sig_atomic_t& flag = sig == SIGTERM ? terminated : interrupted;
    if (flag) {
        if (!host_port && sig == SIGINT) {
            sigaction(sig, &machine_interrupt, nullptr);
            std::raise(sig);
            return;
        }
        end_now(sig);
        return;
    }
    flag = 1;
    if (sig == SIGTERM) alarm(5);
}

void on_alarm(int) {
    if (terminated) end_now(SIGTERM);
}

void on_hangup(int) { hung_up = 1; }

void watch_signals(bool emulated) {
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_hangup;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = on_stop_signal;
    sigaction(SIGINT, &sa, &machine_interrupt);
    // On the emulated PC the machine ends the program at SIGTERM with its
    // terminal and line given back, as it does mailterm-com1.
    if (!emulated) {
        sigaction(SIGTERM, &sa, nullptr);
        sa.sa_handler = on_alarm;
        sigaction(SIGALRM, &sa, nullptr);
    }
    // A peer that closes its end makes a write fail with EPIPE, which the
    // port takes as the carrier lost, instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
}

// A hang-up during the transfer stops it as the user would; once it is
// complete the hang-up only ends the closing waits.
bool stop_asked() { return interrupted || terminated || (hung_up && !finishing); }

// Status lines on stderr, with control characters shown as '?' so that a
// name from the line cannot drive the user's terminal.
class StderrZmodem : public Zmodem {
public:
    using Zmodem::Zmodem;
    bool quiet = false;
    bool on_tty = false;
    void StatusLine(char* text) override {
        char line[256];
        mask_controls(line, sizeof line, text);
        if (std::strcmp(line, "AckZFIN") == 0) {
            finish_start = clock_ms();
            finishing = 1;
        }
        if (quiet) return;
        EndInPlace();
        std::fprintf(stderr, "%s\n", line);
        std::fflush(stderr);
    }
    void ProgressLine(char* text, bool final) override {
        char line[256];
        mask_controls(line, sizeof line, text);
        if (final) {
            if (on_tty && in_place) std::fputs("\r\033[K", stderr);
            in_place = false;
            std::fprintf(stderr, "%s\n", line);
            std::fflush(stderr);
            last_plain = -1;
            return;
        }
        if (quiet) return;
        if (on_tty) {
            std::fprintf(stderr, "\r%s\033[K", line);
            in_place = true;
        } else {
            // Plain lines for a log: one a second at most.
            if (last_plain >= 0 && clock_since(last_plain) < 1000) return;
            last_plain = clock_ms();
            std::fprintf(stderr, "%s\n", line);
        }
        std::fflush(stderr);
    }
    // A line of its own goes below the progress line, which is drawn again.
    void EndInPlace() {
        if (!in_place) return;
        std::fputs("\r\033[K", stderr);
        in_place = false;
    }

private:
    bool in_place = false;
    int32_t last_plain = -1;
};

StderrZmodem* the_engine = nullptr;

bool engine_stop_check() {
    if (!stop_asked()) return false;
    if (the_engine)
        the_engine->stop_why = interrupted ? nullptr : terminated ? "ended by SIGTERM" : "the line hung up";
    return true;
}

// Once the transfer is complete, a peer that has gone (hang-up, carrier
// lost) or two seconds of closing exchange end every further wait at once:
// the files are stored, and a sender that left without its last "OO" must
// not keep the tool for the exchange's forty seconds.
bool closing_done(RS232& port) {
    return finishing && (hung_up || port.carrier() == 0 || clock_since(finish_start) > 2000);
}

// The program's port on the emulated PC.
class EmulatedPort : public PC8250 {
public:
    using PC8250::PC8250;
    int16_t idle() override { return closing_done(*this) ? RS232_ERROR : 0; }
};

// The port on the host descriptors; a hang-up drops its carrier.
class ToolHostPort : public HostPort {
public:
    using HostPort::HostPort;
    int16_t carrier() override { return hung_up ? 0 : HostPort::carrier(); }
    int16_t idle() override {
        if (closing_done(*this)) return RS232_ERROR;
        return HostPort::idle();
    }
};

const char usage_text[] =
    "usage: mailterm-zmodem [OPTION]... send FILE...\n"
    "       mailterm-zmodem [OPTION]... receive\n"
    "ZMODEM on standard input and output, where sz and rz stand.\n"
    "  send FILE...       send the files\n"
    "  receive            store the files the sender sends in the current folder\n"
    "  -q, --quiet        show only each file's outcome and the closing line\n"
    "      --no-progress  show no progress line\n"
    "      --emulated     run through the emulated PC's COM1 (16550A, 8259s), as\n"
    "                     mailterm-com1 does; with MAILTERM_DRIVE_C set, receive\n"
    "                     into its c:\\Korvane\\Mails\\Received\n"
    "  -h, --help         show this text\n"
    "      --version      show the version\n"
    "Exit status: 0 when every file was sent or stored whole, 1 when not, 2 for\n"
    "a command line that is not understood.\n";

int usage_error(const char* why, const char* what) {
    if (why) std::fprintf(stderr, "mailterm-zmodem: %s%s%s\n", why, what ? ": " : "", what ? what : "");
    std::fputs(usage_text, stderr);
    return 2;
}

std::string host_real_path(const char* path) {
    char resolved[PATH_MAX];
    if (!::realpath(path, resolved)) return "";
    return resolved;
}

// Makes each host file reachable as X:\NAME, mapping its folder as a spare
// drive letter (one per folder). A file that cannot be had is named on
// stderr and left out; the others are sent.
int dos_names_for(const std::vector<std::string>& files, std::vector<std::string>& names) {
    std::vector<std::pair<std::string, int>> folders;
    int next_drive = 3;   // D:
    int left_out = 0;
    for (const std::string& f : files) {
        std::string real = host_real_path(f.c_str());
        if (real.empty()) {
            std::fprintf(stderr, "mailterm-zmodem: %s: no such file, not sent\n", f.c_str());
            ++left_out;
            continue;
        }
        size_t slash = real.rfind('/');
        std::string folder = slash == 0 ? "/" : real.substr(0, slash);
        std::string base = real.substr(slash + 1);
        // DOS drops trailing blanks of a name, so such a file could not be found.
        if (!dos_valid_name(base.c_str()) || base.back() == ' ') {
            std::fprintf(stderr, "mailterm-zmodem: %s: the name cannot be given on the DOS side, not sent\n",
                         f.c_str());
            ++left_out;
            continue;
        }
        int drive = -1;
        for (auto& known : folders)
            if (known.first == folder) drive = known.second;
        if (drive < 0) {
            while (next_drive < 26 && dos_drive_mapped(next_drive)) ++next_drive;
            if (next_drive >= 26 || !dos_map_drive(next_drive, folder)) {
                std::fprintf(stderr, "mailterm-zmodem: %s: no drive letter left for its folder, not sent\n",
                             f.c_str());
                ++left_out;
                continue;
            }
            drive = next_drive++;
            folders.emplace_back(folder, drive);
        }
        std::string name;
        name += static_cast<char>('A' + drive);
        name += ":\\";
        name += base;
        FILE* probe = dos_fopen(name.c_str(), "rb");
        if (!probe) {
            std::fprintf(stderr, "mailterm-zmodem: %s: cannot be read (%s), not sent\n", f.c_str(),
                         dos_error_text(dos_last_error()));
            ++left_out;
            continue;
        }
        dos_fclose(probe);
        names.push_back(name);
    }
    return left_out;
}

// Lets what is queued reach the host side of the line before the process
// ends: the port's queue, then the UART's transmitter. Closing the line at
// exit writes out what the host side holds, as soon as the host takes it.
void drain(EmulatedPort& port) {
    int32_t start = clock_ms();
    uint16_t lsr = static_cast<uint16_t>(uart_state.base + UART_LSR);
    while (clock_since(start) < 10000) {
        if (port.tx_count() <= 0 && (inportb(lsr) & UART_LSR_TEMT)) return;
        if (port.idle() < 0) return;   // the peer has gone
    }
}

// What the DOS clock counts as the program at work on the host path: the
// port's host I/O (no device runs there).
uint32_t host_activity() { return machine_detail::activity_here; }

// The program that carries the emulated path lies beside this one: found
// through /proc/self/exe (never through PATH) and run in this process with
// the same command line. Returns only when it cannot be run.
int run_emulated(char** argv) {
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::fprintf(stderr, "mailterm-zmodem: --emulated: where this program lies cannot be found (%s)\n",
                     std::strerror(errno));
        return 1;
    }
    self[n] = '\0';
    std::string beside(self, static_cast<size_t>(n));
    beside = beside.substr(0, beside.rfind('/') + 1) + "mailterm-zmodem-emulated";
    ::execv(beside.c_str(), argv);
    std::fprintf(stderr, "mailterm-zmodem: --emulated needs %s, which cannot be run (%s)\n", beside.c_str(),
                 std::strerror(errno));
    return 1;
}

struct Command {
    bool quiet = false;
    bool progress = true;
    bool emulated = false;
    bool send = false;
    std::vector<std::string> files;
};

// Options may come anywhere before "--"; the first other word is the command.
int parse(int argc, char** argv, Command& c) {
    bool options = true;
    std::string command;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (options && std::strcmp(a, "--") == 0) {
            options = false;
        } else if (options && a[0] == '-' && a[1] != '\0') {
            if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
                std::fputs(usage_text, stdout);
                return 0;
            }
            if (std::strcmp(a, "--version") == 0) {
                std::printf("%s\n", VERSION);
                return 0;
            }
            if (std::strcmp(a, "-q") == 0 || std::strcmp(a, "--quiet") == 0)
                c.quiet = true;
            else if (std::strcmp(a, "--no-progress") == 0)
                c.progress = false;
            else if (std::strcmp(a, "--emulated") == 0)
                c.emulated = true;
            else
                return usage_error("unknown option", a);
        } else if (command.empty()) {
            command = a;
        } else {
            c.files.push_back(a);
        }
    }
    if (command == "send") {
        if (c.files.empty()) return usage_error("send: no file named", nullptr);
        c.send = true;
    } else if (command == "receive") {
        if (!c.files.empty()) return usage_error("receive takes no file", nullptr);
    } else {
        return usage_error(command.empty() ? "no command (send or receive)" : "unknown command",
                           command.empty() ? nullptr : command.c_str());
    }
    return -1;
}

// A terminal that is both the line and stderr would carry our lines into
// the peer's stream: only the closing line goes there, after the transfer.
bool stderr_is_the_line() {
    struct stat err, in;
    if (fstat(2, &err) != 0 || fstat(0, &in) != 0) return false;
    return S_ISCHR(err.st_mode) && S_ISCHR(in.st_mode) && err.st_rdev == in.st_rdev;
}

int run(const Command& c) {
    bool line_is_stderr = !c.emulated && stderr_is_the_line();
    const char* received_into = nullptr;   // what the start line says
    std::string cwd;
    {
        char here[PATH_MAX];
        if (getcwd(here, sizeof here)) cwd = here;
    }
    bool own_drive = c.emulated ? std::getenv("MAILTERM_DRIVE_C") == nullptr : true;
    if (!c.send && own_drive && cwd.empty()) {
        std::fprintf(stderr, "mailterm-zmodem: the current folder cannot be found\n");
        return 1;
    }

    // The emulated PC's stdio line is the same pair of descriptors.
    if (c.emulated) {
        const char* bad = host_no_line(0, true);
        if (!bad) bad = host_no_line(1, false);
        if (bad) {
            std::fprintf(stderr, "mailterm-zmodem: %s\n", bad);
            return 1;
        }
    }

    if constexpr (carries_emulated) {
        if (c.emulated) {
            // The emulated PC's drive C: is the current folder unless one is given.
            if (own_drive && !cwd.empty()) ::setenv("MAILTERM_DRIVE_C", cwd.c_str(), 1);
            ::setenv("MAILTERM_COM1", "stdio", 1);
            ::setenv("MAILTERM_SCREEN", "none", 1);
            MachineOptions options;
            options.screen = "none";
            if (!machine_start(options)) return 1;
        }
    }
    // Only the DOS layer, without the machine: its clock sees the port's
    // host I/O as the program at work, and sleeps on the host when it waits.
    if (!c.emulated) dos_clock_watch(host_activity, nullptr);
    watch_signals(c.emulated);
    if (!c.emulated) {
        if (const char* skip = std::getenv("MAILTERM_SKIP_IDLE")) {
            int after = 0, step = 0;
            if (std::sscanf(skip, "%d:%d", &after, &step) == 2) dos_skip_idle_time(after, step);
        }
        if (!c.send && !dos_map_drive(2, cwd)) {
            std::fprintf(stderr, "mailterm-zmodem: the current folder %s cannot be used\n", cwd.c_str());
            return 1;
        }
    }

    // One of the two ports is made, for the process's life.
    RS232* port = nullptr;
    EmulatedPort* emulated_port = nullptr;
    ToolHostPort* descriptors = nullptr;
    if constexpr (carries_emulated) {
        if (c.emulated) {
            emulated_port = new EmulatedPort(&uart_state, -1);
            emulated_port->open(0, 19200, 'N', 8, 1, 1, 1, 0, 0, 0);
            emulated_port->xon_xoff(1);
            if (emulated_port->status < 0) {
                std::fprintf(stderr, "mailterm-zmodem: COM1: %s\n",
                             emulated_port->error_text(emulated_port->status));
                return 1;
            }
            port = emulated_port;
        }
    }
    if (!c.emulated) {
        descriptors = new ToolHostPort(0, 1);
        if (descriptors->open() < 0) {
            std::fprintf(stderr, "mailterm-zmodem: %s\n", descriptors->why());
            return 1;
        }
        host_port = descriptors;
        port = descriptors;
    }

    std::vector<std::string> names;
    int left_out = 0;
    if (c.send) {
        left_out = dos_names_for(c.files, names);
    } else if (own_drive) {
        received_into = "C:\\";
        if (!c.quiet) std::fprintf(stderr, "mailterm-zmodem: received files go to the current folder (%s)\n", cwd.c_str());
    } else {
        if (!dos_drive_mapped(2)) {
            std::fprintf(stderr, "mailterm-zmodem: MAILTERM_DRIVE_C is no folder to receive into\n");
            return 1;
        }
        if (dos_chdir("C:\\Korvane") != 0 && dos_mkdir("C:\\Korvane") != 0) {
            std::fprintf(stderr, "mailterm-zmodem: C:\\Korvane cannot be made\n");
            return 1;
        }
        std::string where;
        dos_resolve("C:\\Korvane\\Mails\\Received", where);
        if (!c.quiet)
            std::fprintf(stderr, "mailterm-zmodem: received files go to C:\\Korvane\\Mails\\Received (%s)\n",
                         where.c_str());
    }

    static StderrZmodem engine(port);
    the_engine = &engine;
    engine.quiet = c.quiet || line_is_stderr;
    engine.show_progress = c.progress && !line_is_stderr;
    engine.on_tty = ::isatty(2) == 1;
    engine.stop_check = engine_stop_check;
    engine.receive_folder = received_into;
    int16_t r;
    if (c.send) {
        std::vector<char*> list;
        for (auto& n : names) list.push_back(const_cast<char*>(n.c_str()));
        list.push_back(nullptr);
        r = engine.Send(list.data());
        finish_start = clock_ms();
        finishing = 1;
    } else {
        r = engine.Receive(nullptr);
        if (!finishing) finish_start = clock_ms();
        finishing = 1;
    }
    // A busy transfer keeps the clock awake; a count that grows with the
    // file's length means every clock read was taken for a program waiting.
    if (Zmodem::tracing()) engine.TraceEvent("the clock slept %u times", dos_idle_waits());
    if constexpr (carries_emulated) {
        if (c.emulated) drain(*emulated_port);
    }
    if (!c.emulated) {
        descriptors->drain(descriptors->carrier() ? 10000 : 0);
        descriptors->restore();
        host_port = nullptr;
    }
    engine.EndInPlace();
    // What the engine sent whole is not every file named when some were
    // not there to send.
    if (left_out > 0 && engine.AllWhole())
        std::fprintf(stderr, "Send incomplete: %d of %zu files sent\n", engine.tally.whole, c.files.size());
    else
        std::fprintf(stderr, "%s\n", engine.ClosingLine());
    if (left_out > 0)
        std::fprintf(stderr, "mailterm-zmodem: %d of %zu files not sent: named above\n", left_out, c.files.size());
    std::fflush(stderr);
    if (terminated) end_now(SIGTERM);
    // Success only when every file was stored or sent whole.
    return r == 0 && engine.AllWhole() && left_out == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Command c;
    int r = parse(argc, argv, c);
    if (r >= 0) return r;
    if (c.emulated && !carries_emulated) return run_emulated(argv);
    return run(c);
}
