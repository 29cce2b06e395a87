// The machine: the environment, the devices, and the host side of every way
// the program ends.
#include "pc/machine.h"

#include <sys/stat.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "pc/cpu.h"
#include "pc/dos.h"
#include "pc/keyboard.h"
#include "pc/machine_internal.h"
#include "pc/pic8259.h"
#include "pc/serial_line.h"
#include "pc/terminal.h"
#include "pc/video.h"

namespace {

constexpr int REFRESH_MS = 30;

volatile sig_atomic_t pending_signal = 0;
volatile sig_atomic_t exit_signal = 0;   // the signal the process ends by, once exit() runs for it
bool exiting = false;                    // exit() has begun in the program thread
bool stopped = true;
bool exit_registered = false;
int64_t last_refresh_ms = 0;
// The complaints of the start, and whether a screen hid them from the user.
std::vector<std::string>& complaints = *new std::vector<std::string>;
bool screen_covers = false;

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Seconds the program thread has to reach its exit after a terminating signal.
constexpr unsigned EXIT_GRACE_S = 5;

void die_by(int sig) {
    terminal_emergency_restore();
    struct sigaction sa{};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void on_stuck(int) {
    // The program thread is held in a host call that does not return: end
    // without its exit procedures, but with the terminal given back.
    die_by(pending_signal != 0 ? pending_signal : SIGTERM);
}

void on_terminate(int sig) {
    // Only noted here: the program thread ends at its next call into pc/, so
    // that the exit procedures run in the program's own context. Should it
    // never get there, the alarm ends the process all the same.
    if (pending_signal == 0) {
        pending_signal = sig;
        alarm(EXIT_GRACE_S);
    }
    machine_wakeup();
}

// Memory ran out where the program cannot carry on (the C++ runtime's own
// allocations): it ends as at any exit, with the reason on stderr after the
// terminal is back, rather than by an uncaught exception.
volatile sig_atomic_t out_of_memory = 0;

void on_no_memory() {
    std::set_new_handler(nullptr);
    out_of_memory = 1;
    std::exit(255);
}

void on_crash(int sig) {
    // SA_RESETHAND has put the default action back; give the terminal back as
    // well as a dying process can, then die by the same signal.
    terminal_emergency_restore();
    raise(sig);
}

uint64_t device_runs = 0;

void device_hook() {
    ++device_runs;
    lines_service();
    // The hook runs on every call into the machine, millions of times a
    // second during a transfer; the keyboard and the screen only need a look
    // every few milliseconds, so the clock is read on every 32nd call.
    static unsigned calls = 0;
    if ((++calls & 31) == 0) {
        keyboard_service();
        int64_t now = now_ms();
        if (now - last_refresh_ms >= REFRESH_MS) {
            last_refresh_ms = now;
            terminal_flush();
        }
    }
    // A signal during the exit procedures is not a second exit: they finish.
    if (pending_signal != 0 && exit_signal == 0 && !exiting) {
        exit_signal = pending_signal;
        std::exit(128 + exit_signal);
    }
}

void at_exit() { machine_stop(); }

// exit() destroys the calling thread's thread_local objects before it runs
// any exit procedure, so this marks the start of every exit of the program thread.
struct ExitWatch {
    bool armed = false;
    ~ExitWatch() {
        if (armed) exiting = true;
    }
};
thread_local ExitWatch exit_watch;

// Destroyed after every exit procedure, including those registered before the
// machine started: a process that was told to end by a signal now ends by it.
struct EndBySignal {
    ~EndBySignal() {
        if (out_of_memory) std::fprintf(stderr, "%s: out of memory\n", program_invocation_short_name);
        int sig = exit_signal;
        if (sig == 0) return;
        std::fflush(nullptr);
        die_by(sig);
    }
} end_by_signal;

void install_signals() {
    struct sigaction sa{};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_terminate;
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaction(sig, &sa, nullptr);
    struct sigaction crash{};
    sigemptyset(&crash.sa_mask);
    crash.sa_handler = on_crash;
    crash.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &crash, nullptr);
    struct sigaction stuck{};
    sigemptyset(&stuck.sa_mask);
    stuck.sa_handler = on_stuck;
    sigaction(SIGALRM, &stuck, nullptr);
    std::set_new_handler(on_no_memory);
    // A peer that closes its end of a line is a line event, not the program's death.
    signal(SIGPIPE, SIG_IGN);
}

std::string default_drive_c() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data) return std::string(data) + "/mailterm/drive-c";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/share/mailterm/drive-c";
}

// Maps the drives the environment names.
void map_drives() {
    for (int d = 0; d < 26; ++d) {
        char name[] = "MAILTERM_DRIVE_A";
        name[15] = static_cast<char>('A' + d);
        const char* value = std::getenv(name);
        std::string folder;
        bool named = value && *value;
        if (named)
            folder = value;
        else if (d == 2)
            folder = default_drive_c();
        else
            continue;
        struct stat st{};
        bool other = stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
        if (dos_map_drive(d, folder)) continue;
        if (named) {
            machine_complain(std::string(name) + "=" + value + (other ? ": not a folder" : ": no such folder") +
                             "; drive " + static_cast<char>('A' + d) + ": does not exist");
        } else {
            machine_complain("drive C: folder " + folder + (other ? " is not a folder" : " does not exist") +
                             " (set MAILTERM_DRIVE_C)");
        }
    }
}

// The drive and directory that hold the host's working directory, else C:\.
void select_start_directory() {
    if (dos_enter_host_directory(".")) return;
    if (dos_drive_mapped(2)) {
        dos_setdisk(2);
        dos_chdir("C:\\");
    }
}

// A testing aid: MAILTERM_TEST_CLOCK="YYYY-MM-DD HH:MM:SS" stops the DOS clock at
// that moment, so that a date stamp can be checked exactly from outside.
void use_test_clock_from_environment() {
    const char* value = std::getenv("MAILTERM_TEST_CLOCK");
    if (!value || !*value) return;
    int year, month, day, hour, minute, second;
    char end;
    if (std::sscanf(value, "%d-%d-%d %d:%d:%d%c", &year, &month, &day, &hour, &minute, &second, &end) != 6 ||
        year < 1980 || year > 2099 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59) {
        machine_complain(std::string("MAILTERM_TEST_CLOCK=") + value + ": not a date and time (YYYY-MM-DD HH:MM:SS)");
        return;
    }
    DosDate date{static_cast<uint16_t>(year), static_cast<uint8_t>(month), static_cast<uint8_t>(day), 0};
    dos_use_test_clock(date, ((hour * 60 + minute) * 60 + second) * 1000, 0);
}

void build_devices() {
    cpu_init();
    pic_init();
    keyboard_init();
    video_clear();
    cpu_set_device_hook(device_hook);
    cpu_set_after_interrupts_hook(lines_flush);
    pending_signal = 0;
    last_refresh_ms = 0;
}

}  // namespace

void machine_complain(const std::string& text) {
    std::fprintf(stderr, "mailterm: %s\n", text.c_str());
    complaints.push_back(text);
}

bool machine_start(const MachineOptions& options) {
    complaints.clear();
    screen_covers = false;
    stopped = false;
    exiting = false;
    exit_watch.armed = true;
    if (options.host_exit_handlers) {
        // Registered first, so it runs after the program's own exit procedures.
        if (!exit_registered) std::atexit(at_exit);
        exit_registered = true;
        install_signals();
    }
    build_devices();
    std::string screen = options.screen;
    if (options.from_environment) {
        map_drives();
        select_start_directory();
        if (const char* skip = std::getenv("MAILTERM_SKIP_IDLE")) {
            int after = 0, step = 0;
            if (std::sscanf(skip, "%d:%d", &after, &step) == 2) dos_skip_idle_time(after, step);
        }
        use_test_clock_from_environment();
        serial_line_set_wakeup(machine_wakeup);
        // Before the screen starts, so that what the lines print is seen.
        lines_start_from_environment();
        if (screen.empty()) {
            const char* s = std::getenv("MAILTERM_SCREEN");
            if (s) screen = s;
        }
    }
    std::string error;
    if (!terminal_start(screen, error)) {
        std::fprintf(stderr, "mailterm: %s\n", error.c_str());
        return false;
    }
    screen_covers = screen.empty() || screen == "terminal";
    terminal_flush();
    return true;
}

void machine_stop() {
    if (stopped) return;
    stopped = true;
    terminal_stop();
    lines_stop();
    if (screen_covers)
        for (const std::string& text : complaints) std::fprintf(stderr, "mailterm: %s\n", text.c_str());
    complaints.clear();
    screen_covers = false;
}

void machine_reset_for_test() {
    terminal_stop();
    lines_reset();
    dos_init();
    build_devices();
    exit_signal = 0;
    stopped = true;
}

void machine_run_devices() { device_hook(); }

uint64_t machine_device_runs() { return device_runs; }
