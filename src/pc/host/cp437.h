#pragma once
// The characters of code page 437 as Unicode, and UTF-8: what the screen's
// cells show as on the terminal, and what a terminal's UTF-8 input stands for.
#include <cstdint>
#include <string>

// The Unicode character a code page 437 byte shows as.
char32_t cp437_to_unicode(uint8_t ch);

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
