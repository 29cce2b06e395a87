// mailterm-zmodem: the program's ZMODEM engine on the process's stdin and
// stdout, so that it stands where sz and rz stand. The emulated PC runs with a
// stdio line at COM1 and no screen; the port is opened as the program opens
// it (19200 8N1, DTR and RTS up, XON/XOFF); status lines go to stderr.
//
//   mailterm-zmodem [--quiet] send FILE...   each FILE a host path
//   mailterm-zmodem [--quiet] receive        into c:\Korvane\Mails\Received of drive C:
//
// With stderr on a terminal the file in motion shows as one progress line
// updated in place; otherwise as plain lines, one a second at most. --quiet
// prints only each file's outcome and the closing line; --no-progress makes
// no progress line at all (for measuring its cost). The exit status is 0
// only when every file was stored or sent whole; SIGINT cancels the transfer
// (the peer is told, a part received is kept) and gives 1.
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pc/dos.h"
#include "pc/ioports.h"
#include "pc/machine.h"
#include "pc/serial_line.h"
#include "pc/uart16550.h"
#include "serial/pc8250.h"
#include "serial/ring.h"
#include "zmodem/zmodem.h"

namespace {

UartState uart_state;

// Once the transfer is complete (the sender's ZFIN is being answered, or our
// own batch has ended), the peer may exit and the line hang up before this
// process has finished: that hang-up is no failure. Before, it ends the
// process as the machine does.
volatile sig_atomic_t finishing = 0;
volatile sig_atomic_t hung_up = 0;
int32_t finish_start = 0;   // clock_ms when the transfer was complete
struct sigaction machine_hangup;
struct sigaction machine_interrupt;
volatile sig_atomic_t interrupted = 0;

// The first SIGINT cancels the transfer; a second one ends the process as
// the machine does.
void on_interrupt(int sig) {
    if (!interrupted) {
        interrupted = 1;
        return;
    }
    sigaction(sig, &machine_interrupt, nullptr);
    std::raise(sig);
}

bool interrupt_asked() { return interrupted != 0; }

void on_hangup(int sig) {
    if (finishing) {
        hung_up = 1;
        return;
    }
    if (machine_hangup.sa_handler != SIG_DFL && machine_hangup.sa_handler != SIG_IGN) {
        machine_hangup.sa_handler(sig);
    } else {
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
}

void watch_hangup() {
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_hangup;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, &machine_hangup);
    struct sigaction si{};
    sigemptyset(&si.sa_mask);
    si.sa_handler = on_interrupt;
    si.sa_flags = SA_RESTART;
    sigaction(SIGINT, &si, &machine_interrupt);
}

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

// The program's port. Once the transfer is complete, a peer that has gone
// (hang-up, carrier lost) or two seconds of closing exchange end every further
// wait at once: the files are stored, and a sender that left without its
// last "OO" must not keep the tool for the exchange's forty seconds.
class ToolPort : public PC8250 {
public:
    using PC8250::PC8250;
    int16_t idle() override {
        if (finishing && (hung_up || carrier() == 0 || clock_since(finish_start) > 2000)) return RS232_ERROR;
        return 0;
    }
};

int usage() {
    std::fprintf(stderr,
                 "usage: mailterm-zmodem [--quiet] [--no-progress] send FILE...\n"
                 "       mailterm-zmodem [--quiet] [--no-progress] receive\n");
    return 1;
}

std::string host_real_path(const char* path) {
    char resolved[PATH_MAX];
    if (!::realpath(path, resolved)) return "";
    return resolved;
}

// Makes each host file reachable as X:\NAME, mapping its folder as a spare
// drive letter (one per folder).
bool dos_names_for(const std::vector<std::string>& files, std::vector<std::string>& names) {
    std::vector<std::pair<std::string, int>> folders;
    int next_drive = 3;   // D:
    for (const std::string& f : files) {
        std::string real = host_real_path(f.c_str());
        if (real.empty()) {
            std::fprintf(stderr, "mailterm-zmodem: %s: no such file\n", f.c_str());
            return false;
        }
        size_t slash = real.rfind('/');
        std::string folder = slash == 0 ? "/" : real.substr(0, slash);
        std::string base = real.substr(slash + 1);
        // DOS drops trailing blanks of a name, so such a file could not be found.
        if (!dos_valid_name(base.c_str()) || base.back() == ' ') {
            std::fprintf(stderr, "mailterm-zmodem: %s: the name cannot be given on the DOS side\n", f.c_str());
            return false;
        }
        int drive = -1;
        for (auto& known : folders)
            if (known.first == folder) drive = known.second;
        if (drive < 0) {
            while (next_drive < 26 && dos_drive_mapped(next_drive)) ++next_drive;
            if (next_drive >= 26 || !dos_map_drive(next_drive, folder)) {
                std::fprintf(stderr, "mailterm-zmodem: %s: no drive letter left for its folder\n", f.c_str());
                return false;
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
            std::fprintf(stderr, "mailterm-zmodem: %s: cannot be read (%s)\n", f.c_str(),
                         dos_error_text(dos_last_error()));
            return false;
        }
        dos_fclose(probe);
        names.push_back(name);
    }
    return true;
}

// Lets what is queued reach the host side of the line before the process
// ends: the port's queue, then the UART's transmitter. Closing the line at
// exit writes out what the host side holds, as soon as the host takes it.
void drain(ToolPort& port) {
    int32_t start = clock_ms();
    uint16_t lsr = static_cast<uint16_t>(uart_state.base + UART_LSR);
    while (clock_since(start) < 10000) {
        if (port.tx_count() <= 0 && (inportb(lsr) & UART_LSR_TEMT)) return;
        if (port.idle() < 0) return;   // the peer has gone
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool quiet = false;
    bool progress = true;
    for (; argc >= 2 && argv[1][0] == '-' && argv[1][1] == '-'; --argc, ++argv) {
        if (std::strcmp(argv[1], "--quiet") == 0)
            quiet = true;
        else if (std::strcmp(argv[1], "--no-progress") == 0)
            progress = false;
        else
            return usage();
    }
    if (argc < 2) return usage();
    std::string command = argv[1];
    if ((command != "send" || argc < 3) && (command != "receive" || argc != 2)) return usage();

    ::setenv("MAILTERM_COM1", "stdio", 1);
    ::setenv("MAILTERM_SCREEN", "none", 1);
    MachineOptions options;
    options.screen = "none";
    if (!machine_start(options)) return 1;
    watch_hangup();

    std::vector<std::string> names;
    if (command == "send") {
        std::vector<std::string> files(argv + 2, argv + argc);
        if (!dos_names_for(files, names)) return 1;
    } else {
        if (!dos_drive_mapped(2)) {
            std::fprintf(stderr, "mailterm-zmodem: there is no drive C: to receive into\n");
            return 1;
        }
        if (dos_chdir("C:\\Korvane") != 0 && dos_mkdir("C:\\Korvane") != 0) {
            std::fprintf(stderr, "mailterm-zmodem: C:\\Korvane cannot be made\n");
            return 1;
        }
        std::string where;
        dos_resolve("C:\\Korvane\\Mails\\Received", where);
        std::fprintf(stderr, "mailterm-zmodem: received files go to C:\\Korvane\\Mails\\Received (%s)\n",
                     where.c_str());
    }

    static ToolPort port(&uart_state, -1);
    port.open(0, 19200, 'N', 8, 1, 1, 1, 0, 0, 0);
    port.xon_xoff(1);
    if (port.status < 0) {
        std::fprintf(stderr, "mailterm-zmodem: COM1: %s\n", port.error_text(port.status));
        return 1;
    }

    static StderrZmodem engine(&port);
    engine.quiet = quiet;
    engine.show_progress = progress;
    engine.on_tty = ::isatty(2) == 1;
    engine.stop_check = interrupt_asked;
    int16_t r;
    if (command == "send") {
        std::vector<char*> list;
        for (auto& n : names) list.push_back(n.data());
        list.push_back(nullptr);
        r = engine.Send(list.data());
        finish_start = clock_ms();
        finishing = 1;
    } else {
        r = engine.Receive(nullptr);
        if (!finishing) finish_start = clock_ms();
        finishing = 1;
    }
    drain(port);
    engine.EndInPlace();
    std::fprintf(stderr, "%s\n", engine.ClosingLine());
    // Success only when every file was stored or sent whole.
    return r == 0 && engine.AllWhole() ? 0 : 1;
}
