#pragma once
// The machine: reads the environment, builds the devices, starts and stops the
// host terminal and lines, and registers the host side of exit. At every end of
// the program (exit, a start-up failure, SIGTERM, SIGHUP, SIGINT) the program's
// exit procedures run first (closing the port restores the UART and vectors),
// then the terminal and the lines get their host settings back.
#include <memory>
#include <string>

class SerialLine;

struct MachineOptions {
    bool from_environment = true;   // MAILTERM_DRIVE_x, MAILTERM_COMn, MAILTERM_SCREEN
    std::string screen;             // "", "none", or "test" (recorder); overrides MAILTERM_SCREEN when set
    bool host_exit_handlers = true; // register atexit and the signal handlers
    // The emulated devices (processor, bus, 8259s, video, keyboard) and the
    // screen. Off, only DOS and its clock are there, for a host program that
    // uses the DOS layer alone: calls into the machine then run no devices,
    // and neither the environment nor a screen is taken.
    bool devices = true;
};

// Builds the machine. Problems with the environment (a drive folder missing, a
// COM value that cannot be used) give one clear line each on stderr, and the
// same lines again once the terminal is given back when the screen hid them;
// the machine still starts, without that drive or that UART. Returns false
// only when the screen cannot be started.
bool machine_start(const MachineOptions& options = MachineOptions());

// Gives the host back (terminal, lines); runs once, also from the exit path.
void machine_stop();

// A fresh machine for a test: no drives, no lines, headless screen, test clock
// off, every device at its power-on state.
void machine_reset_for_test();

// Attaches a line to COM1..COM4 (index 0..3) with its UART; null removes it.
void machine_attach_line(int com, std::unique_ptr<SerialLine> line);
SerialLine* machine_line(int com);
// Waits up to `ms` milliseconds for the terminal or a line to have something
// (the keyboard check's idle wait). Returns at once when something is pending.
void machine_wait(int ms);

// The program moved bytes on a host descriptor of its own (the tool's port on
// stdin and stdout), outside the devices: to the DOS clock that is work, so a
// read of it does not sleep as a waiting program's would.
void machine_note_host_io();

// Runs the devices once: lines, UARTs, screen refresh, pending signals.
void machine_run_devices();

// The port numbers' defaults: base address and IRQ of COM1..COM4.
constexpr unsigned short COM_BASE[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr int COM_IRQ[4] = {4, 3, 4, 3};
