// The terminal: keeps what the display shows, sends it only the cells that
// changed, and picks the display the environment asks for.
#include "pc/host/terminal.h"

#include <memory>

#include "pc/hw/video.h"

// The ncursesw display (terminal_ncurses.cpp).
std::unique_ptr<Display> ncurses_display_open(std::string& error);

namespace {

// A display created here lives in owned, and recorder points into it. One installed by
// terminal_set_display from outside leaves owned empty and stays its caller's to destroy.
std::unique_ptr<Display> owned;
Display* display = nullptr;
RecordingDisplay* recorder = nullptr;
int input_fd = -1;

// What the display was last sent.
uint16_t shown[VIDEO_ROWS][VIDEO_COLS];
int shown_row = -1, shown_col = -1;
// No real terminal has -1 rows, so the first flush sees a new size and repaints.
int shown_rows = -1, shown_cols = -1;
bool repaint = true;
uint32_t shown_generation = 0;

// The shown array describes the previous display, so a new one must be sent every cell.
void install(Display* d) {
    display = d;
    repaint = true;
}

}  // namespace

// Stops the old display first, so a failed start leaves none installed. With "none", display stays
// null and terminal_flush returns at once; only the ncurses path sets input_fd.
bool terminal_start(const std::string& screen, std::string& error) {
    terminal_stop();
    if (screen == "none") return true;
    if (screen == "test") {
        auto r = std::make_unique<RecordingDisplay>();
        recorder = r.get();
        owned = std::move(r);
        install(owned.get());
        return true;
    }
    if (!screen.empty() && screen != "terminal") {
        error = "MAILTERM_SCREEN=" + screen + " is not a screen (use none, or leave it unset)";
        return false;
    }
    owned = ncurses_display_open(error);
    if (!owned) return false;
    install(owned.get());
    input_fd = 0;
    return true;
}

void terminal_stop() {
    display = nullptr;
    recorder = nullptr;
    owned.reset();  // the ncurses display gives the terminal back as it closes
    input_fd = -1;
    repaint = true;
}

// Passing the display already owned keeps it. Anything else, null included, destroys the owned
// one, and recorder is cleared with it because it pointed into that object.
void terminal_set_display(Display* d) {
    if (d == nullptr || d != owned.get()) {
        owned.reset();
        recorder = nullptr;
    }
    install(d);
}

RecordingDisplay* terminal_recorder() { return recorder; }

int terminal_input_fd() { return input_fd; }

void terminal_input_lost() { input_fd = -1; }

void terminal_flush() {
    if (!display) return;
    int rows, cols;
    display->size(rows, cols);
    // Checked before the generation test, since a resize must repaint even when the video array
    // has not changed.
    if (rows != shown_rows || cols != shown_cols) {
        shown_rows = rows;
        shown_cols = cols;
        repaint = true;
    }
    if (!repaint && video_generation() == shown_generation) return;
    bool sent = false;
    for (int r = 0; r < VIDEO_ROWS; ++r) {
        int first = 0, last = VIDEO_COLS - 1;
        // On a repaint video_row_dirty is not called, so first and last stay at the full row.
        if (!repaint && !video_row_dirty(r, first, last)) continue;
        for (int c = first; c <= last; ++c) {
            uint16_t cell = video_cell(r, c);
            // A cell can be written and end up as it was; comparing with shown keeps it from being
            // sent again. A cell of 0x1F41 goes out as character 0x41, attribute 0x1F.
            if (!repaint && shown[r][c] == cell) continue;
            shown[r][c] = cell;
            display->put(r, c, static_cast<uint8_t>(cell), static_cast<uint8_t>(cell >> 8));
            sent = true;
        }
    }
    video_clean();
    int cr, cc;
    video_cursor(cr, cc);
    if (repaint || cr != shown_row || cc != shown_col) {
        shown_row = cr;
        shown_col = cc;
        display->cursor(cr, cc);
        sent = true;
    }
    repaint = false;
    shown_generation = video_generation();
    if (sent) display->flush();
}

// --- The recorder. ---

void RecordingDisplay::put(int row, int col, uint8_t ch, uint8_t attr) {
    // Every call is recorded, even one outside 25 x 80, which cells_ leaves out.
    puts.push_back(Put{row, col, ch, attr});
    if (row >= 0 && row < 25 && col >= 0 && col < 80) cells_[row][col] = static_cast<uint16_t>(ch | attr << 8);
}

void RecordingDisplay::cursor(int row, int col) {
    cursor_row = row;
    cursor_col = col;
}

void RecordingDisplay::size(int& rows, int& cols) {
    rows = rows_;
    cols = cols_;
}

uint16_t RecordingDisplay::cell(int row, int col) const {
    if (row < 0 || row >= 25 || col < 0 || col >= 80) return 0;
    return cells_[row][col];
}

// The result can be longer than 80 bytes, as a character may take several in UTF-8. A row out of
// range reads as 80 cells of 0.
std::string RecordingDisplay::row_text(int row) const {
    std::string s;
    for (int c = 0; c < 80; ++c) s += utf8_encode(cp437_to_unicode(static_cast<uint8_t>(cell(row, c))));
    return s;
}
