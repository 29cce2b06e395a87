#pragma once
// The real-terminal harness: runs a program in a pseudo-terminal whose output
// is read through a terminal emulator (libvterm), types keys as an xterm sends
// them, and reads back what a user would see.
//
//   e2e::Options o;
//   o.program = e2e::program_path("mailterm-com1");
//   o.drive_c = e2e::copy_of_sample_drive(dir);
//   e2e::Terminal t;
//   ASSERT_TRUE(t.start(o));
//   ASSERT_TRUE(t.wait_for_text("Email body"));
//   t.key(e2e::Key::Down);
//   t.key(e2e::Key::Esc);
//   ASSERT_TRUE(t.wait_exit());
//   EXPECT_EQ(t.exit_status(), 0);
//   EXPECT_TRUE(t.terminal_given_back());
#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

struct VTerm;
struct VTermScreen;

namespace e2e {

constexpr int DEFAULT_TIMEOUT_MS = 10000;

struct Options {
    std::string program;                                        // a path; see program_path()
    std::vector<std::string> args;                              // after argv[0]
    std::vector<std::pair<std::string, std::string>> env;       // added to (or replacing in) the environment
    std::vector<std::string> unset_env;                         // removed from the environment
    std::string drive_c;                                        // MAILTERM_DRIVE_C when not empty
    std::string cwd;                                            // working directory when not empty
    int rows = 25;
    int cols = 80;
    std::string term = "xterm-256color";
};

// A program of the build (build/bin/NAME).
std::string program_path(const std::string& name);
// A file of the source tree (e.g. "share/drive-c").
std::string source_path(const std::string& relative);

// The shared temporary folder, named as text as the options here are.
class TempDir : private ::TempDir {
public:
    TempDir() : ::TempDir("mt-e2e") {}
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_ = str();
};

// Copies a folder tree (files and folders); false when it cannot.
bool copy_tree(const std::string& from, const std::string& to);
// Copies share/drive-c into `folder`/drive-c and returns that path ("" on failure).
std::string copy_of_sample_drive(const std::string& folder);

enum class Key {
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    Up, Down, Left, Right, Home, End, PgUp, PgDn, Ins, Del,
    Esc, Enter, Tab, ShiftTab, Backspace,
};
// Modifiers as xterm counts them.
constexpr int SHIFT = 1;
constexpr int ALT = 2;
constexpr int CTRL = 4;

// The bytes xterm sends for a key (with SHIFT | ALT | CTRL).
std::string key_bytes(Key key, int mods = 0);
// The key's name ("F9", "ShiftTab"), as a test's case is named and printed.
const char* key_name(Key key);
inline void PrintTo(Key key, std::ostream* os) { *os << key_name(key); }
// F1..F12 by number.
Key f_key(int n);

// The foreground colour of a cell.
struct Colour {
    bool is_default = true;
    int index = -1;            // palette index when the terminal was told one
    uint8_t r = 0, g = 0, b = 0;
};

class Terminal {
public:
    Terminal();
    ~Terminal();   // a program still running is ended (SIGTERM, then SIGKILL)
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool start(const Options& options);
    pid_t pid() const { return pid_; }

    // Input.
    void send(const std::string& bytes);
    void type(const std::string& text) { send(text); }
    void key(Key key, int mods = 0) { send(key_bytes(key, mods)); }
    void signal(int sig);
    void resize(int rows, int cols);

    // Output. Waiting reads the program's output until the condition holds or
    // the time-out passes (real time: the program runs on its own clock).
    bool wait_until(const std::function<bool()>& done, int timeout_ms = DEFAULT_TIMEOUT_MS);
    bool wait_for_text(const std::string& text, int timeout_ms = DEFAULT_TIMEOUT_MS);
    bool wait_for_row_text(int row, const std::string& text, int timeout_ms = DEFAULT_TIMEOUT_MS);
    bool wait_for_no_text(const std::string& text, int timeout_ms = DEFAULT_TIMEOUT_MS);
    // Reads whatever arrives within `ms` (for "and nothing else happened" checks).
    void settle(int ms = 200);
    // Reads until no byte has come for `quiet_ms` (a screen update is written in
    // pieces: a text near the top can show before the rows below it).
    bool wait_quiet(int quiet_ms = 100, int timeout_ms = DEFAULT_TIMEOUT_MS);

    int rows() const { return rows_; }
    int cols() const { return cols_; }
    std::string row(int r) const;          // UTF-8, every column
    std::string screen() const;            // every row, each ended by a newline
    bool contains(const std::string& text) const;
    // Where a text first shows, in screen cells (not bytes of row()); false when nowhere.
    bool find(const std::string& text, int& row, int& col) const;
    // The text of `n` cells from (r, c), as UTF-8.
    std::string cells(int r, int c, int n) const;
    char32_t cell_char(int r, int c) const;
    Colour cell_fg(int r, int c) const;
    bool cell_bold(int r, int c) const;
    bool cell_reverse(int r, int c) const;
    void cursor(int& r, int& c) const;
    bool cursor_visible() const { return cursor_visible_; }
    bool alt_screen() const { return alt_screen_; }
    const std::string& output() const { return output_; }   // every byte the program wrote

    // The program's end.
    bool wait_exit(int timeout_ms = DEFAULT_TIMEOUT_MS);
    bool running() const { return pid_ > 0 && !exited_; }
    bool exited_normally() const { return exited_ && WIFEXITED(status_); }
    int exit_status() const { return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
    int term_signal() const { return exited_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }
    // The terminal as found: the tty modes of the start, the main screen, the cursor visible.
    bool terminal_given_back(std::string* why = nullptr) const;

private:
    bool pump(int timeout_ms);
    void reap(bool block);
    static int on_prop(int prop, void* value, void* user);

    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    int master_ = -1;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
    int rows_ = 25, cols_ = 80;
    bool cursor_visible_ = true;
    bool alt_screen_ = false;
    termios start_modes_{};
    std::string output_;
};

}  // namespace e2e
