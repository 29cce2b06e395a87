#pragma once
// Mail documents: the document classes, the text store that keeps a loaded
// document's lines, the loader that reads a document through the file store
// into the mail windows, and the MIME header grammar run on its header lines.
#include <cstdint>

#include "keytree/keytree.h"
#include "store/store.h"
#include "ui/window.h"

// Line tags set by the header grammar; bit 0x8000 marks a header field line.
constexpr uint16_t TAG_FROM = 0x801F;
constexpr uint16_t TAG_TO = 0x8020;
constexpr uint16_t TAG_SUBJECT = 0x8021;
constexpr uint16_t TAG_DATE = 0x8023;
constexpr uint16_t TAG_MESSAGE_ID = 0x8025;

constexpr uint16_t KIND_MAIL = 20;
constexpr uint16_t KIND_PART = 22;

// Results of the readers.
constexpr int16_t MAIL_OK = 0;
constexpr int16_t MAIL_END = static_cast<int16_t>(0x8000);   // the data ended
constexpr int16_t MAIL_NO_MEMORY = -1;

constexpr int TEXT_CHUNK_SIZE = 2048;
constexpr int MAIL_VALUE_SIZE = 64;

struct Mail;

// A node of a document tree.
struct Mbase {
    Mbase* next;            // next sibling under the same parent
    uint16_t kind;          // KIND_MAIL or KIND_PART
    Mail* root;             // the Mail at the top (null for a Mail)
    Mbase* parent;
    Mbase* children;        // first child; new children go at the end
    char* text;             // start of the node's text in the text store
    uint16_t length;
};

// A part of a mail shown in a window.
struct Mailpart : Mbase {
    int16_t window;         // -1 when none
};
struct Mailheader : Mailpart {};
struct Mailbody : Mailpart {};

// One chunk of the text store.
struct Text {
    Text* newer;
    Text* older;
    char* write;            // where the next byte goes
    char* start;            // first byte of data
    char* limit;            // last byte of data
    char* mark;             // start of the text not yet handed out
    uint16_t count;         // bytes stored
    char data[TEXT_CHUNK_SIZE];
};

// One mail document.
struct Mail : Mbase {
    Text* chunks;           // the newest chunk; older ones through `older`
    Text* spare;            // chunks given back, through `newer`
    IOblock* io;            // reader of the current document's file
    File* file;             // the current document's file
    char from[MAIL_VALUE_SIZE];
    char to[MAIL_VALUE_SIZE];
    char date[MAIL_VALUE_SIZE];
    uint8_t ended;          // the data ended during this load: later reads see the end
    uint8_t stop;           // the load stops: MAIL_STOP_LINES or MAIL_STOP_MEMORY, 0 while it goes on
    uint32_t lines_left;    // window lines this load may still add
};

// Why a load stopped before the end of its document.
constexpr uint8_t MAIL_STOP_LINES = 1;    // the document has more lines than its size allows
constexpr uint8_t MAIL_STOP_MEMORY = 2;   // memory ran out

// The last line of the Email body window when a load stopped before the end.
extern const char MAIL_NOTE_NO_MEMORY[];
extern const char MAIL_NOTE_TOO_MANY_LINES[];

// The window lines one load may add: a constant plus one per MAIL_BYTES_PER_LINE
// bytes of the document, so memory stays a small multiple of the file's size
// even for a document of nothing but line ends.
constexpr uint32_t MAIL_LINES_BASE = 65536;
constexpr uint32_t MAIL_BYTES_PER_LINE = 16;

// A span handed out by text_take.
struct TextSpan {
    char* text;
    uint16_t length;
};

extern Mail help_mail;      // the introductory document, shown in Help
extern Mail view_mail;      // the document opened by the user
extern FileList file_list;  // every document file read so far
extern File* last_loaded;   // the File the last load got; not read

// The header grammar's tree.
extern const KeyNode* const mime_tree;

void load_intro(const char* path);
void load_mail(const char* path);
File* mail_load(Mail* mail, FileList* list, const char* path);
int16_t mail_read_header(Mail* mail, int window);
int16_t mail_read_body(Mail* mail, int window);

// Builds a Mail: kind 20, no links, empty values, one empty chunk.
void mail_build(Mail* mail);

// The text store.
Text* text_get(Mail* mail);                 // a spare chunk or a new one; null when out of memory
Text* text_attach(Text* text, Mail* mail);  // empty it and make it the newest
void text_reset(Text* text);                // empty it in place
TextSpan text_take(Text* text);
uint16_t text_space(const Text* text);
int16_t text_read_line(Text* text, Mail* mail);

// Chunk allocations succeed `count` more times and then fail (-1: no limit).
void text_fail_after(int count);

// Back to the start values: both documents rebuilt, the file list emptied.
void mail_init();
