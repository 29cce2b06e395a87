// The real terminal through ncursesw. ncurses only draws: the keyboard reads
// descriptor 0 itself, so keypad mode and ncurses' input are never used.
#ifndef _XOPEN_SOURCE_EXTENDED
#define _XOPEN_SOURCE_EXTENDED 1
#endif
#include <ncursesw/curses.h>
#include <ncursesw/term.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <langinfo.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pc/host/cp437.h"
#include "pc/host/display.h"
#include "pc/host/terminal.h"

namespace {

volatile sig_atomic_t resized = 0;
// What wakes the program thread when the size changes (the machine's, from any thread or handler).
void (*volatile wakeup)() = nullptr;

// What a crash handler writes to give the terminal back; filled at start.
termios saved_modes;
bool modes_saved = false;
char restore_sequence[256];
size_t restore_length = 0;

void on_winch(int) {
    resized = 1;
    if (void (*wake)() = wakeup) wake();
}

void append_capability(const char* name) {
    char* s = tigetstr(const_cast<char*>(name));
    if (s == nullptr || s == reinterpret_cast<char*>(-1)) return;
    size_t n = std::strlen(s);
    if (restore_length + n >= sizeof restore_sequence) return;
    std::memcpy(restore_sequence + restore_length, s, n);
    restore_length += n;
}

bool utf8_codeset() {
    const char* set = nl_langinfo(CODESET);
    return set && (std::strcmp(set, "UTF-8") == 0 || std::strcmp(set, "utf8") == 0);
}

// The characters go out as UTF-8. A user who chose a locale keeps it; with
// none chosen (unset, C or POSIX, as under many service managers and CI) the
// C library would give ncurses ASCII only and the frames would vanish.
void choose_locale() {
    const char* chosen = std::setlocale(LC_CTYPE, "");
    if (utf8_codeset()) return;
    bool plain = chosen == nullptr || std::strcmp(chosen, "C") == 0 || std::strcmp(chosen, "POSIX") == 0;
    if (!plain) return;
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
        if (std::setlocale(LC_CTYPE, name) && utf8_codeset()) return;
    std::setlocale(LC_CTYPE, chosen ? chosen : "C");
}

enum class TermType { unknown, cannot_address, usable };

// Whether terminfo describes the type and the type can put the cursor
// anywhere, asked without building a screen (a failed newterm leaves its
// allocations behind). Without cursor addressing ("dumb", a printing
// terminal) ncurses would start and draw nothing but blanks.
TermType terminal_type_check(const char* term) {
    int status = 0;
    TERMINAL* saved = cur_term;
    if (setupterm(term, 1, &status) != OK) return TermType::unknown;
    char* cup = tigetstr(const_cast<char*>("cup"));
    bool addressing = cup != nullptr && cup != reinterpret_cast<char*>(-1) && *cup != 0;
    TERMINAL* probe = cur_term;
    set_curterm(saved);
    del_curterm(probe);
    return addressing ? TermType::usable : TermType::cannot_address;
}

// CGA colour numbers in the order of the terminal's (ANSI) colours.
constexpr short CGA_TO_ANSI[8] = {COLOR_BLACK, COLOR_BLUE, COLOR_GREEN, COLOR_CYAN,
                                  COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

class NcursesDisplay : public Display {
public:
    bool open(std::string& error) {
        if (!isatty(0) || !isatty(1)) {
            error = "the screen needs a terminal on standard input and output (or MAILTERM_SCREEN=none)";
            return false;
        }
        const char* term = std::getenv("TERM");
        if (term == nullptr || *term == 0) {
            error = "TERM is not set, so the terminal's type is unknown";
            return false;
        }
        choose_locale();
        switch (terminal_type_check(term)) {
        case TermType::unknown:
            error = std::string("the terminal type TERM=") + term + " is not known here";
            return false;
        case TermType::cannot_address:
            error = std::string("the terminal type TERM=") + term + " cannot place the cursor";
            return false;
        case TermType::usable:
            break;
        }
        if (tcgetattr(0, &saved_modes) == 0) modes_saved = true;
        screen_ = newterm(nullptr, stdout, stdin);
        if (screen_ == nullptr) {
            error = std::string("the terminal type TERM=") + term + " is not known here";
            return false;
        }
        set_term(screen_);
        raw();
        noecho();
        nonl();
        intrflush(stdscr, FALSE);
        scrollok(stdscr, FALSE);
        leaveok(stdscr, FALSE);
        curs_set(1);
        if (has_colors()) {
            start_color();
            colours_ = COLORS >= 16 ? 16 : 8;
        }
        restore_length = 0;
        append_capability("sgr0");
        append_capability("rmcup");
        append_capability("cnorm");
        struct sigaction sa{};
        sa.sa_handler = on_winch;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGWINCH, &sa, &old_winch_);
        erase();
        return true;
    }

    ~NcursesDisplay() override {
        if (!screen_) return;
        sigaction(SIGWINCH, &old_winch_, nullptr);
        curs_set(1);
        endwin();
        delscreen(screen_);
        screen_ = nullptr;
        if (modes_saved) tcsetattr(0, TCSADRAIN, &saved_modes);
        modes_saved = false;
        restore_length = 0;
    }

    void put(int row, int col, uint8_t ch, uint8_t attr) override {
        if (row < 0 || row >= 25 || col < 0 || col >= 80) return;
        cells_[row][col] = static_cast<uint16_t>(ch | attr << 8);
        draw(row, col);
    }

    void cursor(int row, int col) override {
        cursor_row_ = row;
        cursor_col_ = col;
    }

    void flush() override {
        if (small()) {
            char hint[128];
            std::snprintf(hint, sizeof hint, " mailterm needs 80 x 25; this terminal is %d x %d ", COLS, LINES);
            attrset(A_REVERSE);
            mvhline(LINES - 1, 0, ' ', COLS);
            mvaddnstr(LINES - 1, 0, hint, COLS);
            attrset(A_NORMAL);
        }
        if (cursor_row_ >= 0 && cursor_row_ < shown_rows() && cursor_col_ >= 0 && cursor_col_ < COLS) {
            move(cursor_row_, cursor_col_);
            curs_set(1);
        } else {
            curs_set(0);
        }
        refresh();
    }

    void size(int& rows, int& cols) override {
        if (resized) {
            resized = 0;
            winsize ws{};
            if (ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) resizeterm(ws.ws_row, ws.ws_col);
            erase();
            for (int r = 0; r < 25; ++r)
                for (int c = 0; c < 80; ++c) draw(r, c);
            clearok(curscr, TRUE);
        }
        rows = LINES;
        cols = COLS;
    }

private:
    bool small() const { return LINES < 25 || COLS < 80; }
    // Rows of the video array that fit; a small terminal keeps its last row for the hint.
    int shown_rows() const { return small() ? (LINES - 1 < 25 ? LINES - 1 : 25) : 25; }

    void draw(int row, int col) {
        if (row >= shown_rows() || col >= COLS) return;
        uint16_t cell = cells_[row][col];
        uint8_t ch = static_cast<uint8_t>(cell);
        uint8_t attr = static_cast<uint8_t>(cell >> 8);
        wchar_t text[2] = {static_cast<wchar_t>(cp437_to_unicode(ch)), 0};
        attr_t a = A_NORMAL;
        short pair = 0;
        int fg = attr & 0x0F, bg = attr >> 4 & 0x07;
        if (attr & 0x80) a |= A_BLINK;
        if (colours_ == 0) {
            if (bg != 0) a |= A_REVERSE;
            if (fg & 8) a |= A_BOLD;
        } else {
            short f = CGA_TO_ANSI[fg & 7];
            if (fg & 8) {
                if (colours_ == 16)
                    f = static_cast<short>(f + 8);
                else
                    a |= A_BOLD;  // eight colours: bright as bold
            }
            pair = colour_pair(f, CGA_TO_ANSI[bg]);
        }
        cchar_t cc;
        setcchar(&cc, text, a, pair, nullptr);
        mvadd_wch(row, col, &cc);
    }

    short colour_pair(short fg, short bg) {
        int index = fg * 8 + bg;
        if (pairs_[index] == 0) {
            if (next_pair_ >= COLOR_PAIRS || next_pair_ > 255) return 0;
            init_pair(next_pair_, fg, bg);
            pairs_[index] = next_pair_++;
        }
        return pairs_[index];
    }

    SCREEN* screen_ = nullptr;
    struct sigaction old_winch_{};
    int colours_ = 0;
    short pairs_[16 * 8] = {};
    short next_pair_ = 1;
    uint16_t cells_[25][80] = {};
    int cursor_row_ = 0, cursor_col_ = 0;
};

}  // namespace

void ncurses_set_wakeup(void (*wake)()) { wakeup = wake; }

std::unique_ptr<Display> ncurses_display_open(std::string& error) {
    auto d = std::make_unique<NcursesDisplay>();
    if (!d->open(error)) return nullptr;
    return d;
}

// From a crash handler: only async-signal-safe calls.
void ncurses_emergency_restore() {
    if (restore_length > 0) {
        ssize_t r = write(1, restore_sequence, restore_length);
        (void)r;
    }
    if (modes_saved) tcsetattr(0, TCSANOW, &saved_modes);
}
