#pragma once
// What the terminal draws on: a real terminal (ncursesw) or the recorder.
// It is sent cells, the cursor and a flush; it tells its size.
#include <cstdint>

class Display {
public:
    virtual ~Display() = default;
    virtual void put(int row, int col, uint8_t ch, uint8_t attr) = 0;
    virtual void cursor(int row, int col) = 0;
    virtual void flush() = 0;
    virtual void size(int& rows, int& cols) = 0;
};
