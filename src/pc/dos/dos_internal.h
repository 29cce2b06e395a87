#pragma once
// What the pieces of the DOS services share; nothing outside dos_*.cpp uses it.
#include <string>
#include <vector>

struct DosLocated {
    int drive = 0;
    std::vector<std::string> parts;   // names below the drive's root, as found on disk
    std::string host;                 // the host path they name
};

// Splits a DOS path into its drive and names below the root, following '.' and
// '..' (never above the root) and checking every name; with allow_pattern the
// last name may hold '*' and '?'. Then finds each name on disk with letter case
// ignored (a name not found stays as written) and builds the host path, which
// must stay inside the drive's folder. False when any step fails. Without
// follow_last only the folder must stay inside: the last name is taken as the
// entry itself (a link there is never followed by the caller).
bool dos_locate(const char* path, DosLocated& out, bool allow_pattern, bool follow_last = true);

// Whether a host path (existing or not) stays inside the drive's folder once
// links are followed.
bool dos_inside_drive(int drive, const std::string& host);

// Whether a located path passes through a symbolic link below its drive's
// root: a folder on its way, or its last name itself.
bool dos_link_on_the_way(const DosLocated& at);

// A name as the resolver sees it: trailing blanks dropped.
std::string dos_trim_name(const std::string& name);
// Whether a character may appear in a DOS name (wildcards excluded).
bool dos_name_char(unsigned char c);
// A host name the DOS services can name and so may list.
bool dos_listable_name(const std::string& name);

void dos_drives_reset();
void dos_find_reset();
void dos_clock_reset();
void dos_file_reset();
