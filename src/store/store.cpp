// The open-file list and the block cache.
#include "store/store.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "pc/dos/dos.h"
#include "store/store_internal.h"

namespace {

// Bounds each retry loop, so a failing call costs at most eight tries and cannot hang the program.
constexpr int ATTEMPTS = 8;   // standard-library operations are tried this often
int fail_after = -1;

}  // namespace

// The count falls with each request: after store_fail_after(2) two allocations go ahead and the
// third returns null. Callers rely on the zeroed memory: a new reader has a null block and equal
// cursors, so it reads as ended, and new index entries mean "no block yet".
void* store_alloc(std::size_t bytes) {
    if (fail_after == 0) return nullptr;
    if (fail_after > 0) --fail_after;
    return std::calloc(1, bytes);
}

void store_fail_after(int count) { fail_after = count < 0 ? -1 : count; }

void store_init() { fail_after = -1; }

File* filelist_find(FileList* list, const char* name) {
    if (!list || !name) return nullptr;
    for (File* f = list->files; f; f = f->next)
        if (std::strcmp(f->name, name) == 0) return f;
    return nullptr;
}

File* filelist_open(FileList* list, const char* name) {
    if (!list || !name) return nullptr;
    // A longer name would be cut into some other file's name: refuse it.
    if (std::strlen(name) > FILE_NAME_MAX) return nullptr;
    if (filelist_find(list, name)) return nullptr;
    auto* f = static_cast<File*>(store_alloc(sizeof(File)));
    if (!f) return nullptr;
    f->blocks = nullptr;
    f->handle = nullptr;
    f->io = nullptr;
    f->list = list;
    f->size = 0;
    f->read_flag = 0;
    f->write_flag = 0;
    f->block_size = FILE_BLOCK_SIZE;
    f->current_block = 0;
    f->open_error = 0;
    f->index = nullptr;
    f->index_size = 0;
    f->stamp = DosStamp{};
    f->stamped = 0;
    // Fits because the length was checked above: at most 63 characters and the NUL in 64 bytes.
    std::strcpy(f->name, name);
    f->next = list->files;
    list->files = f;
    return f;
}

// Starts by clearing both flags, so the mode replaces earlier access instead of adding to it. "r+"
// sets both flags; a null or empty mode leaves both clear.
void file_set_access(File* file, const char* mode) {
    if (!file) return;
    file->read_flag = 0;
    file->write_flag = 0;
    for (const char* p = mode ? mode : ""; *p; ++p) {
        if (*p == 'r') file->read_flag = 1;
        else if (*p == 'w' || *p == '+') file->write_flag = 1;
    }
}

// Call this only while file->handle is null: the handle is overwritten without being closed. On
// success the handle, size and stamp are set together, which block_load and file_refresh depend
// on.
bool file_connect(File* file) {
    // Read-only even when the write flag is set: nothing is written back.
    FILE* handle = dos_fopen(file->name, "rb");
    // Stays -1 unless the size is learned below, and so doubles as the failure mark tested after
    // the loops.
    file->size = -1;
    file->open_error = handle ? 0 : static_cast<int16_t>(dos_last_error());
    // Taken before the size is asked, so a change made meanwhile shows as one.
    file->stamped = handle && dos_file_stamp(file->name, file->stamp) ? 1 : 0;
    if (handle) {
        bool at_end = false;
        for (int i = 0; i < ATTEMPTS && !at_end; ++i) at_end = std::fseek(handle, 0, SEEK_END) == 0;
        if (at_end) {
            for (int i = 0; i < ATTEMPTS; ++i) {
                long where = std::ftell(handle);
                if (where == -1) continue;
                // Blocks are numbered in 16 bits, so nothing past 2 GiB is ever read.
                file->size = where > INT32_MAX ? INT32_MAX : where < 0 ? -1 : static_cast<int32_t>(where);
                break;
            }
        }
        // A file that opens but cannot be measured counts as not connected; the null handle lets
        // file_block try again.
        if (file->size == -1) {
            dos_fclose(handle);
            handle = nullptr;
        }
    }
    file->handle = handle;
    return handle != nullptr;
}

namespace {

// Makes room in the index for block n; false when memory runs out.
bool index_reserve(File* file, uint16_t n) {
    if (n < file->index_size) return true;
    // Doubles from 64 until n fits: block 200 takes it through 128 to 256. Block 65535 needs 65536
    // entries, which is why the size is wider than the block number.
    uint32_t size = file->index_size ? file->index_size : 64;
    while (size <= n) size *= 2;
    // The old index stays in place until the new one exists, so a failed allocation loses no
    // cached blocks.
    auto* grown = static_cast<Block**>(store_alloc(size * sizeof(Block*)));
    if (!grown) return false;
    if (file->index) std::memcpy(grown, file->index, file->index_size * sizeof(Block*));
    std::free(file->index);
    file->index = grown;
    file->index_size = size;
    return true;
}

}  // namespace

// Moves a block from the pool to the file, first adding one to the pool if it is empty. The number
// must have no block yet, because its index entry is overwritten. The block comes back unloaded,
// possibly with another file's old bytes, until block_load fills it.
Block* file_take_block(File* file, uint16_t n) {
    FileList* list = file->list;
    if (!index_reserve(file, n)) return nullptr;
    if (!list->pool) {
        auto* b = static_cast<Block*>(store_alloc(sizeof(Block)));
        if (!b) return nullptr;
        // Pooled buffers are reused by other files without a size check, so this relies on
        // filelist_open giving every file the same block_size.
        b->buffer = static_cast<uint8_t*>(store_alloc(file->block_size));
        if (!b->buffer) {
            std::free(b);
            return nullptr;
        }
        b->file = nullptr;
        b->loaded = 0;
        b->length = 0;
        b->next = list->pool;
        list->pool = b;
    }
    Block* b = list->pool;
    list->pool = b->next;
    b->next = file->blocks;
    file->blocks = b;
    b->number = n;
    b->file = file;
    b->loaded = 0;
    file->index[n] = b;
    return b;
}

// Clears the state first, so a block that fails to load stays in the index as not loaded and
// file_block can try it again. With a size of 2500, block 2 starts at 2048 and receives 452 bytes,
// while block 3 starts at 3072 and gives null. An empty file has no block 0 either.
Block* block_load(Block* block, File* file) {
    block->loaded = 0;
    block->length = 0;
    uint32_t position = static_cast<uint32_t>(block->number) * file->block_size;
    // An unknown size (-1) lies below every position.
    if (file->size < 0 || static_cast<uint32_t>(file->size) <= position) return nullptr;
    if (!file->handle) return nullptr;
    // Unbuffered, so the read lands in the block itself; a stream buffer lent
    // from the block would be refilled over the block's own first bytes
    // whenever a read came back short.
    if (std::setvbuf(file->handle, nullptr, _IONBF, 0) != 0) return nullptr;
    bool placed = false;
    for (int i = 0; i < ATTEMPTS && !placed; ++i) placed = std::fseek(file->handle, static_cast<long>(position), SEEK_SET) == 0;
    if (placed) {
        std::size_t got = std::fread(block->buffer, 1, file->block_size, file->handle);
        // A short last block sets the stream's end-of-file flag; it is cleared because the handle
        // goes on serving other blocks.
        std::clearerr(file->handle);
        if (got == 0) return nullptr;
        block->length = static_cast<uint16_t>(got);
    }
    block->loaded = 1;
    return block;
}

Block* file_block(File* file, uint16_t n) {
    if (!file) return nullptr;
    for (int i = 0; i < ATTEMPTS && !file->handle; ++i) file_connect(file);
    Block* b = n < file->index_size ? file->index[n] : nullptr;
    // A block already in the index is reloaded in place, never taken a second time.
    if (b) return b->loaded ? b : block_load(b, file);
    b = file_take_block(file, n);
    return b ? block_load(b, file) : nullptr;
}

// Compares the disk file's present stamp with the one file_connect took. A missing stamp, on
// either side, counts as a change. Pointers to the file's blocks held elsewhere must not be used
// after a true result, since the blocks may then serve another file.
bool file_refresh(File* file) {
    if (!file || (!file->handle && !file->blocks)) return false;
    DosStamp now{};
    bool same = file->stamped && dos_file_stamp(file->name, now) && now.size == file->stamp.size &&
                now.mtime_ns == file->stamp.mtime_ns && now.device == file->stamp.device &&
                now.inode == file->stamp.inode;
    if (same) return false;
    FileList* list = file->list;
    while (Block* b = file->blocks) {
        file->blocks = b->next;
        b->file = nullptr;
        b->loaded = 0;
        b->length = 0;
        b->next = list->pool;
        list->pool = b;
    }
    // The entries still point at blocks now in the pool; left there, they would hand out another
    // file's data. The array itself is kept for reuse.
    if (file->index) std::memset(file->index, 0, file->index_size * sizeof(Block*));
    if (file->handle) dos_fclose(file->handle);
    // The null handle makes the next file_block connect again and take a fresh size and stamp.
    file->handle = nullptr;
    file->size = 0;
    file->stamped = 0;
    file->current_block = 0;
    // The reader's cursors point into recycled buffers. Emptied, it returns IO_END until io_attach
    // places it again.
    if (file->io) *file->io = IOblock{};
    return true;
}

// Each block is either in one file's list or in the pool, so freeing both kinds of list frees it
// exactly once. The FileList itself stays with the caller, empty and reusable.
void filelist_release(FileList* list) {
    if (!list) return;
    auto free_blocks = [](Block* b) {
        while (b) {
            Block* next = b->next;
            std::free(b->buffer);
            std::free(b);
            b = next;
        }
    };
    for (File* f = list->files; f;) {
        File* next = f->next;
        if (f->handle) dos_fclose(f->handle);
        free_blocks(f->blocks);
        std::free(f->index);
        std::free(f->io);
        std::free(f);
        f = next;
    }
    free_blocks(list->pool);
    list->files = nullptr;
    list->pool = nullptr;
}
