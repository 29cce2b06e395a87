// Program start-up: the static objects, the fixed order of start-up steps and
// the exit procedure.
#include "shell/startup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mail/hdredit.h"
#include "mail/mail.h"
#include "pc/dos.h"
#include "serial/pc8250.h"
#include "shell/commands.h"
#include "shell/shell.h"
#include "ui/window.h"
#include "zmodem/zmodem.h"

char intro_document[64] = "c:\\Korvane\\HowTo\\HowTo0.qlh";
char mail_directory[64] = "c:\\Korvane\\Mails";
char receive_directory[64] = ".\\Received";
char server_directory[64] = ".\\Server";
char base_directory[64] = "c:\\Korvane";
const char settings_file[] = "Quilbex.ini";

Zmodem* zmodem = nullptr;

namespace {

// The port object lives in static storage that C++ does not destroy by itself:
// the exit procedure destroys it, while the machine is still there to restore.
UartState uart_state;
alignas(PC8250) unsigned char port_storage[sizeof(PC8250)];
bool port_destroyed = false;

PC8250& construct_port() {
    return *new (port_storage) PC8250(&uart_state, -1);
}

// Why the settings file was left alone, shown once the windows are up.
char settings_note[80];

// A line of the screen to repeat on stderr once the host terminal is back.
char exit_note[128];

void print_exit_note() {
    if (exit_note[0]) std::fprintf(stderr, "mailterm: %s\n", exit_note);
}

}  // namespace

PC8250& serial_port = construct_port();

void shell_register_exit_notes() { std::atexit(print_exit_note); }

void shell_set_exit_note(const char* text) { std::snprintf(exit_note, sizeof exit_note, "%s", text); }

void shell_exit_procedure() {
    if (port_destroyed) return;
    port_destroyed = true;
    serial_port.~PC8250();
}

int shell_disk_setup() {
    // Step 5: the start-up drive and directory are kept; C: is selected.
    char start_directory[64] = "";
    int start_drive = dos_getdisk();
    dos_getcwd(start_directory, sizeof start_directory);
    dos_setdisk(2);
    if (dos_getdisk() != 2) {
        dos_setdisk(start_drive);
        return -1;
    }
    // Step 6: the mail directory is entered, its last level created if missing.
    if (dos_chdir(mail_directory) != 0) {
        if (dos_mkdir(mail_directory) != 0) return -1;
        if (dos_chdir(mail_directory) != 0) return -1;
    }
    // Step 7: the settings file is created when missing and never read.
    settings_note[0] = '\0';
    FILE* ini = dos_fopen(settings_file, "rb");
    if (!ini && dos_last_error() != DOS_E_NOT_REGULAR) ini = dos_fopen(settings_file, "wb");
    if (ini) dos_fclose(ini);
    else if (dos_last_error() == DOS_E_NOT_REGULAR)
        std::snprintf(settings_note, sizeof settings_note, "%s is not a regular file: left alone", settings_file);
    return 0;
}

const char* shell_settings_note() { return settings_note; }

int shell_main(int argc, char** argv) {
    std::atexit(shell_exit_procedure);

    // Step 1.
    if (shell_options(argc, argv) != 0) return -1;
    // Step 2.
    serial_port.set_notify(zmodem_proc);
    // Step 3: the result is not examined; a port that failed stays dead.
    serial_port.open(static_cast<int16_t>(port_index_table[build_port_entry]), 19200, 'N', 8, 1, 1, 1, 0, 0, 0,
                     nullptr, 0, -1);
    serial_port.xon_xoff(1);
    // Step 4: without memory for the engine the transfer commands report it.
    zmodem = new (std::nothrow) Zmodem(&serial_port);
    // Steps 5 to 7.
    if (shell_disk_setup() != 0) std::exit(-1);
    // Step 8.
    win_focus(WIN_BODY);
    // Step 9.
    hdredit_setup();
    // Step 10.
    win_open(WIN_DEST);
    win_open(WIN_SOURCE);
    win_open(WIN_BODY);
    // Step 11.
    load_intro(intro_document);
    if (settings_note[0]) win_add_line(WIN_BODY, settings_note, -1);
    // Step 12.
    win_redraw(WIN_SOURCE);
    win_redraw(WIN_DEST);
    win_redraw(WIN_BODY);
    // Step 13.
    main_loop();
}
