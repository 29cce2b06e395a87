#pragma once
// The host terminal: shows the video array through a small display interface
// (display.h): ncursesw for a real terminal, a recorder for tests, or nothing
// (MAILTERM_SCREEN=none). Only changed cells are sent; code page 437 becomes
// Unicode, the 16 CGA colours the terminal's colours, the BIOS cursor the
// terminal cursor. The display is chosen in display_choice.cpp, the changed
// cells found in display_diff.cpp, the terminal drawn in terminal_ncurses.cpp.
#include <string>

class Display;
class RecordingDisplay;

// Starts the display the environment asks for; false with a reason when it cannot.
bool terminal_start(const std::string& screen, std::string& error);
// Gives the host terminal back as it was found.
void terminal_stop();
// Sends the changed cells and the cursor; called on every keyboard poll and at most every 30 ms meanwhile.
void terminal_flush();
// Installs a display (tests); null removes it.
void terminal_set_display(Display* display);
// Descriptor the keyboard reads, -1 when headless.
int terminal_input_fd();
// The terminal's input reached its end (hung up): it is read no more.
void terminal_input_lost();
// What the terminal calls, from a signal handler too, when it has news for
// the program thread (its size changed); async-signal-safe.
void terminal_set_wakeup(void (*wake)());
// Gives the terminal back from a crash handler (async-signal-safe).
void terminal_emergency_restore();

// The recorder when the screen is "test", else null.
RecordingDisplay* terminal_recorder();
