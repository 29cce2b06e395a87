// Drives, current directories and DOS path resolution onto host folders.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "pc/dos/dos.h"
#include "pc/dos/dos_internal.h"

namespace {

// Maps drive letters onto host folders and turns DOS paths into host paths that stay inside them.
// dos_map_drive stores each folder with its links resolved, which the prefix comparisons rely on.
// dos_locate does the central work: it applies a path to the drive's current directory, fits the
// names to the disk and has dos_inside_drive check the result. dos_resolve, dos_chdir and
// dos_mkdir build on it, while dos_enter_host_directory goes the other way, from a host folder to
// a drive and its names. A drive must be mapped before a path on it can be resolved.
constexpr int DRIVES = 26;

struct Drive {
    bool mapped = false;
    // The host's own root "/" is the one value that ends in a slash, so the code that joins or
    // compares paths treats it apart.
    std::string root;                 // the folder with links resolved, no trailing '/'
    // Each drive keeps its own; empty means the drive's root.
    std::vector<std::string> cwd;     // names below the root, as found on disk
};

Drive drives[DRIVES];
int current_drive = 0;

// Checks the range before indexing, so callers may pass a drive number they have not checked.
bool drive_ok(int drive) { return drive >= 0 && drive < DRIVES && drives[drive].mapped; }

char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Joins only the first count names, which lets callers build each folder on the way: root "/srv/c"
// with {"A", "B"} and count 1 gives "/srv/c/A".
std::string join_host(const std::string& root, const std::vector<std::string>& parts, size_t count) {
    std::string host = root;
    for (size_t i = 0; i < count; ++i) {
        if (host.empty() || host.back() != '/') host += '/';
        host += parts[i];
    }
    if (host.empty()) host = "/";
    return host;
}

// No separator follows the last name, and the root alone gives "C:\". The length of this text is
// what the path limits are measured on.
std::string dos_text(int drive, const std::vector<std::string>& parts) {
    std::string text;
    text += static_cast<char>('A' + drive);
    text += ":\\";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) text += '\\';
        text += parts[i];
    }
    return text;
}

bool real_path(const std::string& path, std::string& out) {
    char buffer[PATH_MAX];
    if (!realpath(path.c_str(), buffer)) return false;
    out = buffer;
    return true;
}

// The entry of `dir` that `name` names with letter case ignored: the exact name
// when it exists, else the first such entry in byte order; "" when none.
std::string find_on_disk(const std::string& dir, const std::string& name) {
    struct stat st;
    std::string exact = dir == "/" ? "/" + name : dir + "/" + name;
    // lstat() rather than stat(), so a link whose target is missing still counts as an entry.
    if (lstat(exact.c_str(), &st) == 0) return name;
    DIR* d = opendir(dir.c_str());
    if (!d) return "";
    std::string best;
    while (dirent* e = readdir(d)) {
        if (!dos_same_name(name, e->d_name)) continue;
        // readdir() has no fixed order, so the smallest name wins to keep the answer the same each
        // time: "readme" finds "README" before "Readme".
        if (best.empty() || std::strcmp(e->d_name, best.c_str()) < 0) best = e->d_name;
    }
    closedir(d);
    return best;
}

bool is_directory(const std::string& host) {
    struct stat st;
    return stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---- names ----

std::string dos_trim_name(const std::string& name) {
    size_t end = name.size();
    while (end > 0 && name[end - 1] == ' ') --end;
    return name.substr(0, end);
}

// The control range is refused first, which also keeps a zero byte from matching the end of the
// strchr() string. Blanks, dots and bytes above 0x7F are allowed.
bool dos_name_char(unsigned char c) {
    if (c < 0x20 || c == 0x7F) return false;
    return std::strchr("\"*+,/:;<=>?[\\]|", c) == nullptr;
}

bool dos_same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// Length and characters are judged after trimming, so "FILE  " is valid here although
// dos_listable_name refuses it. The dot names are refused because they move through folders
// instead of naming an entry.
bool dos_valid_name(const char* name) {
    if (!name) return false;
    std::string n = dos_trim_name(name);
    if (n.empty() || n.size() > static_cast<size_t>(DOS_NAME_MAX)) return false;
    if (n == "." || n == "..") return false;
    for (unsigned char c : n)
        if (!dos_name_char(c)) return false;
    return true;
}

// A host name ending in a blank would be trimmed by dos_locate and then mean another entry, so it
// must not be listed.
bool dos_listable_name(const std::string& name) {
    return dos_valid_name(name.c_str()) && dos_trim_name(name) == name;
}

// ---- drives ----

void dos_drives_reset() {
    for (auto& d : drives) d = Drive();
    current_drive = 0;
}

bool dos_map_drive(int drive, const std::string& host_folder) {
    cpu_service();
    if (drive < 0 || drive >= DRIVES || host_folder.empty()) return false;
    std::string root;
    if (!real_path(host_folder, root) || !is_directory(root)) return false;
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    drives[drive].mapped = true;
    drives[drive].root = root;
    // The old names belong to the folder mapped before.
    drives[drive].cwd.clear();
    return true;
}

// Unlike dos_drives_reset this leaves the current drive selected, though calls that need it fail
// until it is mapped again.
void dos_unmap_drives() {
    cpu_service();
    for (auto& d : drives) d = Drive();
}

bool dos_drive_mapped(int drive) {
    cpu_service();
    return drive_ok(drive);
}

std::string dos_drive_folder(int drive) {
    cpu_service();
    return drive_ok(drive) ? drives[drive].root : std::string();
}

int dos_getdisk() {
    cpu_service();
    return current_drive;
}

// Returns the number of drives whether or not the selection took place; dos_getdisk tells which
// drive is current.
int dos_setdisk(int drive) {
    cpu_service();
    // As DOS does: a drive that does not exist is not selected.
    if (drive_ok(drive)) current_drive = drive;
    return DRIVES;
}

// ---- resolution ----

bool dos_inside_drive(int drive, const std::string& host) {
    if (!drive_ok(drive)) return false;
    const std::string& root = drives[drive].root;
    // The deepest part of the path that exists decides where it really leads;
    // a link that leads nowhere is refused, since creating through it would
    // create its target.
    std::string probe = host;
    // Drops the last name until something exists. With root "/srv/c" and neither part of
    // "/srv/c/new/file" there, the probe shrinks to "/srv/c" and the answer is yes.
    for (;;) {
        struct stat st;
        if (lstat(probe.c_str(), &st) == 0) {
            std::string real;
            if (!real_path(probe, real)) return false;
            if (real == root) return true;
            if (root == "/") return true;
            // The slash after the prefix matters: without it "/srv/cd/x" would pass as inside
            // "/srv/c".
            return real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
                   real[root.size()] == '/';
        }
        size_t slash = probe.find_last_of('/');
        if (slash == std::string::npos || probe == "/") return false;
        probe.resize(slash == 0 ? 1 : slash);
        if (probe.size() < root.size()) return false;
    }
}

// Looks at each prefix of the path in turn, starting below the root, with lstat() so that a link
// shows itself. An unmapped drive gives true, the answer on which dos_fopen refuses.
bool dos_link_on_the_way(const DosLocated& at) {
    if (!drive_ok(at.drive)) return true;
    const std::string& root = drives[at.drive].root;
    for (size_t i = 1; i <= at.parts.size(); ++i) {
        struct stat st;
        if (lstat(join_host(root, at.parts, i).c_str(), &st) != 0) return false;   // nothing below exists
        if (S_ISLNK(st.st_mode)) return true;
    }
    return false;
}

bool dos_locate(const char* path, DosLocated& out, bool allow_pattern, bool follow_last) {
    if (!path || !*path) return false;
    size_t length = std::strlen(path);
    if (length >= static_cast<size_t>(DOS_PATH_MAX)) return false;

    const char* p = path;
    int drive = current_drive;
    // A letter without a separator after the colon is relative to that drive's own directory: with
    // GAMES current on C, "C:SAVE" means GAMES\SAVE.
    if (((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':') {
        drive = fold(p[0]) - 'A';
        p += 2;
    }
    if (!drive_ok(drive)) return false;

    std::vector<std::string> parts;
    if (is_separator(*p)) {
        ++p;
    } else {
        parts = drives[drive].cwd;
    }

    // Split into names; an empty name (doubled separator, trailing separator)
    // is skipped, as DOS tolerates it.
    std::vector<std::string> names;
    std::string name;
    for (;; ++p) {
        if (*p == '\0' || is_separator(*p)) {
            names.push_back(name);
            name.clear();
            if (*p == '\0') break;
        } else {
            name += *p;
        }
    }
    for (size_t i = 0; i < names.size(); ++i) {
        // Empty names count here, so in "*.TXT\" the pattern is not the last name and is refused.
        bool last = i + 1 == names.size();
        const std::string& raw = names[i];
        if (raw.empty()) continue;
        std::string n = dos_trim_name(raw);
        if (n.empty()) return false;   // a name of blanks only
        if (n == ".") continue;
        if (n == "..") {
            // The name is dropped before the disk is looked at: "LINK\.." is the folder holding
            // the link, not the parent of its target, and the dropped name need not exist.
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        if (n.size() > static_cast<size_t>(DOS_NAME_MAX)) return false;
        for (unsigned char c : n) {
            if (dos_name_char(c)) continue;
            if (allow_pattern && last && (c == '*' || c == '?')) continue;
            return false;
        }
        parts.push_back(n);
    }
    // The check at the top saw only the path as written; a short relative path can still grow too
    // long with the current directory in front.
    if (dos_text(drive, parts).size() >= static_cast<size_t>(DOS_PATH_MAX)) return false;

    // Find each name on disk; below the first name not found nothing exists,
    // so the rest stays as written.
    const std::string& root = drives[drive].root;
    bool found = true;
    for (size_t i = 0; i < parts.size() && found; ++i) {
        bool wild = parts[i].find_first_of("*?") != std::string::npos;
        // Only the last name can hold a wildcard, so nothing is left to look up after it.
        if (wild) break;
        // Looks in the folder built from the names already corrected, so the order from the root
        // down is needed on a host that tells letter case apart.
        std::string on_disk = find_on_disk(join_host(root, parts, i), parts[i]);
        if (on_disk.empty())
            found = false;
        else
            parts[i] = on_disk;
    }
    std::string host = join_host(root, parts, parts.size());
    if (host.size() >= static_cast<size_t>(PATH_MAX)) return false;

    // Check the part of the path before a pattern; the pattern itself names
    // nothing yet.
    size_t checked = parts.size();
    // With the last name left out, a link in its place is not resolved and may lead anywhere; the
    // caller must then treat it as the entry itself.
    if (checked > 0 && (!follow_last || parts.back().find_first_of("*?") != std::string::npos)) --checked;
    if (!dos_inside_drive(drive, join_host(root, parts, checked))) return false;

    // Filled in only after every check, so a failed call leaves out as it was.
    out.drive = drive;
    out.parts = std::move(parts);
    out.host = std::move(host);
    return true;
}

bool dos_resolve(const char* path, std::string& host_path) {
    cpu_service();
    DosLocated at;
    if (!dos_locate(path, at, false)) return false;
    host_path = at.host;
    return true;
}

// ---- current directory ----

int dos_getcwd(char* buffer, int size) {
    cpu_service();
    if (!buffer || size <= 0) return -1;
    // A failure past this point leaves an empty string, not old contents.
    buffer[0] = '\0';
    if (!drive_ok(current_drive)) return -1;
    std::string text = dos_text(current_drive, drives[current_drive].cwd);
    // The closing zero needs room too; a buffer that is too small fails the call and nothing is
    // cut short.
    if (text.size() + 1 > static_cast<size_t>(size)) return -1;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

int dos_getcurdir(int drive, char* buffer, int size) {
    cpu_service();
    if (!buffer || size <= 0) return -1;
    buffer[0] = '\0';
    // Drive 0 stands for the current one and 1 for A, one higher than the numbers used elsewhere
    // here.
    int d = drive == 0 ? current_drive : drive - 1;
    if (!drive_ok(d)) return -1;
    // Drops the drive, colon and backslash: "C:\GAMES\SAVE" becomes "GAMES\SAVE" and the root an
    // empty string.
    std::string text = dos_text(d, drives[d].cwd).substr(3);
    if (text.size() + 1 > static_cast<size_t>(size)) return -1;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

// Changes the directory of the drive the path names but does not select that drive; dos_setdisk
// does that.
int dos_chdir(const char* path) {
    cpu_service();
    DosLocated at;
    if (!dos_locate(path, at, false)) return -1;
    if (!is_directory(at.host)) return -1;
    if (dos_text(at.drive, at.parts).size() >= static_cast<size_t>(DOS_CWD_MAX)) return -1;
    drives[at.drive].cwd = at.parts;
    return 0;
}

int dos_mkdir(const char* path) {
    cpu_service();
    DosLocated at;
    if (!dos_locate(path, at, false)) return -1;
    if (at.parts.empty()) return -1;   // the root exists
    // Makes one level only: the parent must exist. The process's umask narrows the mode.
    return mkdir(at.host.c_str(), 0777) == 0 ? 0 : -1;
}

bool dos_enter_host_directory(const std::string& host_dir) {
    cpu_service();
    std::string real;
    if (!real_path(host_dir, real) || !is_directory(real)) return false;
    // The drive with the deepest folder holding it: the most specific one.
    int best = -1;
    // With C on "/srv" and D on "/srv/d", "/srv/d/x" goes to D. For equal folders the lower letter
    // stays, as only a longer root replaces it.
    for (int d = 0; d < DRIVES; ++d) {
        if (!drives[d].mapped) continue;
        const std::string& root = drives[d].root;
        bool holds = real == root || root == "/" ||
                     (real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
                      real[root.size()] == '/');
        if (holds && (best < 0 || root.size() > drives[best].root.size())) best = d;
    }
    if (best < 0) return false;
    std::vector<std::string> parts;
    const std::string& root = drives[best].root;
    // What is left starts with a slash unless the root is "/"; the loop skips slashes, so "/x/y"
    // gives x and y.
    std::string rest = real.substr(root == "/" ? 1 : root.size());
    size_t pos = 0;
    while (pos < rest.size()) {
        if (rest[pos] == '/') {
            ++pos;
            continue;
        }
        size_t end = rest.find('/', pos);
        if (end == std::string::npos) end = rest.size();
        std::string name = rest.substr(pos, end - pos);
        // A folder whose name DOS cannot write could not be reached again through dos_locate, so
        // the whole call fails.
        if (!dos_listable_name(name)) return false;
        parts.push_back(name);
        pos = end;
    }
    if (dos_text(best, parts).size() >= static_cast<size_t>(DOS_CWD_MAX)) return false;
    // Both are set only once nothing can fail, so a refused folder leaves drive and directory
    // alone.
    drives[best].cwd = parts;
    current_drive = best;
    return true;
}
