#pragma once
// The DOS services (interrupt 21h) the program uses. Drives A: to Z: are host
// folders (MAILTERM_DRIVE_C and the like; C: defaults to
// $XDG_DATA_HOME/mailterm/drive-c). Each drive keeps its own current directory.
// Paths resolve as DOS does: '\' or '/', an optional drive letter, letter case
// ignored (an existing entry of any case is found, a new one is created as
// written), trailing blanks of a name dropped, '.' and '..' followed but never
// above the drive's root, characters DOS forbids refused.
#include <cstdint>
#include <cstdio>
#include <string>

#include "pc/hw/cpu.h"

// Limits: a DOS path (after resolution, "C:\A\B") has at most DOS_PATH_MAX - 1
// characters, one name at most DOS_NAME_MAX; a current directory with its drive
// ("C:\KORVANE\MAILS") at most DOS_CWD_MAX - 1, so it always fits the
// program's 64-character path buffers. Stored names keep the case found on disk.
constexpr int DOS_PATH_MAX = 260;
constexpr int DOS_NAME_MAX = 255;
constexpr int DOS_CWD_MAX = 64;

// Drives: 0 = A:, 2 = C:.
bool dos_map_drive(int drive, const std::string& host_folder);   // false when the folder is missing
void dos_unmap_drives();
bool dos_drive_mapped(int drive);
int dos_getdisk();                 // current drive
int dos_setdisk(int drive);        // selects a mapped drive; returns the number of drives (26)
// The host folder of a mapped drive ("" when unmapped).
std::string dos_drive_folder(int drive);
// Selects the drive whose folder holds host_dir and makes host_dir its current
// directory (the machine's start-up place); false, changing nothing, when no
// mapped drive holds it or it cannot be a DOS current directory.
bool dos_enter_host_directory(const std::string& host_dir);

// Current directory "C:\KORVANE\MAILS" (drive, root backslash, the path as stored).
int dos_getcwd(char* buffer, int size);          // 0, or -1 when it does not fit
int dos_getcurdir(int drive, char* buffer, int size); // without drive and leading backslash; drive 0 = current, 1 = A:
int dos_chdir(const char* path);                 // 0 or -1; a path with a drive changes that drive's directory
int dos_mkdir(const char* path);                 // 0 or -1

// Every file the program opens goes through here: fopen on the resolved path,
// for regular files only. A fifo, a device, a socket or a directory is refused
// (DOS_E_NOT_REGULAR) without blocking; "w" empties a file only once it is
// known to be a regular one.
FILE* dos_fopen(const char* path, const char* mode);
// Extended open (6Ch): with DOS_OPEN_NO_LINK neither the file nor a folder on
// its way below the drive's root may be a symbolic link (DOS_E_LINK), so what
// is opened is the entry the path names and nothing a link leads to.
constexpr unsigned DOS_OPEN_NO_LINK = 1;
FILE* dos_fopen(const char* path, const char* mode, unsigned flags);
// Closes what dos_fopen opened (fclose's result), with the buffer it gave it.
int dos_fclose(FILE* file);
int dos_remove(const char* path);
// Moves a file over another in one step (0 or -1): whoever opens the target
// meanwhile finds the old file or the new one, never neither. Files only.
int dos_replace(const char* from, const char* to);
// Commit file (68h): what was written reaches the disk; 0 or -1.
int dos_commit(FILE* file);
struct DosDate;
struct DosTime;
// Set file date and time (5701h) of an open file, in local time and to the
// second (the drive is a host folder, which keeps odd seconds too); what was
// written before is put out first, so closing the file leaves the time as
// set. 0, or -1 when the time cannot be had or set.
int dos_setftime(FILE* file, const DosDate& date, const DosTime& time);
// Lock file (5Ch), whole: an exclusive lock on an open file, taken at once or
// not at all (0 or -1); every other open of the file, by this program or
// another, is refused it until the file is closed.
int dos_lock(FILE* file);
// An exclusive lock on a folder for a short read-modify-write of something
// in it, shared with every other program that asks for it: waits up to
// wait_ms for another holder, then gives -1. 0 or more is the handle to
// give back to dos_unlock_folder.
int dos_lock_folder(const char* path, int32_t wait_ms);
void dos_unlock_folder(int handle);

// Why the last dos_fopen, dos_remove or dos_replace failed, as a DOS error code.
constexpr int DOS_E_NONE = 0;
constexpr int DOS_E_NOT_FOUND = 2;
constexpr int DOS_E_NO_PATH = 3;
constexpr int DOS_E_TOO_MANY = 4;
constexpr int DOS_E_ACCESS = 5;
constexpr int DOS_E_NO_MEMORY = 8;
constexpr int DOS_E_NOT_REGULAR = 0x1A;   // a fifo, device, socket or directory
constexpr int DOS_E_LINK = 0x1B;          // a symbolic link where DOS_OPEN_NO_LINK allows none
int dos_last_error();
// A short lower-case text for a code ("not a regular file").
const char* dos_error_text(int code);

// What tells one version of a regular file from another.
struct DosStamp {
    int64_t size;
    int64_t mtime_ns;
    uint64_t device;
    uint64_t inode;
    int64_t ctime_ns;   // the last change of the file or its entry; no program can set it
};
// The stamp of the regular file a path names; false when there is none.
bool dos_file_stamp(const char* path, DosStamp& stamp);
// The stamp of an open file, after its buffers were written; false when they
// could not be.
bool dos_open_file_stamp(FILE* file, DosStamp& stamp);
// What a path names itself, a link not followed: DOS_ENTRY_NONE, a regular
// file (stamp filled) or anything else (a link, a fifo, a folder ...).
constexpr int DOS_ENTRY_NONE = 0;
constexpr int DOS_ENTRY_FILE = 1;
constexpr int DOS_ENTRY_OTHER = 2;
int dos_entry_stamp(const char* path, DosStamp& stamp);

// The host path a DOS path names; false when it does not resolve (unmapped
// drive, forbidden character, name too long).
bool dos_resolve(const char* path, std::string& host_path);
// Whether a single name (no drive, no separator) is one DOS accepts: not empty,
// not "." or "..", no control character and none of "*+,/:;<=>?[\]| (trailing
// blanks are dropped first, as the resolver does), at most DOS_NAME_MAX long.
bool dos_valid_name(const char* name);
// Names compare as DOS compares them: ASCII letters without case.
bool dos_same_name(const std::string& a, const std::string& b);

// Directory search (find first 4Eh / find next 4Fh).
constexpr uint8_t DOS_A_RDONLY = 0x01;
constexpr uint8_t DOS_A_HIDDEN = 0x02;
constexpr uint8_t DOS_A_SYSTEM = 0x04;
constexpr uint8_t DOS_A_VOLUME = 0x08;
constexpr uint8_t DOS_A_DIR = 0x10;
constexpr uint8_t DOS_A_ARCH = 0x20;

struct DosFind {
    char name[256];
    uint8_t attrib;
    uint16_t time;      // DOS packed time: hour << 11 | minute << 5 | second / 2
    uint16_t date;      // DOS packed date: (year - 1980) << 9 | month << 5 | day
    int32_t size;
    int handle_;        // search state
};
// Entries in name order with letter case ignored, "." and ".." first in every
// directory but the root. Plain files always match; hidden, system and
// directory entries only when the mask asks for them. 0, or -1 when none.
// Patterns: "*" and "*.*" match every name; otherwise the name part and the
// extension (after the last dot) are matched apart, '?' taking one character
// (or none at the part's end) and '*' the rest of its part, case ignored.
// Hidden: a name starting with a dot; system: anything neither a plain file nor
// a directory (devices, pipes, sockets, broken links); host names DOS cannot
// name are not listed; sizes above 2 GiB - 1 read as 2 GiB - 1.
int dos_findfirst(const char* pattern, DosFind* find, uint8_t attrib_mask);
int dos_findnext(DosFind* find);
// Whether a name matches a search pattern, as find first matches it.
bool dos_match_pattern(const char* name, const char* pattern);

// Date and time of day (2Ah, 2Ch), from the host clock or the test clock.
struct DosDate {
    uint16_t year;
    uint8_t month;        // 1..12
    uint8_t day;          // 1..31
    uint8_t day_of_week;  // 0 = Sunday
};
struct DosTime {
    uint8_t hour, minute, second, hundredths;
};
void dos_getdate(DosDate* date);
void dos_gettime(DosTime* time);

// The test clock: a date and a time of day that only the test moves. With a
// step above 0, every time-of-day read advances it by that many milliseconds,
// so waits on the clock end without real time passing.
void dos_use_test_clock(const DosDate& date, int32_t ms_since_midnight, int32_t step_ms);
void dos_advance_test_clock(int32_t ms);
void dos_use_host_clock();
bool dos_test_clock();
// Times the host clock found the program polling it with nothing happening on
// the devices and let the machine sleep until it showed its next hundredth.
uint32_t dos_idle_waits();
// For runs of the whole program against peers that may die (fault tests): once
// the program has polled the host clock for after_ms of real time with nothing
// happening on the devices, each further idle read moves the clock on by
// step_ms, so its time-outs on a dead line pass quickly while a live line
// keeps real time. The clock never goes back. A step of 0 turns it off (the
// start value).
void dos_skip_idle_time(int32_t after_ms, int32_t step_ms);
// A wait the program made on its own (a port that sleeps on host descriptors
// rather than on the clock) ended with nothing happening on the devices: it
// counts for skipping idle time as an idle read of the clock does.
void dos_note_idle_wait();

// Ctrl-Break checking flag (33h) and interrupt vectors (25h, 35h).
uint8_t dos_get_break_flag();
void dos_set_break_flag(uint8_t on);
InterruptRoutine dos_get_vector(uint8_t number);
void dos_set_vector(uint8_t number, InterruptRoutine routine);

// Back to start values: no drives, A: current, break flag on, host clock.
void dos_init();
