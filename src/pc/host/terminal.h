#pragma once
// Shows the video array on the host through a small display interface: ncursesw
// for a real terminal, a recorder for tests, or nothing (MAILTERM_SCREEN=none).
// Only changed cells are sent; code page 437 becomes Unicode, the 16 CGA
// colours the terminal's colours, the BIOS cursor the terminal cursor.
#include <cstdint>
#include <string>
#include <vector>

#include "pc/host/cp437.h"

class Display {
public:
    virtual ~Display() = default;
    virtual void put(int row, int col, uint8_t ch, uint8_t attr) = 0;
    virtual void cursor(int row, int col) = 0;
    virtual void flush() = 0;
    virtual void size(int& rows, int& cols) = 0;
};

// Starts the display the environment asks for; false with a reason when it cannot.
bool terminal_start(const std::string& screen, std::string& error);
// Gives the host terminal back as it was found.
void terminal_stop();
// Sends the changed cells and the cursor; called on every keyboard poll and at most every 30 ms meanwhile.
void terminal_flush();
// Installs a display (tests); null removes it.
void terminal_set_display(Display* display);
// Descriptor the keyboard reads, -1 when headless.
int terminal_input_fd();
// The terminal's input reached its end (hung up): it is read no more.
void terminal_input_lost();
// Gives the terminal back from a crash handler (async-signal-safe).
void terminal_emergency_restore();

// A display that records what it is sent (screen "test" and unit tests).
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

// The recorder when the screen is "test", else null.
RecordingDisplay* terminal_recorder();
