#pragma once
// What the environment tells the machine (machine_environment.cpp): the
// drives (MAILTERM_DRIVE_A..Z), the start directory, the testing aids
// (MAILTERM_TEST_CLOCK, MAILTERM_SKIP_IDLE) and the screen (MAILTERM_SCREEN);
// and the complaints about values that cannot be used.
#include <string>

// Maps the drives, selects the start directory and sets the testing aids.
void machine_read_environment();
// The screen MAILTERM_SCREEN names, "" when unset.
std::string machine_screen_from_environment();

// A problem with the environment, told once as one line on stderr: at once
// when no screen covers stderr, else once the terminal is back.
void machine_complain(const std::string& text);
// A complaint that no longer holds (a line connected since) is not told.
void machine_withdraw_complaint(const std::string& text);
// The start begins with no complaint, and holds those made until it knows
// whether a screen covers stderr; without one, the held ones are told then.
void machine_complaints_clear();
void machine_complaints_hold();
void machine_complaints_covered(bool covered);
// The terminal is back: what the screen covered is told, then forgotten.
void machine_complaints_retell();
