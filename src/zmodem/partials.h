#pragma once
// The files the receiver left partial in its folder, kept in a small text
// file beside them (PARTIAL_RECORD), so that a later session may resume one
// of them when the sender asks for crash recovery. Only files this receiver
// wrote are in it: a file of the same name from elsewhere is never resumed.
//
// The record is text, one file a line, fields separated by tabs, ended by a
// line holding the CRC-32 of everything before it:
//
//   mailterm partial files 2
//   KEPT<TAB>LENGTH<TAB>MTIME<TAB>CTIME<TAB>DEVICE<TAB>INODE<TAB>DATE<TAB>STORED<TAB>SENT
//   end CRC
//
// KEPT, the times (nanoseconds), DEVICE and INODE are the file as the
// receiver last saw it: from its creation on, and again whenever it closes
// it, also at the program's exit. A file resumes only while all of them
// still hold. SENT is the sender's name with every byte outside printable
// ASCII, and '%', written as %XX.
//
// Every read-modify-write holds the folder's lock (RecordLock). A new
// version is created exclusively under a fresh name and moved over the old
// one in one step, so a reader finds the old record or the new one. A
// record that is not one of ours (damaged, too long, a link, a fifo, a
// folder) is never written over or removed: it is reported and nothing in
// that folder is resumed or noted while it lies there.
#include <cstdint>
#include <string>
#include <vector>

constexpr const char* PARTIAL_RECORD = ".partial";
constexpr const char* PARTIAL_RECORD_NEW = ".partial.new";

struct DosStamp;

struct PartialFile {
    int32_t kept = 0;       // bytes on disk when the receiver last saw it
    int32_t length = 0;     // the length the sender announced
    int64_t mtime_ns = 0;   // its modification and change times then
    int64_t ctime_ns = 0;
    uint64_t device = 0;    // the file itself
    uint64_t inode = 0;
    std::string date;       // the date the sender announced, as sent ("" for none)
    std::string stored;     // its name in the folder
    std::string sent;       // the base name the sender gave it, as sent

    void take_stamp(const DosStamp& s);
    bool same_file(const DosStamp& s) const;   // the very file, unchanged
};

// The folder's lock for a read-modify-write of its record, held while the
// object lives.
class RecordLock {
public:
    static constexpr int32_t WAIT_MS = 5000;   // what another receiver may hold it for
    RecordLock();
    ~RecordLock();
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;
    bool held() const { return handle_ >= 0; }
private:
    int handle_;
};

// What load found.
enum RecordState { RECORD_NONE, RECORD_OURS, RECORD_FOREIGN };

class PartialRecord {
public:
    static constexpr size_t MAX_FILES = 200;      // the oldest goes first beyond this
    static constexpr long MAX_BYTES = 262144;     // a longer record is not one of ours

    std::vector<PartialFile> files;

    // Reads the record of the current directory; files stay empty unless it
    // is one of ours.
    RecordState load();
    // Writes it back over what load found (an empty record removes ours);
    // false when it cannot, when that was no record of ours, or when it
    // changed since without the lock.
    bool save();

    // The partial file that a sender's header announcing this name, length
    // and date would continue (names compared as DOS compares them).
    PartialFile* find(const std::string& sent, int32_t length, const std::string& date);
    void drop(const std::string& stored);
    void put(const PartialFile& file);   // replaces the entry of the same stored name

    std::string text() const;                       // the record's bytes
    bool parse(const std::string& text);            // false when damaged

private:
    RecordState state_ = RECORD_NONE;
    uint64_t device_ = 0, inode_ = 0;   // the record file load read
};

// The result of a locked read-modify-write.
enum RecordResult : int { RECORD_DONE, RECORD_NOT_OURS, RECORD_LOCKED, RECORD_FAILED };
