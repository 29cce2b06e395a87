// The terminal's display, as the environment asks for it: the real terminal
// through ncursesw, the recorder ("test"), or none; a test may install its own.
#include <memory>

#include "pc/host/display.h"
#include "pc/host/display_diff.h"
#include "pc/host/recording_display.h"
#include "pc/host/terminal.h"

// The ncursesw display (terminal_ncurses.cpp, the library mt_pc_screen). Only
// the programs that draw on a terminal link it, so that a program without a
// screen carries neither it nor ncurses; there the references are null.
[[gnu::weak]] std::unique_ptr<Display> ncurses_display_open(std::string& error);
[[gnu::weak]] void ncurses_emergency_restore();
[[gnu::weak]] void ncurses_set_wakeup(void (*wake)());

namespace {

std::unique_ptr<Display> owned;
RecordingDisplay* recorder = nullptr;
int input_fd = -1;

}  // namespace

bool terminal_start(const std::string& screen, std::string& error) {
    terminal_stop();
    if (screen == "none") return true;
    if (screen == "test") {
        auto r = std::make_unique<RecordingDisplay>();
        recorder = r.get();
        owned = std::move(r);
        display_diff_show_on(owned.get());
        return true;
    }
    if (!screen.empty() && screen != "terminal") {
        error = "MAILTERM_SCREEN=" + screen + " is not a screen (use none, or leave it unset)";
        return false;
    }
    if (!ncurses_display_open) {
        error = "this program has no terminal screen (use MAILTERM_SCREEN=none)";
        return false;
    }
    owned = ncurses_display_open(error);
    if (!owned) return false;
    display_diff_show_on(owned.get());
    input_fd = 0;
    return true;
}

void terminal_stop() {
    display_diff_show_on(nullptr);
    recorder = nullptr;
    owned.reset();  // the ncurses display gives the terminal back as it closes
    input_fd = -1;
}

void terminal_set_display(Display* d) {
    if (d == nullptr || d != owned.get()) {
        owned.reset();
        recorder = nullptr;
    }
    display_diff_show_on(d);
}

RecordingDisplay* terminal_recorder() { return recorder; }

void terminal_set_wakeup(void (*wake)()) {
    if (ncurses_set_wakeup) ncurses_set_wakeup(wake);
}

void terminal_emergency_restore() {
    if (ncurses_emergency_restore) ncurses_emergency_restore();
}

int terminal_input_fd() { return input_fd; }

void terminal_input_lost() { input_fd = -1; }
