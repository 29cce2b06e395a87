#pragma once
// Pieces the window system's files share among themselves.
#include "ui/window.h"

// Back to the start: the item and text pools, window 15's static item.
void list_init();
// Back to the start: an empty queue and free list.
void msg_init();
// Window 15's static item, showing the edit buffer.
extern ListItem field_item;

// Screen writes clipped to the 80 x 25 grid: a position outside it is not
// written, a run is cut at the end of its row.
void video_put(int row, int col, uint8_t ch, uint8_t attr);
void video_put_run(int row, int col, uint8_t ch, int count, uint8_t attr);
