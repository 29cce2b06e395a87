#pragma once
// The decoder of what a terminal sends: its bytes become BIOS keys (the
// table of sequences heads key_decoder.cpp). A pure function of the bytes
// fed, so tests check it by tables.
#include <cstddef>
#include <cstdint>

#include "pc/backend/keyboard.h"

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
