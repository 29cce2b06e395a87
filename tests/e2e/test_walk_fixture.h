#pragma once
// The program in a real terminal on a copy of the sample drive C:, for the walks
// a user makes through it and for the host-fault cases.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/helpers.h"

namespace walk {

namespace fs = std::filesystem;

constexpr int LIGHT_RED = 9;

// The settings of a tty as stty shows them.
inline std::string stty(const std::string& path) {
    std::string out;
    FILE* p = popen(("stty -a -F '" + path + "' 2>&1").c_str(), "r");
    if (!p) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
    return out;
}

// Whether `word` stands in `text` as a word of stty's output.
inline bool has_word(const std::string& text, const std::string& word) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        bool left = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n';
        size_t end = at + word.size();
        bool right = end == text.size() || text[end] == ' ' || text[end] == '\n' || text[end] == ';';
        if (left && right) return true;
    }
    return false;
}

class Fixture : public ::testing::Test {
protected:
    void SetUp() override {
        drive = e2e::copy_of_sample_drive(dir.path());
        ASSERT_FALSE(drive.empty());
        mails = drive + "/KORVANE/Mails";   // made at start, as the program writes it
    }
    e2e::Options options() const {
        e2e::Options o;
        o.program = e2e::program_path("mailterm-com1");
        o.drive_c = drive;
        o.cwd = dir.path();
        o.unset_env = {"MAILTERM_COM1", "MAILTERM_COM2", "MAILTERM_COM3", "MAILTERM_COM4", "MAILTERM_TEST_CLOCK"};
        return o;
    }
    static void set_env(e2e::Options& o, const std::string& name, const std::string& value) {
        o.env.emplace_back(name, value);
        std::erase(o.unset_env, name);
    }
    bool start(e2e::Terminal& t, const e2e::Options& o) {
        return t.start(o) && t.wait_for_text("Email body") && t.wait_for_text("Destination") &&
               t.wait_for_text("Source") && t.wait_quiet();
    }
    // The row on which a text shows, -1 when nowhere.
    static int row_of(const e2e::Terminal& t, const std::string& text) {
        int r = -1, c = -1;
        return t.find(text, r, c) ? r : -1;
    }
    // The title that is drawn in light red, the focused window's.
    static bool focused(e2e::Terminal& t, const std::string& title) {
        return t.wait_until(
            [&] {
                int r = -1, c = -1;
                if (!t.find("═" + title + "═", r, c)) return false;
                // Light red; bold red on eight colours; bold on a terminal without colours.
                e2e::Colour colour = t.cell_fg(r, c + 1);
                bool bold = t.cell_bold(r, c + 1);
                return colour.index == LIGHT_RED || (colour.index == LIGHT_RED - 8 && bold) ||
                       (colour.is_default && bold);
            },
            5000);
    }
    // Moves the highlight of the focused list onto the row that shows `text`.
    bool highlight(e2e::Terminal& t, const std::string& text, int from_row) {
        int target = -1;
        if (!t.wait_until([&] { return (target = row_of(t, text)) >= 0; }, 5000)) return false;
        for (int r = from_row; r < target; ++r) t.key(e2e::Key::Down);
        return t.wait_quiet();
    }
    // From the Zmodem window, the first entry of the line settings menu: the
    // program serves keys again when it answers with the new rate.
    bool serves_the_menu(e2e::Terminal& t) {
        t.key(e2e::Key::F10);
        if (!t.wait_for_text("Task select")) return false;
        t.key(e2e::Key::Enter);
        if (!t.wait_for_text("Baud Rate Select")) return false;
        t.key(e2e::Key::Enter);
        return t.wait_for_text("Set baud rate to     600 returns status of: Success");
    }
    // Esc `depth` times back to the Email body, then Esc there: the program ends
    // with status 0 and the terminal as it was.
    bool quit_from(e2e::Terminal& t, int depth) {
        for (int i = 0; i < depth; ++i) {
            t.key(e2e::Key::Esc);
            t.wait_quiet();
        }
        if (!focused(t, "Email body")) return false;
        t.key(e2e::Key::Esc);
        std::string why;
        return t.wait_exit() && t.exit_status() == 0 && t.terminal_given_back(&why);
    }
    e2e::TempDir dir;
    std::string drive;
    std::string mails;
};

}  // namespace walk

namespace walk {

// The files manager's line of a host entry, as a user sees it: the name right
// aligned in 16 columns, then "<dir>" or the size and attributes, then the
// date and time of the entry's modification (DOS keeps even seconds).
inline std::string listing_line(const std::string& host_path, const std::string& name) {
    struct stat st {};
    if (stat(host_path.c_str(), &st) != 0) return "(no " + host_path + ")";
    tm local{};
    time_t t = st.st_mtime;
    localtime_r(&t, &local);
    char buffer[128];
    if (S_ISDIR(st.st_mode)) {
        std::snprintf(buffer, sizeof buffer, "%16s <dir>          %.2d-%.2d-%.2d %.2d:%.2d:%.2d", name.c_str(),
                      local.tm_mon + 1, local.tm_mday, local.tm_year, local.tm_hour, local.tm_min,
                      local.tm_sec / 2 * 2);
    } else {
        bool hidden = !name.empty() && name[0] == '.';
        bool writable = access(host_path.c_str(), W_OK) == 0;
        std::snprintf(buffer, sizeof buffer, "%16s %8ld bytes %.2d-%.2d-%.2d %.2d:%.2d:%.2d %c-%c", name.c_str(),
                      static_cast<long>(st.st_size), local.tm_mon + 1, local.tm_mday, local.tm_year, local.tm_hour,
                      local.tm_min, local.tm_sec / 2 * 2, hidden ? 'h' : '-', writable ? 'w' : 'r');
    }
    return std::string(buffer).substr(0, 63);
}

// The text of a window row between its side frames, trailing blanks dropped.
inline std::string inner(const e2e::Terminal& t, int row, int col = 1, int width = 78) {
    std::string s = t.cells(row, col, width);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace walk

namespace walk {

// The files manager's walk: F9 opens it on the working directory; these move
// through it by the names its lines show.
class FilesWalk : public Fixture {
protected:
    static constexpr int FIRST_ROW = 3;
    bool open_files(e2e::Terminal& t) {
        t.key(e2e::Key::F9);
        return t.wait_for_text("Files manager") && focused(t, "Files manager") && t.wait_quiet();
    }
    // The highlight goes back to the first line, then down to the line of `name`.
    bool go_to(e2e::Terminal& t, const std::string& name) {
        for (int i = 0; i < 21; ++i) t.key(e2e::Key::Up);
        if (!t.wait_quiet()) return false;
        return highlight(t, " " + name + " ", FIRST_ROW) || highlight(t, name, FIRST_ROW);
    }
    bool enter_on(e2e::Terminal& t, const std::string& name) {
        if (!go_to(t, name)) return false;
        t.key(e2e::Key::Enter);
        return t.wait_quiet();
    }
    bool pick(e2e::Terminal& t, const std::string& name, const std::string& full_path) {
        if (!go_to(t, name)) return false;
        t.key(e2e::Key::Ins);
        return t.wait_for_text(full_path);
    }
};

// The Zmodem window besides, and a folder `out` for the peer's side.
class ZmodemWalk : public FilesWalk {
protected:
    void SetUp() override {
        FilesWalk::SetUp();
        out = dir / "out";
        fs::create_directory(out);
    }
    bool open_zmodem(e2e::Terminal& t) {
        t.key(e2e::Key::F5);
        return focused(t, "Zmodem") && t.wait_quiet();
    }
    // The program started with `sz -b NAME` on a paced COM1, NAME holding
    // `bytes`, and its Zmodem window open.
    bool start_with_paced_sender(e2e::Terminal& t, const std::string& name, const std::string& bytes) {
        write_file(dir / name, bytes);
        e2e::Options o = options();
        set_env(o, "MAILTERM_COM1", "exec:sz -b '" + (dir / name) + "',paced");
        return start(t, o) && open_zmodem(t);
    }
    std::string out;
};

}  // namespace walk
