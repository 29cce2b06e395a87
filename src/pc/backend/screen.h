#pragma once
// What the host's terminal reads of the video array to show it: 80 x 25
// cells, each a character byte (code page 437) in the low byte and an
// attribute byte in the high one, the cursor, and what changed since it
// last looked.
#include <cstdint>

constexpr int VIDEO_ROWS = 25;
constexpr int VIDEO_COLS = 80;

uint16_t video_cell(int row, int col);                         // character | attribute << 8
void video_cursor(int& row, int& col);                        // the cursor, without running the devices
uint32_t video_generation();                                   // bumped by every change of a cell or the cursor
bool video_row_dirty(int row, int& first_col, int& last_col);  // damage span since the last video_clean()
void video_clean();
