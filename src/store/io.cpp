// Forward byte readers over the cached blocks of a file.
#include <cstdlib>

#include "store/store.h"
#include "store/store_internal.h"

IOblock* io_new() { return static_cast<IOblock*>(store_alloc(sizeof(IOblock))); }

IOblock* io_attach(IOblock* io, File* file, uint16_t n) {
    if (!io) return nullptr;
    Block* b = file_block(file, n);
    if (!b) return nullptr;
    file->current_block = n;
    io->block = b;
    io->start = b->buffer;
    io->cursor = b->buffer;
    io->end = b->buffer + b->length;
    return io;
}

IOblock* io_next(IOblock* io) {
    if (!io || !io->block) return nullptr;
    File* file = io->block->file;
    // Block numbers are 16 bits: past the last one the data ends, rather
    // than starting over at block 0.
    if (file->current_block == UINT16_MAX) return nullptr;
    return io_attach(io, file, static_cast<uint16_t>(file->current_block + 1));
}

uint8_t io_peek(IOblock* io) {
    if (!io) return 0;
    while (io->cursor == io->end) {
        if (!io_next(io)) return IO_END;
    }
    return *io->cursor;
}

uint8_t io_get(IOblock* io) {
    if (!io) return 0;
    while (io->cursor == io->end) {
        if (!io_next(io)) return IO_END;
    }
    return *io->cursor++;
}
