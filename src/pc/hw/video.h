#pragma once
// The BIOS video services on display page 0 (interrupt 10h): an 80 x 25 array
// of cells, each a character byte (code page 437) and an attribute byte, and a
// cursor. The terminal shows the array on the host.
#include <cstdint>

constexpr int VIDEO_ROWS = 25;
constexpr int VIDEO_COLS = 80;

void bios_set_cursor(int row, int col);                        // 02h
void bios_get_cursor(int& row, int& col);                      // 03h
uint16_t bios_read_cell();                                     // 08h: character low byte, attribute high byte
void bios_write_cells(uint8_t ch, uint8_t attr, uint16_t count); // 09h: from the cursor, the cursor stays
void bios_teletype(uint8_t ch);                                // 0Eh: CR, LF, BS, BEL handled; scrolls

// DOS standard output goes through the teletype at the cursor, as DOS's console does.
void dos_stdout_write(const char* text, unsigned length);

// Direct access for the terminal and for tests.
uint16_t video_cell(int row, int col);                         // character | attribute << 8
void video_clear();                                            // blanks with attribute 0x07, cursor home
void video_cursor(int& row, int& col);                        // the cursor, without running the devices
uint32_t video_generation();                                   // bumped by every change of a cell or the cursor
bool video_row_dirty(int row, int& first_col, int& last_col);  // damage span since the last video_clean()
void video_clean();
