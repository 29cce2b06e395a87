#pragma once
// What the environment tells the machine (machine_environment.cpp): the
// drives (MAILTERM_DRIVE_A..Z), the start directory, the testing aids
// (MAILTERM_TEST_CLOCK, MAILTERM_SKIP_IDLE) and the screen (MAILTERM_SCREEN).
#include <string>

// Maps the drives, selects the start directory and sets the testing aids.
void machine_read_environment();
// The screen MAILTERM_SCREEN names, "" when unset.
std::string machine_screen_from_environment();
