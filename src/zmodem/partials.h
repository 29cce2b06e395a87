#pragma once
// The files the receiver left partial in its folder, kept in a small text
// file beside them (PARTIAL_RECORD), so that a later session may resume one
// of them when the sender asks for crash recovery. Only files this receiver
// wrote are in it: a file of the same name from elsewhere is never resumed.
//
// The record is text, one file a line, fields separated by tabs, ended by a
// line holding the CRC-32 of everything before it:
//
//   mailterm partial files 1
//   KEPT<TAB>LENGTH<TAB>STAMP<TAB>DATE<TAB>STORED<TAB>SENT
//   end CRC
//
// It is written to PARTIAL_RECORD_NEW and moved over the old one in one
// step, so a reader finds the old record or the new one. A record that is
// missing, cut short, altered or not understood holds no partial file: the
// worst a damaged record can do is make a file start again from byte 0.
#include <cstdint>
#include <string>
#include <vector>

constexpr const char* PARTIAL_RECORD = ".partial";
constexpr const char* PARTIAL_RECORD_NEW = ".partial.new";

struct PartialFile {
    int32_t kept = -1;      // bytes on disk when the receiver closed it; -1: it never did (the process ended)
    int32_t length = 0;     // the length the sender announced
    uint32_t stamp = 0;     // DOS date << 16 | time of the file when it was closed (0 with kept -1)
    std::string date;       // the date the sender announced, as sent ("" for none)
    std::string stored;     // its name in the folder
    std::string sent;       // the base name the sender gave it
};

class PartialRecord {
public:
    static constexpr size_t MAX_FILES = 200;    // the oldest goes first beyond this
    static constexpr long MAX_BYTES = 65536;    // a longer record is not one of ours

    std::vector<PartialFile> files;

    // Reads the record of the current directory; false (and empty) when there
    // is none or it is damaged.
    bool load();
    // Writes it back (an empty record removes the file); false when it cannot.
    bool save() const;

    // The partial file that a sender's header announcing this name, length
    // and date would continue (names compared as DOS compares them).
    PartialFile* find(const std::string& sent, int32_t length, const std::string& date);
    void drop(const std::string& stored);
    void put(const PartialFile& file);   // replaces the entry of the same stored name

    std::string text() const;                       // the record's bytes
    bool parse(const std::string& text);            // false when damaged
};
