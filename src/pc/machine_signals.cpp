// The machine's signal handlers: a terminating signal is noted and acted on
// in the program thread; a crash gives the terminal back and dies.
#include <signal.h>
#include <unistd.h>

#include <new>

#include "pc/host/terminal.h"
#include "pc/machine_events.h"
#include "pc/machine_exit.h"

namespace {

volatile sig_atomic_t pending_signal = 0;

// Seconds the program thread has to reach its exit after a terminating signal.
constexpr unsigned EXIT_GRACE_S = 5;

void on_stuck(int) {
    // The program thread is held in a host call that does not return: end
    // without its exit procedures, but with the terminal given back.
    machine_die_by(pending_signal != 0 ? pending_signal : SIGTERM);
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

void on_crash(int sig) {
    // SA_RESETHAND has put the default action back; give the terminal back as
    // well as a dying process can, then die by the same signal.
    terminal_emergency_restore();
    raise(sig);
}

void on_no_memory() {
    std::set_new_handler(nullptr);
    machine_exit_out_of_memory();
}

}  // namespace

int machine_pending_signal() { return pending_signal; }

void machine_forget_signal() { pending_signal = 0; }

void machine_install_signals() {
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
