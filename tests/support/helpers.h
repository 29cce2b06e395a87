#pragma once
// Helpers many test files share: whole files read and written, words quoted
// for sh, the lines a window's list holds, the characters on screen, and keys
// as the program receives them. Header-only, so a test links only what it calls.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "pc/hw/keyboard.h"
#include "pc/hw/video.h"
#include "ui/window.h"

// Built with AddressSanitizer, whose own memory and address space a test that
// measures or limits the process's cannot leave out.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED_BUILD = true;
#else
constexpr bool SANITIZED_BUILD = false;
#endif
#else
constexpr bool SANITIZED_BUILD = false;
#endif

// The whole of a file, as text or as any container of chars; empty when it cannot be read.
template <class Bytes = std::string>
Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::istreambuf_iterator<char> begin(in), end;
    return Bytes(begin, end);
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// Bytes of every value, the same for the same seed.
inline std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

#ifdef MAILTERM_BIN_DIR
// A program of the build (build/bin/NAME).
inline std::string bin_path(const std::string& name) { return std::string(MAILTERM_BIN_DIR) + "/" + name; }
#endif

// A word for sh, in single quotes.
inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Every item of a window's list, from the first one on, not only the visible ones.
inline std::vector<ListItem*> lines_of(int w) {
    std::vector<ListItem*> out;
    ListItem* p = win_table[w].first_visible;
    while (p && p->prev) p = p->prev;
    for (; p; p = p->next) out.push_back(p);
    return out;
}

inline std::vector<std::string> texts_of(int w) {
    std::vector<std::string> out;
    for (ListItem* p : lines_of(w)) out.emplace_back(p->text ? p->text : "");
    return out;
}

// The characters of one screen row from a column on.
inline std::string screen_text(int row, int col, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += static_cast<char>(video_cell(row, col + i) & 0xFF);
    return s;
}

// A key typed on the keyboard and taken by one pass of the main loop.
inline void press(uint16_t key, uint8_t flags = 0) {
    keyboard_push(key, flags);
    main_loop_pass();
}

// Keys as the main loop delivers them to the focused window.
struct Key {
    uint16_t msg;
    uint16_t code;
};
constexpr Key ch(char c) { return {MSG_CHAR, static_cast<uint16_t>(static_cast<uint8_t>(c))}; }
constexpr Key cmd(uint16_t k) { return {MSG_COMMAND, k}; }

// Keys sent straight to the focused window, without the main loop.
inline void press(const std::vector<Key>& keys) {
    for (const Key& k : keys) win_send(win_focused(), k.msg, k.code, k.code);
}
inline void press(Key k) { press(std::vector<Key>{k}); }
