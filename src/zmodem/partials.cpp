// The record of partial files beside the received ones.
#include "zmodem/partials.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pc/dos.h"
#include "zmodem/crc.h"

namespace {

// Turns the list of partial files into checked text and back, and moves that text to and from
// disk. On the way out, save() takes the bytes of text() and swaps them in through a second file.
// On the way in, load() gathers the bytes and parse() checks the CRC line and heading before it
// looks at a field. The methods share the order of `files`: put() appends, so the oldest entry is
// at the front, where the limit removes it, and the newest at the back, where find() starts.
const char HEADING[] = "mailterm partial files 1\n";

uint32_t crc_of(const std::string& s) {
    Crc32 crc(0xFFFFFFFF);
    crc.update(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    return ~crc.value;
}

// A decimal field of the record: digits only (a leading '-' where allowed),
// within the range.
bool number_field(const std::string& s, long long low, long long high, long long& out) {
    // Twelve characters fit a long long with room to spare, so the conversion below cannot
    // overflow.
    if (s.empty() || s.size() > 12) return false;
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return false;
    for (size_t k = i; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return false;
    errno = 0;
    long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (errno || v < low || v > high) return false;
    out = v;
    return true;
}

bool name_field(const std::string& s) { return !s.empty() && s.size() <= 255 && dos_valid_name(s.c_str()); }

// Empty parts are kept: a record without a date, "5\t9\t7\t\tA\tB", still gives six fields, and
// text ending in the separator gives an empty last part.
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

std::string PartialRecord::text() const {
    std::string t = HEADING;
    for (const PartialFile& f : files) {
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, "%ld\t%ld\t%lu\t", static_cast<long>(f.kept), static_cast<long>(f.length),
                      static_cast<unsigned long>(f.stamp));
        t += numbers + f.date + "\t" + f.stored + "\t" + f.sent + "\n";
    }
    char end[32];
    // Eight digits with leading zeros, as parse() compares this line as text: 0x1a2b is written
    // "end 00001a2b".
    std::snprintf(end, sizeof end, "end %08lx\n", static_cast<unsigned long>(crc_of(t)));
    return t + end;
}

bool PartialRecord::parse(const std::string& t) {
    files.clear();
    // The CRC line is the last one, and nothing follows it.
    if (t.size() < sizeof HEADING || t.back() != '\n') return false;
    // The search starts before the final newline, so it finds the one that ends the body. The size
    // check above keeps t.size() - 2 from wrapping.
    size_t last = t.rfind('\n', t.size() - 2);
    if (last == std::string::npos) return false;
    std::string body = t.substr(0, last + 1);
    std::string end = t.substr(last + 1);
    char want[32];
    std::snprintf(want, sizeof want, "end %08lx\n", static_cast<unsigned long>(crc_of(body)));
    if (end != want || body.compare(0, sizeof HEADING - 1, HEADING) != 0) return false;

    // Entries collect here first, so a bad line late in the record leaves `files` empty rather
    // than half filled.
    std::vector<PartialFile> read;
    for (const std::string& line : split(body.substr(sizeof HEADING - 1), '\n')) {
        if (line.empty()) continue;
        std::vector<std::string> f = split(line, '\t');
        long long kept, length, stamp, date;
        // A kept of -1 passes the last test with whatever length, since length is at least 0.
        if (f.size() != 6 || !number_field(f[0], -1, 0x7FFFFFFF, kept) || !number_field(f[1], 0, 0x7FFFFFFF, length) ||
            !number_field(f[2], 0, 0xFFFFFFFFLL, stamp) || (!f[3].empty() && !number_field(f[3], 0, 1LL << 40, date)) ||
            !name_field(f[4]) || !name_field(f[5]) || kept > length)
            return false;
        PartialFile p;
        p.kept = static_cast<int32_t>(kept);
        p.length = static_cast<int32_t>(length);
        p.stamp = static_cast<uint32_t>(stamp);
        p.date = f[3];
        p.stored = f[4];
        p.sent = f[5];
        read.push_back(p);
    }
    if (read.size() > MAX_FILES) return false;
    files = std::move(read);
    return true;
}

bool PartialRecord::load() {
    files.clear();
    FILE* f = dos_fopen(PARTIAL_RECORD, "rb");
    if (!f) return false;
    std::string t;
    char chunk[4096];
    size_t n;
    // The size test ends the loop soon after the limit is passed: at most 65536 + 4096 bytes are
    // held.
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && static_cast<long>(t.size()) <= MAX_BYTES)
        t.append(chunk, n);
    bool failed = std::ferror(f) != 0;
    dos_fclose(f);
    if (failed || static_cast<long>(t.size()) > MAX_BYTES) return false;
    return parse(t);
}

bool PartialRecord::save() const {
    if (files.empty()) {
        dos_remove(PARTIAL_RECORD);
        return true;
    }
    std::string t = text();
    FILE* f = dos_fopen(PARTIAL_RECORD_NEW, "wb");
    if (!f) return false;
    bool ok = std::fwrite(t.data(), 1, t.size(), f) == t.size();
    // The call stands before `&& ok` so that it runs even after a failed write; likewise the close
    // below, which would otherwise leak the file.
    ok = dos_commit(f) == 0 && ok;
    ok = dos_fclose(f) == 0 && ok;
    if (!ok || dos_replace(PARTIAL_RECORD_NEW, PARTIAL_RECORD) != 0) {
        dos_remove(PARTIAL_RECORD_NEW);
        return false;
    }
    return true;
}

// The pointer leads into `files` and holds only until put(), drop(), load() or parse() changes the
// list.
PartialFile* PartialRecord::find(const std::string& sent, int32_t length, const std::string& date) {
    // The newest entry first: it is the one a cut session left last.
    for (size_t i = files.size(); i-- > 0;) {
        PartialFile& f = files[i];
        if (dos_same_name(f.sent, sent) && f.length == length && f.date == date) return &f;
    }
    return nullptr;
}

void PartialRecord::drop(const std::string& stored) {
    // The index stays put after an erase, because the next entry has moved into that place.
    for (size_t i = 0; i < files.size();)
        if (dos_same_name(files[i].stored, stored))
            files.erase(files.begin() + static_cast<long>(i));
        else
            ++i;
}

void PartialRecord::put(const PartialFile& file) {
    drop(file.stored);
    files.push_back(file);
    if (files.size() > MAX_FILES) files.erase(files.begin());
}
