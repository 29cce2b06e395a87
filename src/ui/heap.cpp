#include "ui/heap.h"

#include <cstdlib>

#include "ui/window.h"

namespace {

// Blocks are chained so that a reset can give back what the free lists hold
// as well as what the windows hold.
struct alignas(std::max_align_t) BlockHeader {
    BlockHeader* next;
    BlockHeader* prev;
};

BlockHeader* blocks = nullptr;
int allocations_left = -1;   // -1: no limit

}  // namespace

void ui_heap_fail_after(int count) { allocations_left = count; }

void* ui_heap_alloc(std::size_t size) {
    if (allocations_left == 0) return nullptr;
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (!header) return nullptr;
    if (allocations_left > 0) --allocations_left;
    header->prev = nullptr;
    header->next = blocks;
    if (blocks) blocks->prev = header;
    blocks = header;
    return header + 1;
}

void ui_heap_free(void* block) {
    if (!block) return;
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    if (header->prev) header->prev->next = header->next;
    else blocks = header->next;
    if (header->next) header->next->prev = header->prev;
    std::free(header);
}

void ui_heap_release_all() {
    while (blocks) {
        BlockHeader* next = blocks->next;
        std::free(blocks);
        blocks = next;
    }
    allocations_left = -1;
}
