#pragma once
// The complaints about the environment (machine_complaints.cpp): a value
// that cannot be used (a drive folder missing, a COM line that cannot be
// opened) is told once, as one line on stderr, and not hidden by the screen.
#include <string>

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
