#pragma once
// Start-up pieces the entry and the tests use.
#include <string>
#include <vector>

// Registers the handler that writes the exit notes on stderr, "mailterm: "
// before each, once the host terminal is back (the screen hid them till then).
void shell_register_exit_notes();
void shell_add_exit_note(const char* text);
// The notes kept so far, in order (tests).
const std::vector<std::string>& shell_exit_notes();
void shell_clear_exit_notes();

// Start-up ends: the lines it wrote into the Email body, then the reason (when
// not null), become exit notes, so the options' verdicts stay readable.
void shell_startup_ended(const char* reason);
// The same, then the program ends with status -1.
[[noreturn]] void shell_startup_fails(const char* reason);

// The exit procedure: destroys the port object (its destructor closes the port).
// Runs once, at every end of the program.
void shell_exit_procedure();

// Start-up step 1: echoes each argument in WIN_BODY and parses it with the
// option tree. Returns -1 when an option is not recognised, else 0.
int shell_options(int argc, char** argv);

// Start-up steps 5 to 7: drive C:, the mail directory, the settings file.
// Returns 0, or -1 when the program must end with status -1.
int shell_disk_setup();
// Why the last shell_disk_setup failed, as one line for the user; "" after
// a success.
const char* shell_disk_note();
// What step 7 could not do with the settings file (it is there but no
// regular file, or it cannot be created), "" when nothing; the line start-up
// adds to the Email body window and repeats on stderr at the end.
const char* shell_settings_note();
