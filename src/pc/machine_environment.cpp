// The environment of the machine: drives, start directory, testing aids.
#include "pc/machine_environment.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pc/dos/dos.h"
#include "pc/machine_complaints.h"

namespace {

// Turns environment variables into the machine's starting state: mapped drives, a start directory
// and, on request, a stopped clock and skipped idle time. Drives are mapped first, because
// choosing the start directory depends on the mappings. A bad drive or clock setting is reported
// through machine_complain and the remaining steps still run. Drive C alone has a default folder,
// under the user's data directory, or under the working directory when HOME is empty too.
std::string default_drive_c() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data) return std::string(data) + "/mailterm/drive-c";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/share/mailterm/drive-c";
}

// Maps the drives the environment names.
void map_drives() {
    for (int d = 0; d < 26; ++d) {
        char name[] = "MAILTERM_DRIVE_A";
        // Index 15 is the last letter of the name, so d = 2 asks for MAILTERM_DRIVE_C.
        name[15] = static_cast<char>('A' + d);
        const char* value = std::getenv(name);
        std::string folder;
        bool named = value && *value;
        if (named)
            folder = value;
        else if (d == 2)
            folder = default_drive_c();
        else
            continue;
        struct stat st{};
        // Only picks the wording of the complaint: a path that exists but is no folder is told
        // apart from one that stat cannot find.
        bool other = stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
        if (dos_map_drive(d, folder)) continue;
        if (named) {
            machine_complain(std::string(name) + "=" + value + (other ? ": not a folder" : ": no such folder") +
                             "; drive " + static_cast<char>('A' + d) + ": does not exist");
        } else {
            machine_complain("drive C: folder " + folder + (other ? " is not a folder" : " does not exist") +
                             " (set MAILTERM_DRIVE_C)");
        }
    }
}

// The drive and directory that hold the host's working directory, else C:\.
void select_start_directory() {
    if (dos_enter_host_directory(".")) return;
    if (dos_drive_mapped(2)) {
        dos_setdisk(2);
        dos_chdir("C:\\");
    }
}

// A testing aid: MAILTERM_TEST_CLOCK="YYYY-MM-DD HH:MM:SS" stops the DOS clock at
// that moment, so that a date stamp can be checked exactly from outside.
void use_test_clock_from_environment() {
    const char* value = std::getenv("MAILTERM_TEST_CLOCK");
    if (!value || !*value) return;
    int year, month, day, hour, minute, second;
    char end;
    // The final %c catches leftover text: an exact value converts six items, one with anything
    // after the seconds converts seven and is refused.
    if (std::sscanf(value, "%d-%d-%d %d:%d:%d%c", &year, &month, &day, &hour, &minute, &second, &end) != 6 ||
        year < 1980 || year > 2099 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59) {
        machine_complain(std::string("MAILTERM_TEST_CLOCK=") + value + ": not a date and time (YYYY-MM-DD HH:MM:SS)");
        return;
    }
    DosDate date{static_cast<uint16_t>(year), static_cast<uint8_t>(month), static_cast<uint8_t>(day), 0};
    // Milliseconds since midnight: 01:02:03 gives (62 * 60 + 3) * 1000 = 3723000.
    dos_use_test_clock(date, ((hour * 60 + minute) * 60 + second) * 1000, 0);
}

}  // namespace

void machine_read_environment() {
    map_drives();
    select_start_directory();
    if (const char* skip = std::getenv("MAILTERM_SKIP_IDLE")) {
        int after = 0, step = 0;
        // Both numbers are needed; "5" alone is ignored without a complaint.
        if (std::sscanf(skip, "%d:%d", &after, &step) == 2) dos_skip_idle_time(after, step);
    }
    use_test_clock_from_environment();
}

std::string machine_screen_from_environment() {
    const char* s = std::getenv("MAILTERM_SCREEN");
    return s ? s : "";
}
