// Program start-up: the static objects, the fixed order of start-up steps and
// the exit procedure.
#include "shell/startup.h"


#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "hdredit/hdredit.h"
#include "mail/mail.h"
#include "pc/dos/dos.h"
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

// Why the settings file was left alone or is missing, shown once the
// windows are up.
char settings_note[160];

std::vector<std::string>& exit_notes = *new std::vector<std::string>;

// Control characters of a note (a CR typed into an option) are shown, not sent.
std::string printable(const std::string& text) {
    std::string out;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            out += '^';
            out += static_cast<char>(u == 0x7F ? '?' : u + '@');
        } else {
            out += c;
        }
    }
    return out;
}

void print_exit_notes() {
    for (const std::string& note : exit_notes) std::fprintf(stderr, "mailterm: %s\n", printable(note).c_str());
    std::fflush(stderr);
}

char disk_note[256];

// The host place a DOS path names, for a message ("" when it names none).
std::string host_of(const char* path) {
    std::string host;
    return dos_resolve(path, host) ? host : std::string();
}

enum class Kind { missing, folder, other };

// What a DOS path names, as a directory search finds it.
Kind kind_of(const char* path) {
    DosFind found;
    if (dos_findfirst(path, &found, DOS_A_DIR | DOS_A_HIDDEN | DOS_A_SYSTEM) != 0) return Kind::missing;
    return (found.attrib & DOS_A_DIR) ? Kind::folder : Kind::other;
}

// Why the mail directory can be neither entered nor created.
void explain_mail_directory(int mkdir_errno) {
    std::string base = host_of(base_directory);
    std::string mails = host_of(mail_directory);
    switch (kind_of(base_directory)) {
    case Kind::missing:
        std::snprintf(disk_note, sizeof disk_note, "%s does not exist on drive C: (folder %s)", base_directory,
                      dos_drive_folder(2).c_str());
        return;
    case Kind::other:
        std::snprintf(disk_note, sizeof disk_note, "%s is not a folder on drive C: (%s)", base_directory,
                      base.c_str());
        return;
    case Kind::folder:
        break;
    }
    if (kind_of(mail_directory) == Kind::other)
        std::snprintf(disk_note, sizeof disk_note, "%s is not a folder (%s)", mail_directory, mails.c_str());
    else
        std::snprintf(disk_note, sizeof disk_note, "%s cannot be created (%s: %s)", mail_directory, mails.c_str(),
                      std::strerror(mkdir_errno));
}

}  // namespace

PC8250& serial_port = construct_port();

void shell_register_exit_notes() { std::atexit(print_exit_notes); }

void shell_add_exit_note(const char* text) { exit_notes.emplace_back(text ? text : ""); }

const std::vector<std::string>& shell_exit_notes() { return exit_notes; }

void shell_clear_exit_notes() { exit_notes.clear(); }

void shell_startup_ended(const char* reason) {
    ListItem* line = win_table[WIN_BODY].first_visible;
    while (line && line->prev) line = line->prev;
    for (; line; line = line->next) {
        if (!line->text) continue;
        std::string text = line->length > 0 ? std::string(line->text, strnlen(line->text, line->length))
                                            : std::string(line->text);
        exit_notes.push_back(text);
    }
    if (reason && *reason) exit_notes.emplace_back(reason);
}

void shell_startup_fails(const char* reason) {
    shell_startup_ended(reason);
    std::exit(-1);
}

void shell_exit_procedure() {
    if (port_destroyed) return;
    port_destroyed = true;
    serial_port.~PC8250();
}

const char* shell_disk_note() { return disk_note; }

int shell_disk_setup() {
    disk_note[0] = '\0';
    // Step 5: the start-up drive and directory are kept; C: is selected.
    char start_directory[64] = "";
    int start_drive = dos_getdisk();
    dos_getcwd(start_directory, sizeof start_directory);
    dos_setdisk(2);
    if (dos_getdisk() != 2) {
        dos_setdisk(start_drive);
        std::snprintf(disk_note, sizeof disk_note, "drive C: does not exist, so %s cannot be found", base_directory);
        return -1;
    }
    // Step 6: the mail directory is entered, its last level created if missing.
    if (dos_chdir(mail_directory) != 0) {
        errno = 0;
        if (dos_mkdir(mail_directory) != 0) {
            explain_mail_directory(errno);
            return -1;
        }
        if (dos_chdir(mail_directory) != 0) {
            std::snprintf(disk_note, sizeof disk_note, "%s cannot be entered (%s)", mail_directory,
                          host_of(mail_directory).c_str());
            return -1;
        }
    }
    // Step 7: the settings file is created when missing and never read; a
    // failure ends nothing, but is told. Only a missing file is created, in
    // append mode, so a file that is there but cannot be read keeps its bytes.
    settings_note[0] = '\0';
    FILE* ini = dos_fopen(settings_file, "rb");
    bool missing = !ini && (dos_last_error() == DOS_E_NOT_FOUND || dos_last_error() == DOS_E_NO_PATH);
    if (missing) {
        errno = 0;
        ini = dos_fopen(settings_file, "ab");
        if (!ini && dos_last_error() != DOS_E_NOT_REGULAR)
            std::snprintf(settings_note, sizeof settings_note, "%s cannot be created in %s (%s)", settings_file,
                          mail_directory, errno ? std::strerror(errno) : "refused");
    } else if (!ini && dos_last_error() != DOS_E_NOT_REGULAR) {
        std::snprintf(settings_note, sizeof settings_note, "%s cannot be read (%s): left alone", settings_file,
                      dos_error_text(dos_last_error()));
    }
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
    if (shell_disk_setup() != 0) shell_startup_fails(shell_disk_note());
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
    // What the settings step could not do, where the user looks first, and
    // again on stderr at the end.
    if (settings_note[0]) {
        win_add_line(WIN_BODY, settings_note, -1);
        shell_add_exit_note(settings_note);
    }
    // Step 12.
    win_redraw(WIN_SOURCE);
    win_redraw(WIN_DEST);
    win_redraw(WIN_BODY);
    // Step 13.
    main_loop();
}
