#pragma once
// The buffered file store: named disk files read in 1024-byte blocks that stay
// cached while the file on disk stays as it was read, and forward byte readers
// over those blocks. Nothing is written back through the store.
#include <cstdint>
#include <cstdio>

#include "pc/dos/dos.h"

struct File;
struct IOblock;

// One cached block of one file.
struct Block {
    Block* next;            // next in the pool or in the owning file's list
    uint16_t number;        // index of the block in its file
    uint8_t* buffer;        // block-size bytes, made with the Block
    File* file;             // owner; null while in the pool
    uint8_t loaded;         // the buffer holds the block's data
    uint16_t length;        // valid bytes in the buffer
};

// The open files and the pool of spare blocks they share.
struct FileList {
    File* files;            // most recently opened first
    Block* pool;
};

constexpr uint16_t FILE_BLOCK_SIZE = 1024;
constexpr int FILE_NAME_MAX = 63;     // characters of a name, before its NUL

// One named disk file.
struct File {
    File* next;
    Block* blocks;          // most recently taken first
    FILE* handle;           // null while not connected
    IOblock* io;            // the byte reader of this file, set by its user
    FileList* list;
    int32_t size;           // -1 unknown, 0 before the first attempt
    uint8_t read_flag;
    uint8_t write_flag;
    uint16_t block_size;
    uint16_t current_block; // block the attached reader stands in
    int16_t open_error;     // DOS error of the last failed connect, 0 when none
    Block** index;          // block by number, index_size entries (null: none yet)
    uint32_t index_size;
    DosStamp stamp;         // the disk file as it was when connected
    uint8_t stamped;        // stamp holds the connected file's
    char name[FILE_NAME_MAX + 1];
};

// A forward reader over the blocks of one file.
struct IOblock {
    Block* block;
    uint8_t* start;
    uint8_t* end;           // one past the last valid byte
    uint8_t* cursor;
};

constexpr uint8_t IO_END = 0xFF;      // the in-band end of the data

// The File named exactly `name` (case-sensitive), or null.
File* filelist_find(FileList* list, const char* name);
// A new, not connected File at the head of the list; null when the name is
// already there, is longer than FILE_NAME_MAX characters, or memory runs out.
File* filelist_open(FileList* list, const char* name);
// 'r' sets the read flag, 'w' and '+' the write flag; other characters are ignored.
void file_set_access(File* file, const char* mode);
// Block n of the file, loaded; null when it cannot be had. The block is found
// through the file's index, not by walking its list.
Block* file_block(File* file, uint16_t n);
// Forgets what was read of a file whose disk file is no longer the one its
// blocks came from (size, modification time or identity changed, or gone):
// its blocks go back to the pool and the next request reads the disk again.
// True when the cache was dropped.
bool file_refresh(File* file);
// Steps of file_block, open for tests.
bool file_connect(File* file);
Block* file_take_block(File* file, uint16_t n);
Block* block_load(Block* block, File* file);

// Closes every handle and gives back the files, blocks and readers of the list
// (the program leaves this to its exit; tests start over with it).
void filelist_release(FileList* list);

// Byte readers.
IOblock* io_new();                    // an empty reader; null when memory runs out
IOblock* io_attach(IOblock* io, File* file, uint16_t n);
IOblock* io_next(IOblock* io);
uint8_t io_peek(IOblock* io);
uint8_t io_get(IOblock* io);

// Allocation failures for tests: the store's allocations succeed `count` more
// times and then fail (-1: no limit; store_init() lifts it).
void store_fail_after(int count);
// Back to the start values.
void store_init();
