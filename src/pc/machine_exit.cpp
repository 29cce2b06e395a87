// How the program ends on the host's side: machine_stop after the program's
// own exit procedures, and a process told to end by a signal ending by it.
#include "pc/machine_exit.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "pc/host/terminal.h"
#include "pc/machine.h"

namespace {

volatile sig_atomic_t exit_signal = 0;   // the signal the process ends by, once exit() runs for it
volatile sig_atomic_t out_of_memory = 0;
bool exiting = false;                    // exit() has begun in the program thread
bool exit_registered = false;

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
        machine_die_by(sig);
    }
} end_by_signal;

}  // namespace

void machine_exit_register() {
    // Registered first, so it runs after the program's own exit procedures.
    if (!exit_registered) std::atexit(at_exit);
    exit_registered = true;
}

void machine_exit_watch() {
    exiting = false;
    exit_watch.armed = true;
}

bool machine_exiting() { return exiting; }

void machine_exit_if_signalled() {
    // A signal during the exit procedures is not a second exit: they finish.
    int sig = machine_pending_signal();
    if (sig != 0 && exit_signal == 0 && !exiting) {
        exit_signal = sig;
        std::exit(128 + sig);
    }
}

void machine_exit_out_of_memory() {
    // The C++ runtime's own allocations failed: the program ends as at any
    // exit, with the reason on stderr after the terminal is back, rather than
    // by an uncaught exception.
    out_of_memory = 1;
    std::exit(255);
}

void machine_die_by(int sig) {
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

void machine_exit_reset() { exit_signal = 0; }
