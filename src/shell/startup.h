#pragma once
// Start-up pieces the entry and the tests use.

// Registers the handler that shows, once the host terminal is back, the line a
// failed start-up left on the screen (the unrecognised option).
void shell_register_exit_notes();
void shell_set_exit_note(const char* text);

// The exit procedure: destroys the port object (its destructor closes the port).
// Runs once, at every end of the program.
void shell_exit_procedure();

// Start-up step 1: echoes each argument in WIN_BODY and parses it with the
// option tree. Returns -1 when an option is not recognised, else 0.
int shell_options(int argc, char** argv);

// Start-up steps 5 to 7: drive C:, the mail directory, the settings file.
// Returns 0, or -1 when the program must end with status -1.
int shell_disk_setup();
// Why step 7 left the settings file alone (it is there but no regular file),
// "" when it did not; the line start-up adds to the Email body window.
const char* shell_settings_note();
