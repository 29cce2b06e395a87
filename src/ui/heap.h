#pragma once
// The window system's own heap: every record it allocates (items, text-pool
// buffers, saved screens, messages) comes from here, so that a reset can give
// them all back and tests can make the heap run dry.
#include <cstddef>

void* ui_heap_alloc(std::size_t size);   // null when the heap is dry
void ui_heap_free(void* block);
void ui_heap_release_all();              // every block back, for ui_init()
