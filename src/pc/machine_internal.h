#pragma once
// What the pieces of pc/ tell each other; nothing above pc/ includes this.
#include <cstddef>
#include <cstdint>
#include <string>

// Wakes a machine_wait() in the program thread; safe from any thread and from
// a signal handler.
void machine_wakeup();

// A problem with the environment, told as one line on stderr at once; when a
// screen then covers stderr, the line comes again once the terminal is back.
void machine_complain(const std::string& text);

// Counts device events (a byte moved on a line, a modem line changed, a key);
// the DOS clock uses it to tell a program that waits from one that works.
// Both on the program thread only; other threads report through machine_wakeup().
// Inline: a streaming transmitter raises its interrupt once a byte.
namespace machine_detail {
extern uint32_t activity_here;
}  // namespace machine_detail
inline void machine_note_activity() { ++machine_detail::activity_here; }
uint32_t machine_activity();

// How often the devices have run: once per call into pc/ outside interrupt
// routines, so a caller can tell whether the program did anything between two
// of its calls.
uint64_t machine_device_runs();

// The COM lines (machine_lines.cpp): built from MAILTERM_COM1..4, serviced on
// every device run, given back at exit.
void lines_start_from_environment();
void lines_service();
// What the UARTs' transmitters took goes to the host side (after interrupt routines).
void lines_flush();
void lines_stop();
void lines_reset();
// The longest the idle wait may sleep given the lines: `ns`, or less when a
// paced line changes what the program sees before then.
int64_t lines_wait_limit_ns(int64_t ns);

// machine_wait() for `ns` nanoseconds, or less when a paced line or the
// keyboard's escape delay changes what the program sees before then.
void machine_wait_ns(int64_t ns);

// The keyboard side of the terminal (keyboard.cpp): reads what the terminal
// sent without waiting; the escape delay is handled here.
void keyboard_service();
// The longest the idle wait may sleep given the keyboard: `ns`, or less when
// the escape delay of an incomplete key sequence ends before then.
int64_t keyboard_wait_limit_ns(int64_t ns);
// Key checks that found nothing and, the program having called nothing else
// of the machine since its last check, slept the longer wait.
uint32_t keyboard_long_waits();
// The terminal's input reached its end (hung up): the keyboard stops reading it.
void terminal_input_lost();
// Gives the terminal back from a crash handler (async-signal-safe).
void terminal_emergency_restore();
// Feeds bytes as if the terminal had sent them, then ends the escape delay (tests).
void keyboard_feed_for_test(const uint8_t* bytes, size_t n);
