// The terminal's bytes as BIOS keys.
//
// What a terminal sends                       BIOS key (scan << 8 | char)   shift flags
// ------------------------------------------  ----------------------------  -----------
// a printable ASCII character                 its US-layout scan code       Shift for A-Z, !@#...
// CR or LF / BS or DEL / Tab                  Enter 0x1C0D / Backspace 0x0E08 / Tab 0x0F09
// Ctrl-letter (0x01..0x1A)                    letter's scan, the control char (Ctrl-C 0x2E03)  Ctrl
// Esc alone (no byte within the escape delay) Esc 0x011B
// Esc then a letter or digit                  the Alt key: Alt-X 0x2D00, Alt-1 0x7800      Alt
// UTF-8 character                             its code page 437 byte, scan 0 (none: dropped)
// F1..F4: SS3 P..S, CSI 1;m P..S, CSI 11..14~, Linux CSI [A..[E
// F5..F12: CSI 15~ 17~..21~ 23~ 24~           F1..F10 0x3B00..0x4400, F11 0x8500, F12 0x8600
// xterm modifier ;m (m-1: 1 Shift 2 Alt 4 Ctrl) Shift-F 0x5400.., Ctrl-F 0x5E00.., Alt-F 0x6800..
// rxvt/Linux Shift-F3..F10: CSI 25~ 26~ 28~ 29~ 31~..34~; rxvt finals $ (Shift) ^ (Ctrl) @ (Ctrl-Shift)
// Esc before a sequence (rxvt's Alt)          the Alt form
// arrows CSI/SS3 A B C D, Home H/1~/7~, End F/4~/8~
//                                             Up 0x4800 Down 0x5000 Left 0x4B00 Right 0x4D00
//                                             Home 0x4700 End 0x4F00; with ;2 the same code + Shift
//                                             (rxvt CSI a..d: Shift-arrows); Ctrl and Alt forms too
// PgUp 5~, PgDn 6~, Ins 2~, Del 3~            0x4900 0x5100 0x5200 0x5300; Shift-Del 0x532E
// CSI Z                                       Shift-Tab 0x0F00                              Shift
//
// The Ctrl-A prefix reaches every key the program uses from a terminal without
// function keys, or one that keeps them for itself:
//   Ctrl-A 1..9, 0          F1..F9, F10
//   Ctrl-A s|c|a then 1..0  Shift-, Ctrl-, Alt-F1..F10
//   Ctrl-A Ctrl-A           Ctrl-A itself (0x1E01)
//   Ctrl-A t                Shift-Tab
//   Ctrl-A i / d / D        Ins / Del / Shift-Del
//   Ctrl-A u / n            PgUp / PgDn
//   Ctrl-A k j h l          Up, Down, Left, Right
//   Ctrl-A g / G            Home / End
//   Ctrl-A e (or Esc)       Esc
//   Ctrl-A s then an arrow, or k j h l u n g G   the Shift form (Shift-Up ...)
//   Ctrl-A then any other byte                   that byte as usual
#include "pc/host/key_decoder.h"

#include <array>

#include "pc/host/cp437.h"
#include "pc/backend/keyboard.h"

namespace {

constexpr uint8_t ESC = 0x1B;
constexpr uint16_t KEY_ESC = 0x011B;

// Keys that arrive as sequences, and the modifiers as xterm counts them.
enum Key {
    K_NONE = 0,
    K_F1 = 1,  // ..K_F12 = 12
    K_UP = 20, K_DOWN, K_LEFT, K_RIGHT, K_HOME, K_END, K_PGUP, K_PGDN, K_INS, K_DEL,
    K_BACKTAB, K_KP_ENTER,
    K_KP_CHAR = 100,  // + the keypad character
};
constexpr int M_SHIFT = 1;
constexpr int M_ALT = 2;
constexpr int M_CTRL = 4;

struct NavCodes {
    int key;
    uint16_t plain, ctrl, alt;
};
constexpr NavCodes NAV[] = {
    {K_UP, 0x4800, 0x8D00, 0x9800},   {K_DOWN, 0x5000, 0x9100, 0xA000}, {K_LEFT, 0x4B00, 0x7300, 0x9B00},
    {K_RIGHT, 0x4D00, 0x7400, 0x9D00}, {K_HOME, 0x4700, 0x7700, 0x9700}, {K_END, 0x4F00, 0x7500, 0x9F00},
    {K_PGUP, 0x4900, 0x8400, 0x9900}, {K_PGDN, 0x5100, 0x7600, 0xA100}, {K_INS, 0x5200, 0x9200, 0xA200},
    {K_DEL, 0x5300, 0x9300, 0xA300},
};

// Scan code of each printable ASCII character on the US layout; bit 8 = typed with Shift.
constexpr std::array<uint16_t, 128> make_ascii_scan() {
    std::array<uint16_t, 128> t{};
    struct Row {
        const char* plain;
        const char* shifted;
        uint8_t first;
    };
    constexpr Row rows[] = {
        {"1234567890-=", "!@#$%^&*()_+", 0x02},
        {"qwertyuiop[]", "QWERTYUIOP{}", 0x10},
        {"asdfghjkl;'`", "ASDFGHJKL:\"~", 0x1E},
        {"\\", "|", 0x2B},
        {"zxcvbnm,./", "ZXCVBNM<>?", 0x2C},
        {" ", "", 0x39},
    };
    for (const Row& r : rows) {
        for (int i = 0; r.plain[i]; ++i) t[static_cast<uint8_t>(r.plain[i])] = static_cast<uint16_t>(r.first + i);
        for (int i = 0; r.shifted[i]; ++i)
            t[static_cast<uint8_t>(r.shifted[i])] = static_cast<uint16_t>(0x100 | (r.first + i));
    }
    return t;
}
constexpr std::array<uint16_t, 128> ASCII_SCAN = make_ascii_scan();

uint8_t flags_of(int mods) {
    uint8_t f = 0;
    if (mods & M_SHIFT) f |= KB_LEFT_SHIFT;
    if (mods & M_CTRL) f |= KB_CTRL;
    if (mods & M_ALT) f |= KB_ALT;
    return f;
}

// The BIOS code of a key that arrives as a sequence or through the prefix.
bool sequence_code(int key, int mods, uint16_t& code) {
    if (key >= K_F1 && key <= K_F1 + 11) {
        int n = key - K_F1;  // 0..11
        uint8_t scan;
        if (n < 10)
            scan = static_cast<uint8_t>((mods & M_ALT) ? 0x68 + n : (mods & M_CTRL) ? 0x5E + n : (mods & M_SHIFT) ? 0x54 + n : 0x3B + n);
        else
            scan = static_cast<uint8_t>((mods & M_ALT) ? 0x8B + n - 10 : (mods & M_CTRL) ? 0x89 + n - 10 : (mods & M_SHIFT) ? 0x87 + n - 10 : 0x85 + n - 10);
        code = static_cast<uint16_t>(scan << 8);
        return true;
    }
    for (const NavCodes& nav : NAV) {
        if (nav.key != key) continue;
        if (mods & M_ALT)
            code = nav.alt;
        else if (mods & M_CTRL)
            code = nav.ctrl;
        else if (key == K_DEL && (mods & M_SHIFT))
            code = 0x532E;  // keypad Del with Shift: the program's "cut" key
        else
            code = nav.plain;
        return true;
    }
    switch (key) {
    case K_BACKTAB:
        code = 0x0F00;
        return true;
    case K_KP_ENTER:
        code = 0x1C0D;
        return true;
    default:
        break;
    }
    if (key > K_KP_CHAR && key < K_KP_CHAR + 128) {
        // Keypad in application mode: the codes the PC's keypad gives with NumLock on.
        static constexpr struct {
            char ch;
            uint16_t code;
        } pad[] = {{'0', 0x5230}, {'1', 0x4F31}, {'2', 0x5032}, {'3', 0x5133}, {'4', 0x4B34}, {'5', 0x4C35},
                   {'6', 0x4D36}, {'7', 0x4737}, {'8', 0x4838}, {'9', 0x4939}, {'*', 0x372A}, {'+', 0x4E2B},
                   {'-', 0x4A2D}, {'.', 0x532E}, {'/', 0x352F}, {'=', 0x0D3D}};
        for (const auto& p : pad)
            if (p.ch == key - K_KP_CHAR) {
                code = p.code;
                return true;
            }
    }
    return false;
}

// A control byte or printable ASCII character as the PC keyboard gives it.
BiosKey ascii_key(uint8_t b) {
    switch (b) {
    case 0x00: return {0x0300, KB_CTRL};
    case 0x08: case 0x7F: return {0x0E08, 0};
    case 0x09: return {0x0F09, 0};
    case 0x0A: case 0x0D: return {0x1C0D, 0};
    case 0x1B: return {KEY_ESC, 0};
    case 0x1C: return {0x2B1C, KB_CTRL};
    case 0x1D: return {0x1B1D, KB_CTRL};
    case 0x1E: return {0x071E, KB_CTRL};
    case 0x1F: return {0x0C1F, KB_CTRL};
    default: break;
    }
    if (b >= 0x01 && b <= 0x1A) {
        uint16_t scan = ASCII_SCAN['a' + b - 1] & 0xFF;
        return {static_cast<uint16_t>(scan << 8 | b), KB_CTRL};
    }
    uint16_t s = ASCII_SCAN[b & 0x7F];
    return {static_cast<uint16_t>((s & 0xFF) << 8 | b), static_cast<uint8_t>((s & 0x100) ? KB_LEFT_SHIFT : 0)};
}

// Esc then a character: the Alt form, or false when the pair is Esc and that character.
bool alt_key(uint8_t b, BiosKey& key) {
    uint8_t shift = 0;
    if (b >= 'A' && b <= 'Z') {
        shift = KB_LEFT_SHIFT;
        b = static_cast<uint8_t>(b - 'A' + 'a');
    }
    if (b >= '1' && b <= '9') {
        key = {static_cast<uint16_t>((0x78 + b - '1') << 8), KB_ALT};
        return true;
    }
    switch (b) {
    case '0': key = {0x8100, KB_ALT}; return true;
    case '-': key = {0x8200, KB_ALT}; return true;
    case '=': key = {0x8300, KB_ALT}; return true;
    case 0x7F: case 0x08: key = {0x0E00, KB_ALT}; return true;
    case '\r': key = {0x1C00, KB_ALT}; return true;
    case '\t': key = {0xA500, KB_ALT}; return true;
    default: break;
    }
    if (b >= 0x20 && b < 0x7F) {
        uint16_t s = ASCII_SCAN[b];
        if ((s & 0xFF) == 0) return false;
        key = {static_cast<uint16_t>((s & 0xFF) << 8), static_cast<uint8_t>(KB_ALT | shift | ((s & 0x100) ? KB_LEFT_SHIFT : 0))};
        return true;
    }
    return false;
}

// Number of a "CSI n ~" key.
int tilde_key(int n, int& mods) {
    switch (n) {
    case 1: case 7: return K_HOME;
    case 2: return K_INS;
    case 3: return K_DEL;
    case 4: case 8: return K_END;
    case 5: return K_PGUP;
    case 6: return K_PGDN;
    case 11: case 12: case 13: case 14: case 15: return K_F1 + n - 11;
    case 17: case 18: case 19: case 20: case 21: return K_F1 + 5 + n - 17;
    case 23: return K_F1 + 10;
    case 24: return K_F1 + 11;
    default: break;
    }
    // rxvt and the Linux console send Shift-F3..F10 as F13..F20.
    static constexpr int shifted[] = {25, 26, 28, 29, 31, 32, 33, 34};
    for (int i = 0; i < 8; ++i)
        if (shifted[i] == n) {
            mods |= M_SHIFT;
            return K_F1 + 2 + i;
        }
    return K_NONE;
}

int letter_key(uint8_t final) {
    switch (final) {
    case 'A': return K_UP;
    case 'B': return K_DOWN;
    case 'C': return K_RIGHT;
    case 'D': return K_LEFT;
    case 'H': return K_HOME;
    case 'F': return K_END;
    case 'P': case 'Q': case 'R': case 'S': return K_F1 + final - 'P';
    default: return K_NONE;
    }
}

// Outcome of looking at a collected escape sequence.
enum class Parse { more, done, drop };

// Reads the sequence in `s` (starting after ESC, or after ESC ESC), sets key and mods.
Parse parse_sequence(const uint8_t* s, size_t n, int& key, int& mods) {
    key = K_NONE;
    mods = 0;
    if (n < 2) return Parse::more;
    uint8_t intro = s[0];
    if (intro == 'O') {
        // SS3, optionally with a modifier digit before the final (ESC O 2 P).
        size_t i = 1;
        int m = 0;
        while (i < n && s[i] >= '0' && s[i] <= '9') m = m * 10 + (s[i++] - '0');
        if (i == n) return Parse::more;
        uint8_t f = s[i];
        if (m > 1) mods = (m - 1) & 7;
        if ((key = letter_key(f)) != K_NONE) return Parse::done;
        if (f >= 'a' && f <= 'd') {  // rxvt: Ctrl-arrows
            static constexpr int arrows[] = {K_UP, K_DOWN, K_RIGHT, K_LEFT};
            key = arrows[f - 'a'];
            mods |= M_CTRL;
            return Parse::done;
        }
        if (f == 'M') {
            key = K_KP_ENTER;
            return Parse::done;
        }
        static constexpr char pad[] = "*+,-./0123456789";  // SS3 j..y
        if (f >= 'j' && f <= 'y') {
            key = K_KP_CHAR + pad[f - 'j'];
            return Parse::done;
        }
        if (f == 'X') {
            key = K_KP_CHAR + '=';
            return Parse::done;
        }
        return Parse::drop;
    }
    // CSI.
    if (s[1] == '[') {  // Linux console: F1..F5 as CSI [ A..E
        if (n < 3) return Parse::more;
        if (s[2] >= 'A' && s[2] <= 'E') {
            key = K_F1 + s[2] - 'A';
            return Parse::done;
        }
        return Parse::drop;
    }
    int params[4] = {0, 0, 0, 0};
    int count = 0;
    bool digits = false, private_marker = false;
    size_t i = 1;
    for (; i < n; ++i) {
        uint8_t b = s[i];
        if (b >= '0' && b <= '9') {
            if (count < 4 && params[count] < 100000) params[count] = params[count] * 10 + (b - '0');
            digits = true;
        } else if (b == ';') {
            ++count;
            digits = false;
        } else if (b >= 0x3C && b <= 0x3F) {
            private_marker = true;
        } else if (b == '$' && i > 1) {
            break;  // rxvt's Shift final
        } else if (b >= 0x20 && b <= 0x2F) {
            continue;  // intermediates
        } else if (b >= 0x40 && b <= 0x7E) {
            break;
        } else {
            return Parse::drop;
        }
    }
    if (i == n) return Parse::more;
    if (digits || count > 0) ++count;
    if (private_marker) return Parse::drop;
    uint8_t f = s[i];
    int m = count >= 2 ? params[1] : 1;
    if (m > 1) mods = (m - 1) & 7;
    switch (f) {
    case '~': case '$': case '^': case '@':
        if (count < 1) return Parse::drop;
        if (f == '$') mods |= M_SHIFT;
        if (f == '^') mods |= M_CTRL;
        if (f == '@') mods |= M_CTRL | M_SHIFT;
        key = tilde_key(params[0], mods);
        return key == K_NONE ? Parse::drop : Parse::done;
    case 'Z':
        key = K_BACKTAB;
        mods |= M_SHIFT;
        return Parse::done;
    case 'a': case 'b': case 'c': case 'd': {  // rxvt: Shift-arrows
        static constexpr int arrows[] = {K_UP, K_DOWN, K_RIGHT, K_LEFT};
        key = arrows[f - 'a'];
        mods |= M_SHIFT;
        return Parse::done;
    }
    default:
        key = letter_key(f);
        return key == K_NONE ? Parse::drop : Parse::done;
    }
}

// The Unicode character's code page 437 byte, or 0 when it has none.
uint8_t unicode_to_cp437(char32_t u) {
    for (int c = 0x80; c < 0x100; ++c)
        if (cp437_to_unicode(static_cast<uint8_t>(c)) == u) return static_cast<uint8_t>(c);
    return 0;
}

}  // namespace

void KeyDecoder::reset() {
    length_ = 0;
    discarding_ = false;
    prefix_ = 0;
}

void KeyDecoder::emit(uint16_t code, uint8_t flags) {
    if (count_ < max_) out_[count_++] = BiosKey{code, flags};
}

void KeyDecoder::sequence_done(int key, int mods) {
    // A sequence after Ctrl-A s|c|a takes that modifier; after Ctrl-A alone it is itself.
    if (prefix_ == 2) mods |= M_SHIFT;
    if (prefix_ == 3) mods |= M_CTRL;
    if (prefix_ == 4) mods |= M_ALT;
    prefix_ = 0;
    uint16_t code;
    if (sequence_code(key, mods, code)) emit(code, flags_of(mods));
}

void KeyDecoder::plain(uint8_t b) {
    if (prefix_ == 0) {
        if (b == 0x01) {
            prefix_ = 1;
            return;
        }
        BiosKey k = ascii_key(b);
        emit(k.code, k.flags);
        return;
    }
    int state = prefix_;
    prefix_ = 0;
    int mods = state == 2 ? M_SHIFT : state == 3 ? M_CTRL : state == 4 ? M_ALT : 0;
    if (b >= '0' && b <= '9') {
        sequence_done(b == '0' ? K_F1 + 9 : K_F1 + b - '1', mods);
        return;
    }
    if (state == 1) {
        switch (b) {
        case 's': prefix_ = 2; return;
        case 'c': prefix_ = 3; return;
        case 'a': prefix_ = 4; return;
        case 0x01: emit(0x1E01, KB_CTRL); return;
        case 'e': emit(KEY_ESC, 0); return;
        case 't': sequence_done(K_BACKTAB, M_SHIFT); return;
        case 'i': sequence_done(K_INS, 0); return;
        case 'd': sequence_done(K_DEL, 0); return;
        case 'D': sequence_done(K_DEL, M_SHIFT); return;
        default: break;
        }
    }
    if (state == 1 || state == 2) {
        static constexpr struct {
            char ch;
            int key;
        } nav[] = {{'u', K_PGUP}, {'n', K_PGDN}, {'k', K_UP}, {'j', K_DOWN},
                   {'h', K_LEFT}, {'l', K_RIGHT}, {'g', K_HOME}, {'G', K_END}};
        for (const auto& e : nav)
            if (e.ch == b) {
                sequence_done(e.key, mods);
                return;
            }
        if (state == 2 && b == 't') {
            sequence_done(K_BACKTAB, M_SHIFT);
            return;
        }
    }
    // Anything else after the prefix is that byte as usual.
    plain(b);
}

void KeyDecoder::byte(uint8_t b) {
    if (discarding_) {
        if (b >= 0x20 && b <= 0x3F) return;
        discarding_ = false;
        if (b >= 0x40 && b <= 0x7E) return;
    }
    if (length_ > 0 && pending_[0] == ESC) {
        if (length_ == 1) {
            if (b == '[' || b == 'O' || b == ESC) {
                pending_[length_++] = b;
                return;
            }
            length_ = 0;
            BiosKey k;
            if (alt_key(b, k)) {
                prefix_ = 0;
                emit(k.code, k.flags);
                return;
            }
            sequence_done(K_NONE, 0);  // ends a prefix
            emit(KEY_ESC, 0);
            byte(b);
            return;
        }
        if (length_ == 2 && pending_[1] == ESC) {
            if (b == '[' || b == 'O') {
                pending_[length_++] = b;
                return;
            }
            // Esc Esc x: the first is the Esc key, the second starts again.
            prefix_ = 0;
            emit(KEY_ESC, 0);
            length_ = 1;
            byte(b);
            return;
        }
        if (length_ == sizeof pending_) {
            // Longer than any key sends: not a key; its rest up to the final byte goes too.
            length_ = 0;
            discarding_ = true;
            byte(b);
            return;
        }
        pending_[length_++] = b;
        bool alt = pending_[1] == ESC;
        size_t start = alt ? 2 : 1;
        int key, mods;
        Parse p = parse_sequence(pending_ + start, length_ - start, key, mods);
        if (p == Parse::more) return;
        length_ = 0;
        if (p == Parse::done) sequence_done(key, mods | (alt ? M_ALT : 0));
        return;
    }
    if (length_ > 0) {
        // A UTF-8 character being collected.
        if ((b & 0xC0) != 0x80) {
            length_ = 0;
            byte(b);
            return;
        }
        pending_[length_++] = b;
        uint8_t lead = pending_[0];
        size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (length_ < need) return;
        char32_t u = lead & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
        for (size_t i = 1; i < need; ++i) u = u << 6 | (pending_[i] & 0x3F);
        length_ = 0;
        prefix_ = 0;
        uint8_t c = unicode_to_cp437(u);
        if (c) emit(c, 0);
        return;
    }
    if (b == ESC) {
        pending_[0] = b;
        length_ = 1;
        return;
    }
    if (b >= 0x80) {
        if (b >= 0xC2 && b <= 0xF4) {
            pending_[0] = b;
            length_ = 1;
        }
        return;  // a stray continuation byte or an invalid lead is dropped
    }
    plain(b);
}

size_t KeyDecoder::feed(const uint8_t* bytes, size_t n, BiosKey* out, size_t max) {
    out_ = out;
    count_ = 0;
    max_ = max;
    for (size_t i = 0; i < n; ++i) byte(bytes[i]);
    out_ = nullptr;
    return count_;
}

size_t KeyDecoder::flush_pending(BiosKey* out, size_t max) {
    out_ = out;
    count_ = 0;
    max_ = max;
    if (length_ > 0 && pending_[0] == ESC) {
        if (length_ == 1) {
            prefix_ = 0;
            emit(KEY_ESC, 0);
        } else if (length_ == 2 && pending_[1] == ESC) {
            prefix_ = 0;
            emit(KEY_ESC, 0);
            emit(KEY_ESC, 0);
        } else if (length_ == 2) {
            // Esc then '[' or 'O' and nothing more: the Alt key of that character.
            BiosKey k;
            prefix_ = 0;
            if (alt_key(pending_[1], k)) emit(k.code, k.flags);
        }
        // A sequence cut short is no key.
    }
    length_ = 0;
    discarding_ = false;
    out_ = nullptr;
    return count_;
}
