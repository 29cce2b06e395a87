#pragma once
// Every way the program ends, on the host's side (machine_exit.cpp,
// machine_signals.cpp). At every end (exit, a start-up failure, SIGTERM,
// SIGHUP, SIGINT) the program's own exit procedures run first, then the
// machine gives the host back (machine_stop); a terminating signal is only
// noted by its handler and acted on at the program thread's next device run,
// so that the exit procedures run in the program's own context.

// From now on an exit of the calling (program) thread is an exit of the machine.
void machine_exit_watch();
// Registers machine_stop to run after the program's own exit procedures (once).
void machine_exit_register();
// Whether exit() has begun in the program thread.
bool machine_exiting();
// A terminating signal was noted: the program ends now by exit(), unless its
// exit procedures are running already (the device hook calls it).
void machine_exit_if_signalled();
// Memory ran out where the program cannot carry on: it ends as at any exit.
[[noreturn]] void machine_exit_out_of_memory();
// The terminal given back as a dying process can, then the process ends by
// `sig` (async-signal-safe).
[[noreturn]] void machine_die_by(int sig);
// No signal to end by (a fresh machine).
void machine_exit_reset();

// The handlers of the terminating and the crash signals, SIGALRM as the
// exit's deadline and SIGPIPE ignored (machine_signals.cpp).
void machine_install_signals();
// The terminating signal noted since the start, or 0.
int machine_pending_signal();
void machine_forget_signal();
