#pragma once
// The host end of a COM port, chosen at run time by MAILTERM_COM1..4.
//
//   /dev/ttyUSB0 (any path)   a tty device, raw, termios from the UART's rate and framing
//   pty  |  pty:LINK          a new pseudo-terminal (path printed on stderr, symlinked at LINK)
//   tcp:HOST:PORT             an outgoing TCP connection
//   listen:[ADDR:]PORT        the first incoming connection (ADDR defaults to 127.0.0.1)
//   exec:COMMAND              COMMAND run by /bin/sh -c with stdin/stdout on the line
//   stdio                     the process's own stdin and stdout
//   ...,paced                 bytes move at the programmed rate
#include <cstdint>
#include <memory>
#include <string>

#include "pc/backend/serial_line.h"

// Opens the line a MAILTERM_COMn value names; null and a one-line reason in `error` when it cannot.
std::unique_ptr<SerialLine> serial_line_open(const std::string& value, std::string& error);

// Wakes the program thread's waits (set by the machine; the I/O threads call it when bytes arrive).
void serial_line_set_wakeup(void (*wakeup)());
// The same for bytes the program needs within `ns`: a wait of the program's
// that ends by then anyway is left to end (set by the machine; without it,
// the wake-up above).
void serial_line_set_wakeup_within(void (*wakeup)(uint64_t ns));

// The I/O threads keep time on the machine's clock (host/clock.h). Under test
// time their waits still end at a real time-out, to look again, but no time
// passes in them unless the test moves it.
void serial_line_use_test_time(bool on);
// Moves the test time on and wakes every thread that waits; returns once
// each of them waits again, having seen the new time.
void serial_line_advance_test_time(uint32_t microseconds);
// The same, once a line's thread waits for its host to take bytes: a host
// that kept the thread waiting so long. False when no thread came to wait so
// (within seconds: only a broken line gets there).
bool serial_line_advance_test_time_while_writing(uint32_t microseconds);
