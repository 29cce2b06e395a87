#pragma once
// Shows the video array on the host through a small display interface: ncursesw
// for a real terminal, a recorder for tests, or nothing (MAILTERM_SCREEN=none).
// Only changed cells are sent; code page 437 becomes Unicode, the 16 CGA
// colours the terminal's colours, the BIOS cursor the terminal cursor.
#include <cstdint>
#include <string>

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
