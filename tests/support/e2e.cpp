// The real-terminal harness: a pty, libvterm, and the keys of an xterm.
#include "e2e.h"

#include "pc/host/cp437.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace e2e {

namespace {

// Runs a program in a pseudo-terminal, feeds what it writes to a libvterm screen, and lets a test
// send keys and read cells back. start() must come first, as it makes the emulator and forks the
// program. From then on pump() is the one place that reads output, updates the screen and notices
// the exit, and the waiting methods are loops around it. The cell and text queries read nothing
// new, so they show the screen as the last wait left it. Time-outs use the monotonic clock, so
// setting the system time does not disturb them.
int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The master is non-blocking, so a full pty gives EAGAIN; the loop then waits up to 100 ms for
// room and tries again. A short write moves p on by what was taken. After any other error the rest
// is dropped without a report.
void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                pollfd pf{fd, POLLOUT, 0};
                poll(&pf, 1, 100);
                continue;
            }
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void on_output(const char* s, size_t len, void* user) {
    // What the emulated terminal answers (device reports) goes back to the program.
    int fd = *static_cast<int*>(user);
    if (fd >= 0) write_all(fd, s, len);
}

}  // namespace

std::string program_path(const std::string& name) { return std::string(MAILTERM_BIN_DIR) + "/" + name; }

std::string source_path(const std::string& relative) { return std::string(MAILTERM_SOURCE_DIR) + "/" + relative; }

bool copy_tree(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    return !ec;
}

std::string copy_of_sample_drive(const std::string& folder) {
    std::string to = folder + "/drive-c";
    if (!copy_tree(source_path("share/drive-c"), to)) return std::string();
    return to;
}

// The names must stay in the order of the Key enum, since the key's value is the index. A value
// past the table gives "key".
const char* key_name(Key key) {
    static const char* const names[] = {"F1",  "F2",   "F3",    "F4",  "F5",   "F6",   "F7",    "F8",
                                        "F9",  "F10",  "F11",   "F12", "Up",   "Down", "Left",  "Right",
                                        "Home", "End", "PgUp",  "PgDn", "Ins", "Del",  "Esc",   "Enter",
                                        "Tab", "ShiftTab", "Backspace"};
    size_t i = static_cast<size_t>(key);
    return i < std::size(names) ? names[i] : "key";
}

// Relies on F1 to F12 being consecutive in the enum: f_key(5) is F1 + 4, F5. The number is not
// checked.
Key f_key(int n) { return static_cast<Key>(static_cast<int>(Key::F1) + (n - 1)); }

std::string key_bytes(Key key, int mods) {
    // xterm sends the modifier mask plus one: CTRL (4) becomes ";5", SHIFT | ALT (3) becomes ";4".
    const std::string m = mods ? ";" + std::to_string(mods + 1) : std::string();
    // Up is ESC [ A, and with CTRL it is ESC [ 1 ; 5 A: the 1 is there only to give the modifier a
    // second place.
    auto csi_letter = [&](char final) {
        return mods ? "\x1b[1" + m + final : std::string("\x1b[") + final;
    };
    // F1 to F4 change their introducer: plain F1 is ESC O P, but with SHIFT it is ESC [ 1 ; 2 P.
    auto ss3_letter = [&](char final) {
        return mods ? "\x1b[1" + m + final : std::string("\x1bO") + final;
    };
    // F5 is ESC [ 15 ~, and with CTRL ESC [ 15 ; 5 ~.
    auto tilde = [&](int n) { return "\x1b[" + std::to_string(n) + m + "~"; };
    switch (key) {
    case Key::F1: return ss3_letter('P');
    case Key::F2: return ss3_letter('Q');
    case Key::F3: return ss3_letter('R');
    case Key::F4: return ss3_letter('S');
    case Key::F5: return tilde(15);
    // The numbers are not consecutive: 16 and 22 are skipped, so they cannot be computed from the
    // key.
    case Key::F6: return tilde(17);
    case Key::F7: return tilde(18);
    case Key::F8: return tilde(19);
    case Key::F9: return tilde(20);
    case Key::F10: return tilde(21);
    case Key::F11: return tilde(23);
    case Key::F12: return tilde(24);
    case Key::Up: return csi_letter('A');
    case Key::Down: return csi_letter('B');
    case Key::Right: return csi_letter('C');
    case Key::Left: return csi_letter('D');
    case Key::Home: return csi_letter('H');
    case Key::End: return csi_letter('F');
    case Key::PgUp: return tilde(5);
    case Key::PgDn: return tilde(6);
    case Key::Ins: return tilde(2);
    case Key::Del: return tilde(3);
    // From here on there is no modifier parameter. ALT puts an ESC in front of Esc, Enter and
    // Backspace, SHIFT changes Tab, and other modifiers are ignored.
    case Key::Esc: return (mods & ALT) ? "\x1b\x1b" : "\x1b";
    case Key::Enter: return (mods & ALT) ? "\x1b\r" : "\r";
    case Key::Tab: return (mods & SHIFT) ? "\x1b[Z" : "\t";
    case Key::ShiftTab: return "\x1b[Z";
    case Key::Backspace: return (mods & ALT) ? "\x1b\x7f" : "\x7f";
    }
    return std::string();
}

Terminal::Terminal() = default;

Terminal::~Terminal() {
    if (running()) {
        // SIGTERM first: the program then ends its serial lines, and with them
        // the commands an exec: line started (in a process group of their
        // own), which would go on writing into the test's folder after SIGKILL.
        kill(pid_, SIGTERM);
        // wait_exit() keeps reading the pty, so a program blocked on its last output can still
        // finish. That is why the master is closed only afterwards.
        if (!wait_exit(10000)) {
            kill(pid_, SIGKILL);
            // SIGKILL cannot be caught, so a blocking wait is fine here, and it leaves no zombie
            // behind.
            reap(true);
        }
    }
    if (master_ >= 0) close(master_);
    // This frees the screen too; screen_ belongs to vt_.
    if (vt_) vterm_free(vt_);
}

// Keeps the two flags that terminal_given_back() checks. The parameters are plain int and void*
// because the header only forward-declares the libvterm types. Returning 1 tells libvterm the
// property was handled.
int Terminal::on_prop(int prop, void* value, void* user) {
    auto* t = static_cast<Terminal*>(user);
    auto* v = static_cast<VTermValue*>(value);
    if (prop == VTERM_PROP_CURSORVISIBLE) t->cursor_visible_ = v->boolean;
    if (prop == VTERM_PROP_ALTSCREEN) t->alt_screen_ = v->boolean;
    return 1;
}

bool Terminal::start(const Options& o) {
    // pid_ keeps its value after the program ends, so a Terminal runs one program and a second
    // start() is refused.
    if (pid_ > 0) return false;
    rows_ = o.rows;
    cols_ = o.cols;
    vt_ = vterm_new(rows_, cols_);
    vterm_set_utf8(vt_, 1);
    // The address of master_ is passed, not its value: the descriptor is still -1 here and is set
    // by forkpty() below.
    vterm_output_set_callback(vt_, on_output, &master_);
    screen_ = vterm_obtain_screen(vt_);
    // libvterm keeps the pointer, so the table must outlive this call. All terminals share it; the
    // user pointer tells them apart.
    static VTermScreenCallbacks callbacks{};
    callbacks.settermprop = [](VTermProp prop, VTermValue* val, void* user) {
        return on_prop(static_cast<int>(prop), val, user);
    };
    vterm_screen_set_callbacks(screen_, &callbacks, this);
    // Without this libvterm keeps no alternate buffer, and a full-screen program would draw over
    // the main one.
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);

    // The modes a fresh pty starts with are those a shell would leave.
    int m, s;
    if (openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return false;
    tcgetattr(s, &start_modes_);
    // Only the modes were wanted from this pair. They are given to the real pty below and compared
    // again in terminal_given_back().
    close(m);
    close(s);

    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows_);
    ws.ws_col = static_cast<unsigned short>(cols_);
    std::vector<std::string> argv_text;
    argv_text.push_back(o.program);
    for (const auto& a : o.args) argv_text.push_back(a);
    pid_ = forkpty(&master_, nullptr, &start_modes_, &ws);
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        // Failures in the child show up as exit statuses, 126 for the folder and 127 for the exec.
        // _exit() is used so that the test process's exit handlers and buffered output do not run
        // a second time in the child.
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
        // The order decides who wins: removals come first and o.env last, so a test can set a
        // removed name again or override TERM and MAILTERM_DRIVE_C.
        for (const auto& name : o.unset_env) unsetenv(name.c_str());
        setenv("TERM", o.term.c_str(), 1);
        unsetenv("MAILTERM_SCREEN");
        if (!o.drive_c.empty()) setenv("MAILTERM_DRIVE_C", o.drive_c.c_str(), 1);
        for (const auto& e : o.env) setenv(e.first.c_str(), e.second.c_str(), 1);
        std::vector<char*> argv;
        // The pointers lead into argv_text, which must not change before execv().
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Signals the test process ignores or blocks are the program's defaults again.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals and the blocked mask both survive an exec, so each needs its own reset.
        // The :: is needed because Terminal::signal hides the C function.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_DFL);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // pump() reads until nothing is left; on a blocking descriptor its last read would hang.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    return true;
}

void Terminal::send(const std::string& bytes) {
    if (master_ >= 0) write_all(master_, bytes.data(), bytes.size());
}

void Terminal::signal(int sig) {
    // Once the program is reaped its pid may belong to another process, so nothing is sent then.
    if (running()) kill(pid_, sig);
}

void Terminal::resize(int rows, int cols) {
    rows_ = rows;
    cols_ = cols;
    // The emulator changes size before the program hears of it, so the redraw that answers
    // SIGWINCH meets a screen of the new size.
    vterm_set_size(vt_, rows, cols);
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    ioctl(master_, TIOCSWINSZ, &ws);   // the kernel sends SIGWINCH to the program
}

void Terminal::reap(bool block) {
    // A pid of -1 would make waitpid() wait for any child of the test process, and a child can be
    // reaped only once.
    if (pid_ <= 0 || exited_) return;
    int st;
    pid_t r = waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r == pid_) {
        exited_ = true;
        status_ = st;
    }
}

// True only when bytes came in. The time-out covers the wait for the first byte; after that it
// reads until the pty is empty.
bool Terminal::pump(int timeout_ms) {
    // Reads what is there, waiting at most `timeout_ms` for the first byte.
    if (master_ < 0) return false;
    pollfd p{master_, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    bool got = false;
    if (r > 0) {
        char buffer[8192];
        for (;;) {
            ssize_t n = read(master_, buffer, sizeof buffer);
            // Ends on EAGAIN when the pty is drained, and also on end of file or the EIO Linux
            // gives once the program's side is closed.
            if (n <= 0) break;
            output_.append(buffer, static_cast<size_t>(n));
            // A read may end inside an escape sequence or a UTF-8 character; libvterm keeps its
            // parser state until the next piece arrives.
            vterm_input_write(vt_, buffer, static_cast<size_t>(n));
            got = true;
        }
        if (!got && (p.revents & (POLLHUP | POLLERR))) {
            // Every writer is gone; nothing more will come.
            reap(false);
            // After a hang-up poll() returns at once, so without this pause the waiting loops
            // would spin until the program can be reaped.
            if (!exited_) usleep(1000);
        }
    }
    vterm_screen_flush_damage(screen_);
    // The loops below learn of the exit from this call, even when the program wrote nothing.
    reap(false);
    return got;
}

// The condition is tested before anything is read, so one that already holds returns at once, even
// with a time-out of 0.
bool Terminal::wait_until(const std::function<bool()>& done, int timeout_ms) {
    int64_t end = now_ms() + timeout_ms;
    for (;;) {
        if (done()) return true;
        int64_t left = end - now_ms();
        if (left <= 0) return false;
        // Waits in slices of at most 50 ms, so that an exit without output is noticed soon: with
        // 120 ms left and a silent program, 50, 50 and 20.
        bool got = pump(static_cast<int>(left < 50 ? left : 50));
        if (!got && exited_) {
            // The program is gone: what it left is all there is.
            pump(0);
            return done();
        }
    }
}

// A redraw reaches the terminal in pieces: once the text shows, the rest of
// the same burst is taken in too, so that what a test reads next is the
// whole screen the program drew, not half of it.
bool Terminal::wait_for_text(const std::string& text, int timeout_ms) {
    if (!wait_until([&] { return contains(text); }, timeout_ms)) return false;
    // The result is ignored on purpose: the text was found, and a program that keeps drawing costs
    // about 200 ms here, not a failure.
    wait_quiet(20, 200);
    return true;
}

bool Terminal::wait_for_row_text(int r, const std::string& text, int timeout_ms) {
    if (!wait_until([&] { return row(r).find(text) != std::string::npos; }, timeout_ms)) return false;
    wait_quiet(20, 200);
    return true;
}

bool Terminal::wait_for_no_text(const std::string& text, int timeout_ms) {
    // Also true when the text has not appeared yet, so a test that expects it to vanish must first
    // wait for it to show.
    return wait_until([&] { return !contains(text); }, timeout_ms);
}

void Terminal::settle(int ms) {
    // pump() comes back after each burst, so it is called again with the time that remains.
    int64_t end = now_ms() + ms;
    for (int64_t left; (left = end - now_ms()) > 0;) pump(static_cast<int>(left));
}

// Silence is counted from the call, then from each later burst: with quiet_ms 100 and a last byte
// after 30 ms it returns true at about 130 ms. It is also true once the program has exited, and
// false when the time-out comes first.
bool Terminal::wait_quiet(int quiet_ms, int timeout_ms) {
    int64_t end = now_ms() + timeout_ms;
    int64_t last = now_ms();
    for (;;) {
        int64_t now = now_ms();
        if (now - last >= quiet_ms) return true;
        if (now >= end) return false;
        if (pump(static_cast<int>(quiet_ms - (now - last)))) last = now_ms();
        if (exited_) return true;
    }
}

char32_t Terminal::cell_char(int r, int c) const {
    VTermScreenCell cell{};
    // Outside the screen the answer is 0, which sets it apart from an empty cell, given as a
    // space.
    if (!vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell)) return 0;
    return cell.chars[0] ? cell.chars[0] : U' ';
}

std::string Terminal::row(int r) const {
    std::string s;
    for (int c = 0; c < cols_; ++c) {
        VTermScreenCell cell{};
        if (!vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell)) break;
        if (cell.chars[0] == static_cast<uint32_t>(-1)) continue;   // right half of a wide character
        if (cell.chars[0] == 0) {
            s += ' ';
            continue;
        }
        // A cell can hold a base character followed by combining ones; all of them go into the
        // text.
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) s += utf8_encode(cell.chars[i]);
        // Steps over the right half, so after a wide character the row has fewer characters than
        // columns.
        if (cell.width > 1) c += cell.width - 1;
    }
    return s;
}

std::string Terminal::screen() const {
    std::string s;
    for (int r = 0; r < rows_; ++r) s += row(r) + "\n";
    return s;
}

bool Terminal::contains(const std::string& text) const {
    // Each row is searched alone, so a text that wraps onto the next row is not found.
    for (int r = 0; r < rows_; ++r)
        if (row(r).find(text) != std::string::npos) return true;
    return false;
}

std::string Terminal::cells(int r, int c, int n) const {
    std::string s;
    // n counts cells, not characters: three cells over a wide character and an 'a' give two
    // characters. Cells past the right edge are left out.
    for (int i = c; i < c + n && i < cols_; ++i) {
        VTermScreenCell cell{};
        if (!vterm_screen_get_cell(screen_, VTermPos{r, i}, &cell)) break;
        if (cell.chars[0] == static_cast<uint32_t>(-1)) continue;
        s += cell.chars[0] ? utf8_encode(cell.chars[0]) : std::string(" ");
    }
    return s;
}

bool Terminal::find(const std::string& text, int& row_out, int& col_out) const {
    for (int r = 0; r < rows_; ++r) {
        std::string line = row(r);
        size_t at = line.find(text);
        if (at == std::string::npos) continue;
        // Count the characters before the byte offset: continuation bytes are no cell.
        int col = 0;
        // For the row "│ab" and the text "ab", at is 3; of the bytes E2 94 82 only E2 is counted,
        // so the column is 1.
        for (size_t i = 0; i < at; ++i)
            if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++col;
        row_out = r;
        col_out = col;
        return true;
    }
    return false;
}

Colour Terminal::cell_fg(int r, int c) const {
    Colour colour;
    VTermScreenCell cell{};
    if (!vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell)) return colour;
    colour.is_default = VTERM_COLOR_IS_DEFAULT_FG(&cell.fg);
    if (VTERM_COLOR_IS_INDEXED(&cell.fg)) colour.index = cell.fg.indexed.idx;
    // The conversion overwrites the colour with its RGB form, so it works on a copy, after the
    // index has been taken.
    VTermColor rgb = cell.fg;
    vterm_screen_convert_color_to_rgb(screen_, &rgb);
    colour.r = rgb.rgb.red;
    colour.g = rgb.rgb.green;
    colour.b = rgb.rgb.blue;
    return colour;
}

bool Terminal::cell_bold(int r, int c) const {
    VTermScreenCell cell{};
    return vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell) && cell.attrs.bold;
}

bool Terminal::cell_reverse(int r, int c) const {
    VTermScreenCell cell{};
    return vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell) && cell.attrs.reverse;
}

void Terminal::cursor(int& r, int& c) const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    r = pos.row;
    c = pos.col;
}

bool Terminal::wait_exit(int timeout_ms) {
    int64_t end = now_ms() + timeout_ms;
    while (!exited_) {
        int64_t left = end - now_ms();
        if (left <= 0) return false;
        // Reading while waiting matters: a program blocked on a full pty would never get to its
        // exit. The 20 ms slices notice an exit that brings no output.
        pump(static_cast<int>(left < 20 ? left : 20));
    }
    // Whatever the program wrote last is still in the pty.
    while (pump(0)) {
    }
    return true;
}

// Call it after wait_exit(): the first two checks rest on output already read, and the program may
// restore the modes only at its end. The first difference found is the one reported.
bool Terminal::terminal_given_back(std::string* why) const {
    auto fail = [&](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    if (alt_screen_) return fail("the alternate screen is still on");
    if (!cursor_visible_) return fail("the cursor is still hidden");
    termios now{};
    // On Linux the master reports the modes of the program's side, and they can still be read
    // after the program has gone.
    if (master_ < 0 || tcgetattr(master_, &now) != 0) return fail("the tty modes cannot be read");
    if (now.c_lflag != start_modes_.c_lflag) return fail("the local modes (echo, canonical, signals) differ");
    if (now.c_iflag != start_modes_.c_iflag) return fail("the input modes differ");
    if (now.c_oflag != start_modes_.c_oflag) return fail("the output modes differ");
    return true;
}

}  // namespace e2e
