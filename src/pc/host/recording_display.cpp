// The recorder: keeps every put and what the screen shows.
#include "pc/host/recording_display.h"

#include "pc/host/cp437.h"

void RecordingDisplay::put(int row, int col, uint8_t ch, uint8_t attr) {
    puts.push_back(Put{row, col, ch, attr});
    // The log above keeps puts outside the grid too; the grid stays 25 by 80 whatever size()
    // reports. Character 0x41 with attribute 0x07 is stored as 0x0741.
    if (row >= 0 && row < 25 && col >= 0 && col < 80) cells_[row][col] = static_cast<uint16_t>(ch | attr << 8);
}

void RecordingDisplay::cursor(int row, int col) {
    cursor_row = row;
    cursor_col = col;
}

void RecordingDisplay::size(int& rows, int& cols) {
    rows = rows_;
    cols = cols_;
}

uint16_t RecordingDisplay::cell(int row, int col) const {
    if (row < 0 || row >= 25 || col < 0 || col >= 80) return 0;
    return cells_[row][col];
}

std::string RecordingDisplay::row_text(int row) const {
    std::string s;
    // The cast drops the attribute in the high byte; a row out of range reads as 80 zero cells.
    for (int c = 0; c < 80; ++c) s += utf8_encode(cp437_to_unicode(static_cast<uint8_t>(cell(row, c))));
    return s;
}
