// The terminal's flush: keeps what the display was last sent and sends it
// only the cells and the cursor that changed since, all of them after a
// new display or a change of its size.
#include "pc/host/display_diff.h"

#include <cstdint>

#include "pc/host/display.h"
#include "pc/host/terminal.h"
#include "pc/backend/screen.h"

namespace {

Display* display = nullptr;

// What the display was last sent.
uint16_t shown[VIDEO_ROWS][VIDEO_COLS];
int shown_row = -1, shown_col = -1;
int shown_rows = -1, shown_cols = -1;
bool repaint = true;
uint32_t shown_generation = 0;

}  // namespace

void display_diff_show_on(Display* d) {
    display = d;
    repaint = true;
}

void terminal_flush() {
    if (!display) return;
    int rows, cols;
    display->size(rows, cols);
    if (rows != shown_rows || cols != shown_cols) {
        shown_rows = rows;
        shown_cols = cols;
        repaint = true;
    }
    if (!repaint && video_generation() == shown_generation) return;
    bool sent = false;
    for (int r = 0; r < VIDEO_ROWS; ++r) {
        int first = 0, last = VIDEO_COLS - 1;
        if (!repaint && !video_row_dirty(r, first, last)) continue;
        for (int c = first; c <= last; ++c) {
            uint16_t cell = video_cell(r, c);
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
