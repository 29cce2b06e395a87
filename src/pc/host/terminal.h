#pragma once
// Shows the video array on the host through a small display interface: ncursesw
// for a real terminal, a recorder for tests, or nothing (MAILTERM_SCREEN=none).
// Only changed cells are sent; code page 437 becomes Unicode, the 16 CGA
// colours the terminal's colours, the BIOS cursor the terminal cursor.
#include <cstdint>
#include <string>
#include <vector>

class Display {
public:
    virtual ~Display() = default;
    virtual void put(int row, int col, uint8_t ch, uint8_t attr) = 0;
    virtual void cursor(int row, int col) = 0;
    virtual void flush() = 0;
    virtual void size(int& rows, int& cols) = 0;
};

// The Unicode character a code page 437 byte shows as.
char32_t cp437_to_unicode(uint8_t ch);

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

// The UTF-8 form of a Unicode character. Inline: the end-to-end harness
// turns the emulated terminal's cells back into text with it.
inline std::string utf8_encode(char32_t u) {
    std::string s;
    if (u < 0x80) {
        s += static_cast<char>(u);
    } else if (u < 0x800) {
        s += static_cast<char>(0xC0 | u >> 6);
        s += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
        s += static_cast<char>(0xE0 | u >> 12);
        s += static_cast<char>(0x80 | (u >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (u & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | u >> 18);
        s += static_cast<char>(0x80 | (u >> 12 & 0x3F));
        s += static_cast<char>(0x80 | (u >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (u & 0x3F));
    }
    return s;
}
