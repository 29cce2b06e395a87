#pragma once
// The BIOS keyboard services (interrupt 16h), fed by the bytes the host
// terminal sends, decoded into BIOS codes: scan code in the high byte, character
// in the low byte, the US layout. A terminal reports no modifier state, so the
// shift flags describe the key last read (Shift-Up: 0x4800 with flag bit 1).
//
// Ctrl-A is a prefix for terminals that keep keys for themselves:
//   Ctrl-A 1..9, 0      F1..F10
//   Ctrl-A s|c|a digit  Shift-, Ctrl-, Alt-F1..F10
//   Ctrl-A Ctrl-A       Ctrl-A itself
//   Ctrl-A t i d D u n  Shift-Tab, Ins, Del, Shift-Del, PgUp, PgDn
//   Ctrl-A e (or Esc)   Esc
// (the full table is in keyboard.cpp and the README).
#include <cstddef>
#include <cstdint>

constexpr uint8_t KB_RIGHT_SHIFT = 0x01;
constexpr uint8_t KB_LEFT_SHIFT = 0x02;
constexpr uint8_t KB_CTRL = 0x04;
constexpr uint8_t KB_ALT = 0x08;

bool bios_key_waiting();      // 01h; with no key waiting, waits up to 10 ms on the terminal and the lines
                              // (up to 100 ms when the program called nothing else since its last check)
bool bios_key_ready();        // 01h without the wait and the screen refresh, for a busy program (a transfer)
uint16_t bios_read_key();     // 00h; waits for a key
uint8_t bios_shift_flags();   // 02h

struct BiosKey {
    uint16_t code;
    uint8_t flags;
};

// Turns terminal bytes into BIOS keys. Escape sequences may arrive split over
// several reads; a lone Esc is taken as the Esc key when no byte follows it
// within the terminal's escape delay (flush_pending).
class KeyDecoder {
public:
    // Feeds bytes; decoded keys go to `out` (up to `max`), returns how many.
    size_t feed(const uint8_t* bytes, size_t n, BiosKey* out, size_t max);
    // The escape delay ran out: a pending lone Esc (or Alt prefix) becomes a key.
    size_t flush_pending(BiosKey* out, size_t max);
    bool has_pending() const { return length_ > 0; }
    void reset();

private:
    void byte(uint8_t b);
    void plain(uint8_t b);
    void sequence_done(int key, int mods);
    void emit(uint16_t code, uint8_t flags);

    uint8_t pending_[32] = {};   // an escape sequence or a UTF-8 character being collected
    size_t length_ = 0;
    int prefix_ = 0;             // Ctrl-A prefix state
    bool discarding_ = false;    // eating the rest of an overlong sequence
    BiosKey* out_ = nullptr;
    size_t count_ = 0;
    size_t max_ = 0;
};

// Puts a key into the BIOS buffer (tests and the machine).
void keyboard_push(uint16_t code, uint8_t flags);
void keyboard_init();
