#pragma once
// The BIOS video services on display page 0 (interrupt 10h): an 80 x 25 array
// of cells, each a character byte (code page 437) and an attribute byte, and a
// cursor. The terminal shows the array on the host.
#include <cstdint>

#include "pc/backend/screen.h"

void bios_set_cursor(int row, int col);                        // 02h
void bios_get_cursor(int& row, int& col);                      // 03h
uint16_t bios_read_cell();                                     // 08h: character low byte, attribute high byte
void bios_write_cells(uint8_t ch, uint8_t attr, uint16_t count); // 09h: from the cursor, the cursor stays
void bios_teletype(uint8_t ch);                                // 0Eh: CR, LF, BS, BEL handled; scrolls

// DOS standard output goes through the teletype at the cursor, as DOS's console does.
void dos_stdout_write(const char* text, unsigned length);

// Blanks with attribute 0x07, cursor home (power on, tests); what the
// terminal reads is in backend/screen.h.
void video_clear();
