// The record of partial files beside the received ones.
#include "zmodem/partials.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pc/dos/dos.h"
#include "zmodem/crc.h"

namespace {

// text() writes this line first and parse() takes entries only beneath it, so a change to the
// field layout needs a new heading.
const char HEADING[] = "mailterm partial files 2\n";
// An older record: ours, but its entries say too little to resume a file.
const char HEADING_1[] = "mailterm partial files 1\n";

uint32_t crc_of(const std::string& s) {
    Crc32 crc(0xFFFFFFFF);
    crc.update(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    return ~crc.value;
}

// A decimal field of the record: digits only (a leading '-' where allowed),
// within the range.
bool number_field(const std::string& s, long long low, long long high, long long& out) {
    // Twenty characters hold the longest 64-bit value with its sign, so anything longer is refused
    // before conversion.
    if (s.empty() || s.size() > 20) return false;
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return false;
    for (size_t k = i; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return false;
    // strtoll reports overflow through errno but does not clear it on success, so an old error
    // must be wiped first.
    errno = 0;
    long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (errno || v < low || v > high) return false;
    out = v;
    return true;
}

bool unsigned_field(const std::string& s, unsigned long long& out) {
    if (s.empty() || s.size() > 20) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    errno = 0;
    out = std::strtoull(s.c_str(), nullptr, 10);
    return errno == 0;
}

// Stored names are the receiver's own: printable ASCII a DOS name takes.
bool stored_field(const std::string& s) {
    if (s.empty() || s.size() > 255 || !dos_valid_name(s.c_str())) return false;
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// Tabs and line ends in a sent name would break the record's fields, so they become %09 and %0A.
// The percent sign is escaped too, which keeps decoding unambiguous: "a%b" is written "a%25b".
std::string escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7E || c == '%') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Lower-case digits are refused because escape() writes upper case only.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The sent name back from its field: only the escapes escape() writes.
bool unescape(const std::string& s, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c > 0x7E) return false;
        if (c != '%') {
            out += static_cast<char>(c);
            continue;
        }
        // Both digits must be there: in "a%2" the sign is at 1 and 1 + 2 reaches the size, 3.
        if (i + 2 >= s.size()) return false;
        int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        unsigned char b = static_cast<unsigned char>(hi << 4 | lo);
        // Each name has one spelling: %41 is refused because escape() would have written a plain
        // A, while %25 passes. A zero byte is refused as well.
        if (b == 0 || (b >= 0x20 && b <= 0x7E && b != '%')) return false;
        out += static_cast<char>(b);
        i += 2;
    }
    return !out.empty() && out.size() <= 255 && out.find_first_of("/\\") == std::string::npos;
}

// Empty fields are kept, so n separators give n + 1 parts; parse() relies on this for an empty
// date.
std::vector<std::string> split(const std::string& line, char by) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        size_t at = line.find(by, from);
        parts.push_back(line.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

}  // namespace

// A size above 0x7FFFFFFF is cut to that value, while same_file() compares the uncut size, so such
// a file does not match its own stamp.
void PartialFile::take_stamp(const DosStamp& s) {
    kept = static_cast<int32_t>(s.size > 0x7FFFFFFF ? 0x7FFFFFFF : s.size);
    mtime_ns = s.mtime_ns;
    ctime_ns = s.ctime_ns;
    device = s.device;
    inode = s.inode;
}

// Device and inode show whether another file has taken the name; size and times show whether the
// same file has changed since take_stamp().
bool PartialFile::same_file(const DosStamp& s) const {
    return s.device == device && s.inode == inode && s.size == kept && s.mtime_ns == mtime_ns && s.ctime_ns == ctime_ns;
}

// The lock lasts as long as the object. load() and save() take none themselves, so the caller must
// hold one across both.
RecordLock::RecordLock() : handle_(dos_lock_folder(".", WAIT_MS)) {}
RecordLock::~RecordLock() { dos_unlock_folder(handle_); }

std::string PartialRecord::text() const {
    std::string t = HEADING;
    for (const PartialFile& f : files) {
        char numbers[160];
        std::snprintf(numbers, sizeof numbers, "%ld\t%ld\t%lld\t%lld\t%llu\t%llu\t", static_cast<long>(f.kept),
                      static_cast<long>(f.length), static_cast<long long>(f.mtime_ns),
                      static_cast<long long>(f.ctime_ns), static_cast<unsigned long long>(f.device),
                      static_cast<unsigned long long>(f.inode));
        // Only the sent name is escaped. A tab or line end in date or stored would change the
        // field count, and parse() would then refuse the whole record.
        t += numbers + f.date + "\t" + f.stored + "\t" + escape(f.sent) + "\n";
    }
    char end[32];
    std::snprintf(end, sizeof end, "end %08lx\n", static_cast<unsigned long>(crc_of(t)));
    return t + end;
}

bool PartialRecord::parse(const std::string& t) {
    files.clear();
    // The CRC line is the last one, and nothing follows it.
    if (t.size() < sizeof HEADING || t.back() != '\n') return false;
    // The search starts before the final line end, so it finds the one that closes the line above
    // the CRC.
    size_t last = t.rfind('\n', t.size() - 2);
    if (last == std::string::npos) return false;
    std::string body = t.substr(0, last + 1);
    std::string end = t.substr(last + 1);
    char want[32];
    std::snprintf(want, sizeof want, "end %08lx\n", static_cast<unsigned long>(crc_of(body)));
    if (end != want) return false;
    // An older record counts as ours with no entries, which lets save() replace it.
    if (body.compare(0, sizeof HEADING_1 - 1, HEADING_1) == 0) return true;
    if (body.compare(0, sizeof HEADING - 1, HEADING) != 0) return false;

    // Entries gather here first, so one bad line refuses the record and leaves files empty.
    std::vector<PartialFile> read;
    for (const std::string& line : split(body.substr(sizeof HEADING - 1), '\n')) {
        if (line.empty()) continue;
        std::vector<std::string> f = split(line, '\t');
        long long kept, length, mtime, ctime, date;
        unsigned long long device, inode;
        PartialFile p;
        // The count is tested first because the later tests index up to f[8]; kept > length comes
        // last, once both are set.
        if (f.size() != 9 || !number_field(f[0], 0, 0x7FFFFFFF, kept) || !number_field(f[1], 0, 0x7FFFFFFF, length) ||
            !number_field(f[2], -(1LL << 62), 1LL << 62, mtime) || !number_field(f[3], -(1LL << 62), 1LL << 62, ctime) ||
            !unsigned_field(f[4], device) || !unsigned_field(f[5], inode) ||
            (!f[6].empty() && !number_field(f[6], 0, 1LL << 40, date)) || !stored_field(f[7]) ||
            !unescape(f[8], p.sent) || kept > length)
            return false;
        p.kept = static_cast<int32_t>(kept);
        p.length = static_cast<int32_t>(length);
        p.mtime_ns = mtime;
        p.ctime_ns = ctime;
        p.device = device;
        p.inode = inode;
        // The date stays as text, its number being used only for the range check, and find()
        // compares that text exactly.
        p.date = f[6];
        p.stored = f[7];
        read.push_back(p);
    }
    if (read.size() > MAX_FILES) return false;
    files = std::move(read);
    return true;
}

RecordState PartialRecord::load() {
    files.clear();
    device_ = inode_ = 0;
    // Never through a link, and a fifo or a device is refused without waiting.
    FILE* f = dos_fopen(PARTIAL_RECORD, "rb", DOS_OPEN_NO_LINK);
    if (!f) {
        DosStamp none;
        return state_ = dos_entry_stamp(PARTIAL_RECORD, none) == DOS_ENTRY_NONE ? RECORD_NONE : RECORD_FOREIGN;
    }
    // Every failure below leaves this state standing, and save() then refuses to touch the file.
    state_ = RECORD_FOREIGN;
    DosStamp st;
    // A file too long to be ours is not read at all.
    if (dos_open_file_stamp(f, st) && st.size <= MAX_BYTES) {
        std::string t;
        char chunk[4096];
        size_t n;
        // The file may grow after its stamp was taken, so the limit is applied again while reading
        // and once more after the loop.
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && static_cast<long>(t.size()) <= MAX_BYTES)
            t.append(chunk, n);
        if (!std::ferror(f) && static_cast<long>(t.size()) <= MAX_BYTES && parse(t)) {
            state_ = RECORD_OURS;
            device_ = st.device;
            inode_ = st.inode;
        }
    }
    dos_fclose(f);
    if (state_ != RECORD_OURS) files.clear();
    return state_;
}

bool PartialRecord::save() {
    if (state_ == RECORD_FOREIGN) return false;
    // Only over the record load read, or where there was none.
    DosStamp now;
    int kind = dos_entry_stamp(PARTIAL_RECORD, now);
    bool same = state_ == RECORD_NONE ? kind == DOS_ENTRY_NONE
                                      : kind == DOS_ENTRY_FILE && now.device == device_ && now.inode == inode_;
    if (!same) return false;
    // With no entries left the record is removed, and the state goes back to none so that a later
    // save() expects no file.
    if (files.empty()) {
        if (kind == DOS_ENTRY_NONE) return true;
        if (dos_remove(PARTIAL_RECORD) != 0) return false;
        state_ = RECORD_NONE;
        return true;
    }
    std::string t = text();
    // A fresh name, created exclusively: whatever lies under a name already
    // (a leftover, a link) is passed over and never followed or emptied.
    char name[32] = "";
    FILE* f = nullptr;
    for (int n = 0; n < 100 && !f; ++n) {
        if (n == 0)
            std::snprintf(name, sizeof name, "%s", PARTIAL_RECORD_NEW);
        else
            std::snprintf(name, sizeof name, "%s-%d", PARTIAL_RECORD_NEW, n);
        f = dos_fopen(name, "wbx", DOS_OPEN_NO_LINK);
        DosStamp there;
        if (!f && dos_entry_stamp(name, there) == DOS_ENTRY_NONE) return false;   // not for want of a name
    }
    if (!f) return false;
    // Each call stands before "&& ok" so that it still runs after an earlier failure; the file is
    // closed either way.
    bool ok = std::fwrite(t.data(), 1, t.size(), f) == t.size();
    ok = dos_commit(f) == 0 && ok;
    DosStamp written;
    ok = dos_open_file_stamp(f, written) && ok;
    ok = dos_fclose(f) == 0 && ok;
    // On failure the state and identity stay as they were, so save() can be tried again against
    // the same record.
    if (!ok || dos_replace(name, PARTIAL_RECORD) != 0) {
        dos_remove(name);
        return false;
    }
    state_ = RECORD_OURS;
    device_ = written.device;
    inode_ = written.inode;
    return true;
}

// The pointer leads into files, so it must not be used after put(), drop(), load() or parse().
// Null means no match.
PartialFile* PartialRecord::find(const std::string& sent, int32_t length, const std::string& date) {
    // The newest entry first: it is the one a cut session left last.
    for (size_t i = files.size(); i-- > 0;) {
        PartialFile& f = files[i];
        if (dos_same_name(f.sent, sent) && f.length == length && f.date == date) return &f;
    }
    return nullptr;
}

// All entries with the name go. After an erase the next entry moves into place i, so i stays put.
void PartialRecord::drop(const std::string& stored) {
    for (size_t i = 0; i < files.size();)
        if (dos_same_name(files[i].stored, stored))
            files.erase(files.begin() + static_cast<long>(i));
        else
            ++i;
}

// A stored name has one entry, and the newest stands last; past MAX_FILES the oldest, at the
// front, is dropped. The argument must not be an element of files, because drop() may erase it
// before it is copied.
void PartialRecord::put(const PartialFile& file) {
    drop(file.stored);
    files.push_back(file);
    if (files.size() > MAX_FILES) files.erase(files.begin());
}
