// Directory search (find first, find next) over host folders.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "pc/dos/dos.h"
#include "pc/dos/dos_internal.h"

namespace {

// A search keeps its sorted entries until they are handed out; abandoned ones
// are dropped oldest first when the table is full.
constexpr int SEARCHES = 32;

// A slot of the search table. dos_findfirst fills entries once, hand_out drains them through next,
// and next stays below the entry count for as long as used is set.
struct Search {
    bool used = false;
    // Raised both when the slot is taken and when it is released, so a handle from an earlier
    // search no longer compares equal in dos_findnext.
    uint32_t generation = 0;
    // The value of use_clock at the last hand-out; take_slot gives up the slot with the smallest
    // one.
    uint32_t last_use = 0;
    std::vector<DosFind> entries;
    size_t next = 0;
};

Search searches[SEARCHES];
uint32_t use_clock = 0;

// Folds ASCII letters only; other bytes, such as those of UTF-8 letters, must match exactly.
char fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Compares as unsigned bytes, so those above 0x7F sort after ASCII. A name that is the start of
// another comes first, since its closing zero is the smaller byte.
int compare_folded(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(fold(*a));
        unsigned char y = static_cast<unsigned char>(fold(*b));
        if (x != y) return x < y ? -1 : 1;
        if (!x) return 0;
    }
}

// One part of a name (before or after the last dot) against one part of a
// pattern: '*' takes the rest of the part, '?' one character or none at the end.
bool part_match(const std::string& name, const std::string& pattern) {
    size_t j = 0;
    for (char p : pattern) {
        if (p == '*') return true;
        if (p == '?') {
            if (j < name.size()) ++j;
            continue;
        }
        if (j >= name.size() || fold(name[j]) != fold(p)) return false;
        ++j;
    }
    return j == name.size();
}

// Splits at the last dot: "a.b.c" gives "a.b" and "c", ".profile" an empty base. has_dot tells
// "NAME" from "NAME.", which both have an empty extension.
void split_extension(const std::string& s, std::string& base, std::string& ext, bool& has_dot) {
    size_t dot = s.find_last_of('.');
    has_dot = dot != std::string::npos;
    base = has_dot ? s.substr(0, dot) : s;
    ext = has_dot ? s.substr(dot + 1) : std::string();
}

void pack_time(time_t t, uint16_t& date, uint16_t& time) {
    tm local{};
    // A time that cannot be converted becomes year 1900 here and so ends up at the 1980 limit
    // below.
    if (!localtime_r(&t, &local)) local = tm{};
    int year = local.tm_year + 1900;
    int month = local.tm_mon + 1, day = local.tm_mday;
    int hour = local.tm_hour, minute = local.tm_min, second = std::min(local.tm_sec, 59);
    // The packed date holds 1980 to 2107; times outside are held at the ends.
    if (year < 1980) {
        year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    } else if (year > 2107) {
        year = 2107, month = 12, day = 31, hour = 23, minute = 59, second = 58;
    }
    // 15 March 2024, 14:30:10 packs to 44 << 9 | 3 << 5 | 15 = 22639 and 14 << 11 | 30 << 5 | 5 =
    // 29637. Seconds are kept in steps of two.
    date = static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
    time = static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2);
}

uint8_t attributes_of(const std::string& name, const std::string& host, const struct stat& st, bool broken) {
    uint8_t a = 0;
    if (broken) {
        a = DOS_A_SYSTEM;
    } else if (S_ISDIR(st.st_mode)) {
        a = DOS_A_DIR;
    } else if (S_ISREG(st.st_mode)) {
        a = DOS_A_ARCH;
    } else {
        a = DOS_A_SYSTEM;   // devices, pipes, sockets: nothing a user opens as a file
    }
    // Write bits decide for the superuser too, whom access() always lets write.
    bool writable = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 && access(host.c_str(), W_OK) == 0;
    // A broken link is left out: access() follows it to a missing target and would always report
    // it as unwritable.
    if (!broken && !writable) a |= DOS_A_RDONLY;
    // Host dot files count as hidden; "." and ".." do not, or a search for plain folders would
    // lose them.
    if (name.size() > 1 && name[0] == '.' && name != "..") a |= DOS_A_HIDDEN;
    return a;
}

DosFind make_entry(const std::string& name, const std::string& host, const struct stat& st, bool broken) {
    DosFind f{};
    // The entry starts zeroed and the copy stops one byte short of the field, so the name is
    // always terminated.
    std::memcpy(f.name, name.c_str(), std::min(name.size(), sizeof f.name - 1));
    f.attrib = attributes_of(name, host, st, broken);
    pack_time(st.st_mtime, f.date, f.time);
    if (S_ISDIR(st.st_mode) || broken || st.st_size < 0)
        f.size = 0;
    else
        f.size = st.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st.st_size);
    f.handle_ = -1;
    return f;
}

// Hidden, system and folder entries need their bits in the mask, and a hidden folder needs both.
// Read-only and archive never keep an entry out.
bool wanted(uint8_t attrib, uint8_t mask) {
    if (attrib & DOS_A_VOLUME) return false;
    return (attrib & (DOS_A_HIDDEN | DOS_A_SYSTEM | DOS_A_DIR) & ~mask) == 0;
}

// Takes the first free slot, else the least recently used one, whose search then ends: the new
// generation makes its handle stale.
int take_slot() {
    int slot = -1;
    for (int i = 0; i < SEARCHES; ++i) {
        if (!searches[i].used) {
            slot = i;
            break;
        }
        if (slot < 0 || searches[i].last_use < searches[slot].last_use) slot = i;
    }
    Search& s = searches[slot];
    ++s.generation;
    s.used = true;
    s.entries.clear();
    s.next = 0;
    return slot;
}

void release(int slot) {
    Search& s = searches[slot];
    s.used = false;
    ++s.generation;
    s.entries.clear();
    s.entries.shrink_to_fit();
    s.next = 0;
}

// Six low bits hold the slot and 24 above them the generation, so the value fits in 30 bits and is
// never negative. Slot 3 in generation 5 gives 5 << 6 | 3 = 323.
int handle_of(int slot) { return static_cast<int>((searches[slot].generation & 0xFFFFFF) << 6 | slot); }

// Hands out the search's next entry; the slot is given back after the last.
int hand_out(int slot, DosFind* find) {
    Search& s = searches[slot];
    // Taken before release() can raise the generation. The last entry therefore carries a handle
    // that the next dos_findnext refuses, which ends the search.
    int handle = handle_of(slot);
    *find = s.entries[s.next++];
    find->handle_ = handle;
    s.last_use = ++use_clock;
    if (s.next >= s.entries.size()) release(slot);
    return 0;
}

}  // namespace

bool dos_match_pattern(const char* name, const char* pattern) {
    if (!name || !pattern) return false;
    std::string n = name, p = dos_trim_name(pattern);
    if (p == "*" || p == "*.*") return true;
    // The dot entries have no base and extension to compare; apart from the two catch-all patterns
    // only their own name finds them.
    if (n == "." || n == "..") return p == n;
    std::string nb, ne, pb, pe;
    bool nd, pd;
    split_extension(n, nb, ne, nd);
    split_extension(p, pb, pe, pd);
    // A pattern without a dot asks for an empty extension: "READ*" finds "README" but not
    // "README.TXT".
    return part_match(nb, pb) && part_match(ne, pd ? pe : std::string());
}

void dos_find_reset() {
    for (auto& s : searches) s = Search();
    use_clock = 0;
}

// Reads the whole folder into a sorted list before handing out the first entry, so dos_findnext
// never touches the disk and later changes to the folder do not disturb a running search.
int dos_findfirst(const char* pattern, DosFind* find, uint8_t attrib_mask) {
    cpu_service();
    if (!find) return -1;
    // Set before any failure below, so that dos_findnext after a failed search is refused.
    find->handle_ = -1;
    DosLocated at;
    if (!pattern || !dos_locate(pattern, at, true) || at.parts.empty()) return -1;
    // The pattern is the last name as written; what is before it is the folder.
    const char* last = pattern + std::strlen(pattern);
    while (last > pattern && last[-1] != '\\' && last[-1] != '/' && last[-1] != ':') --last;
    std::string wanted_name = dos_trim_name(last);
    if (wanted_name.empty() || wanted_name == "." || wanted_name == "..") return -1;
    at.parts.pop_back();
    // The host path ends in the pattern's own name, so cutting at the last slash leaves the
    // folder.
    std::string dir = at.host.substr(0, at.host.find_last_of('/'));
    if (dir.empty()) dir = "/";
    bool root = at.parts.empty();

    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    std::vector<DosFind> entries;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;   // made below, not taken from the host
        if (!dos_listable_name(name)) continue;
        if (!dos_match_pattern(name.c_str(), wanted_name.c_str())) continue;
        std::string host = dir == "/" ? "/" + name : dir + "/" + name;
        struct stat st;
        bool broken = false;
        // stat() follows links, so an entry shows its target's type, size and time. Only when that
        // fails is the link itself described, as broken.
        if (stat(host.c_str(), &st) != 0) {
            if (lstat(host.c_str(), &st) != 0) continue;
            broken = true;
        }
        // A link that leads out of the drive cannot be opened here, so it is not shown.
        if (S_ISLNK(st.st_mode) || e->d_type == DT_LNK) {
            if (!broken && !dos_inside_drive(at.drive, host)) continue;
        }
        DosFind f = make_entry(name, host, st, broken);
        if (wanted(f.attrib, attrib_mask)) entries.push_back(f);
    }
    closedir(d);
    std::sort(entries.begin(), entries.end(), [](const DosFind& a, const DosFind& b) {
        int c = compare_folded(a.name, b.name);
        // Names that differ only in letter case are ordered by their bytes, as std::sort promises
        // no order for equals.
        return c != 0 ? c < 0 : std::strcmp(a.name, b.name) < 0;
    });

    if (!root && (attrib_mask & DOS_A_DIR)) {
        std::vector<DosFind> dots;
        std::string parent = dir.substr(0, dir.find_last_of('/'));
        if (parent.empty()) parent = "/";
        const std::pair<const char*, std::string> links[2] = {{".", dir}, {"..", parent}};
        for (const auto& [name, host] : links) {
            struct stat st;
            if (stat(host.c_str(), &st) != 0) continue;
            if (!dos_match_pattern(name, wanted_name.c_str())) continue;
            dots.push_back(make_entry(name, host, st, false));
        }
        // Put in front after the sort, because a name starting with '!' would otherwise come
        // before the dots.
        entries.insert(entries.begin(), dots.begin(), dots.end());
    }
    // Leaving before a slot is taken spares running searches, and hand_out needs at least one
    // entry.
    if (entries.empty()) return -1;

    int slot = take_slot();
    searches[slot].entries = std::move(entries);
    return hand_out(slot, find);
}

int dos_findnext(DosFind* find) {
    cpu_service();
    if (!find || find->handle_ < 0) return -1;
    // Six bits can name 64 slots but the table has fewer, hence the range check below.
    int slot = find->handle_ & 63;
    uint32_t generation = static_cast<uint32_t>(find->handle_) >> 6;
    if (slot >= SEARCHES) return -1;
    Search& s = searches[slot];
    if (!s.used || (s.generation & 0xFFFFFF) != generation) {
        find->handle_ = -1;
        return -1;
    }
    return hand_out(slot, find);
}
