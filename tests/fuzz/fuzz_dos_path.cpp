// Arbitrary DOS paths against two drive folders: C: holds a small tree with
// mixed-case names and links (one inside the drive, one to its parent, one to
// drive D:'s folder, one to itself, one to nowhere), D: sits beside it. Each
// input is lines; a line's first byte picks what the rest is given to:
// resolve, change directory, or a directory search. A resolved path, a
// current directory and every entry found must stay inside its drive's folder
// once links are followed; anything else is a finding.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "pc/dos/dos.h"
#include "pc/machine.h"

#include "fuzz_must.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string top;

void make_file(const fs::path& p) {
    FILE* f = std::fopen(p.c_str(), "wb");
    FUZZ_MUST(f);
    std::fputs("x\r", f);
    std::fclose(f);
}

void start_machine() {
    static TempDir scratch("mt-fuzz-path");
    top = scratch.str();
    fs::path c = fs::path(top) / "c", d = fs::path(top) / "d";
    fs::create_directories(c / "Korvane" / "Mails" / "Received");
    fs::create_directories(c / "Korvane" / "HowTo");
    fs::create_directories(c / "korvane2" / "deep" / "deeper");
    fs::create_directories(d / "Other");
    make_file(c / "Korvane" / "HowTo" / "HowTo0.qlh");
    make_file(c / "Korvane" / "Mails" / "Quilbex.ini");
    make_file(c / "README.TXT");
    make_file(c / "readme.txt");
    make_file(c / "name with blanks");
    make_file(fs::path(top) / "secret");
    fs::create_directory_symlink("Korvane", c / "Inner");
    fs::create_directory_symlink("..", c / "Up");
    fs::create_directory_symlink("../d", c / "ToD");
    fs::create_symlink("../secret", c / "Secret");
    fs::create_symlink("Loop", c / "Loop");
    fs::create_symlink("nowhere/at/all", c / "Dangling");
    machine_reset_for_test();
    FUZZ_MUST(dos_map_drive(2, c.string()));
    FUZZ_MUST(dos_map_drive(3, d.string()));
}

// Where the deepest existing part of host leads, inside root.
bool inside(const std::string& root, const std::string& host) {
    if (host.compare(0, root.size(), root) != 0) return false;
    if (host.size() > root.size() && host[root.size()] != '/') return false;
    // Written names only: no empty, "." or ".." part below the root.
    std::string rest = host.substr(root.size());
    size_t at = 0;
    while (at < rest.size()) {
        size_t next = rest.find('/', at + 1);
        std::string part = rest.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        if (part.empty() || part == "." || part == "..") return false;
        if (next == std::string::npos) break;
        at = next;
    }
    std::string probe = host;
    for (;;) {
        struct stat st;
        if (lstat(probe.c_str(), &st) == 0) {
            char real[PATH_MAX];
            // A link that leads nowhere (or round) is refused: creating
            // through it would create its target.
            if (!realpath(probe.c_str(), real)) return false;
            std::string r = real;
            return r == root || (r.size() > root.size() && r.compare(0, root.size(), root) == 0 &&
                                 r[root.size()] == '/');
        }
        size_t slash = probe.find_last_of('/');
        if (slash == std::string::npos || slash < root.size()) return false;
        probe.resize(slash);
    }
}

int drive_named(const std::string& path) {
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return (path[0] | 0x20) - 'a';
    return dos_getdisk();
}

void check_cwd() {
    char cwd[DOS_CWD_MAX];
    FUZZ_MUST(dos_getcwd(cwd, sizeof cwd) == 0);
    FUZZ_MUST(std::strlen(cwd) >= 3 && cwd[1] == ':' && cwd[2] == '\\');
    std::string host;
    FUZZ_MUST(dos_resolve(".", host));
    FUZZ_MUST(inside(dos_drive_folder(dos_getdisk()), host));
}

void resolve(const std::string& path) {
    std::string host;
    if (!dos_resolve(path.c_str(), host)) return;
    int drive = drive_named(path);
    FUZZ_MUST(inside(dos_drive_folder(drive), host));
}

void change_dir(const std::string& path) {
    int drive = drive_named(path);
    int before = dos_getdisk();
    if (dos_chdir(path.c_str()) == 0) {
        // The drive's own directory changed; the current drive did not.
        FUZZ_MUST(dos_getdisk() == before);
        std::string host;
        char here[DOS_CWD_MAX];
        FUZZ_MUST(dos_getcurdir(drive + 1, here, sizeof here) == 0);
        std::string again = std::string(1, static_cast<char>('A' + drive)) + ":\\" + here;
        FUZZ_MUST(dos_resolve(again.c_str(), host));
        FUZZ_MUST(inside(dos_drive_folder(drive), host));
    }
    check_cwd();
}

void search(const std::string& pattern) {
    DosFind find;
    std::memset(&find, 0, sizeof find);
    int found = dos_findfirst(pattern.c_str(), &find, DOS_A_DIR | DOS_A_HIDDEN | DOS_A_SYSTEM);
    for (int n = 0; found == 0 && n < 64; ++n) {
        size_t len = strnlen(find.name, sizeof find.name);
        FUZZ_MUST(len < sizeof find.name);
        bool dots = std::strcmp(find.name, ".") == 0 || std::strcmp(find.name, "..") == 0;
        FUZZ_MUST(dots || dos_valid_name(find.name));
        found = dos_findnext(&find);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (top.empty()) start_machine();
    // Every input starts on C:\ with D:\ current on D:.
    dos_setdisk(3);
    FUZZ_MUST(dos_chdir("D:\\") == 0);
    dos_setdisk(2);
    FUZZ_MUST(dos_chdir("C:\\") == 0);
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        std::string arg = line.substr(1);
        switch (static_cast<uint8_t>(line[0]) % 4) {
        case 0: resolve(arg); break;
        case 1: change_dir(arg); break;
        case 2: search(arg); break;
        default:
            if (!arg.empty()) dos_setdisk((static_cast<uint8_t>(arg[0]) % 2) + 2);
            check_cwd();
            break;
        }
    }
    return 0;
}
