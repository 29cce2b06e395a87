#pragma once
// What the host's terminal input hands the BIOS keyboard buffer: keys as the
// BIOS codes them (scan code in the high byte, character in the low byte, the
// US layout) with the shift flags of the key.
#include <cstdint>

constexpr uint8_t KB_RIGHT_SHIFT = 0x01;
constexpr uint8_t KB_LEFT_SHIFT = 0x02;
constexpr uint8_t KB_CTRL = 0x04;
constexpr uint8_t KB_ALT = 0x08;

struct BiosKey {
    uint16_t code;
    uint8_t flags;
};

// Puts a key into the BIOS buffer (the terminal's input, tests); a full
// buffer drops it as a PC does.
void keyboard_push(uint16_t code, uint8_t flags);
