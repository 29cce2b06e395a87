#pragma once
// A display that records what it is sent (screen "test" and unit tests).
#include <cstdint>
#include <string>
#include <vector>

#include "pc/host/display.h"

class RecordingDisplay : public Display {
public:
    struct Put {
        int row, col;
        uint8_t ch, attr;
    };
    RecordingDisplay(int rows = 25, int cols = 80) : rows_(rows), cols_(cols) {}
    void put(int row, int col, uint8_t ch, uint8_t attr) override;
    void cursor(int row, int col) override;
    void flush() override { ++flushes; }
    void size(int& rows, int& cols) override;
    void resize(int rows, int cols) { rows_ = rows; cols_ = cols; }

    // What the screen shows: the cell last put at a position (0 when never).
    uint16_t cell(int row, int col) const;
    // A row as UTF-8, the code page 437 characters as the terminal shows them.
    std::string row_text(int row) const;

    std::vector<Put> puts;   // every put since the last clear_log()
    int cursor_row = -1, cursor_col = -1;
    int flushes = 0;
    void clear_log() { puts.clear(); flushes = 0; }

private:
    int rows_, cols_;
    uint16_t cells_[25][80] = {};
};
