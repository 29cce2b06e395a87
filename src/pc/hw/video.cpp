// The BIOS video services on display page 0: the cell array, the cursor and
// the per-row damage the terminal uses to send only what changed.
#include "pc/hw/video.h"

#include "pc/hw/cpu.h"

namespace {

constexpr uint16_t BLANK = 0x0720;

uint16_t cells[VIDEO_ROWS][VIDEO_COLS];
int cursor_row = 0;
int cursor_col = 0;
uint32_t generation = 0;

// Damage span of each row since the last video_clean(); first > last = clean.
int dirty_first[VIDEO_ROWS];
int dirty_last[VIDEO_ROWS];

bool initialised = false;

void mark(int row, int first, int last) {
    if (first < dirty_first[row]) dirty_first[row] = first;
    if (last > dirty_last[row]) dirty_last[row] = last;
}

void mark_all() {
    for (int r = 0; r < VIDEO_ROWS; ++r) {
        dirty_first[r] = 0;
        dirty_last[r] = VIDEO_COLS - 1;
    }
}

void ensure() {
    if (!initialised) video_clear();
}

void put(int row, int col, uint16_t value) {
    if (cells[row][col] == value) return;
    cells[row][col] = value;
    mark(row, col, col);
    ++generation;
}

void scroll_up() {
    for (int r = 1; r < VIDEO_ROWS; ++r)
        for (int c = 0; c < VIDEO_COLS; ++c) cells[r - 1][c] = cells[r][c];
    for (int c = 0; c < VIDEO_COLS; ++c) cells[VIDEO_ROWS - 1][c] = BLANK;
    mark_all();
    ++generation;
}

void move_cursor(int row, int col) {
    if (row == cursor_row && col == cursor_col) return;
    cursor_row = row;
    cursor_col = col;
    ++generation;
}

}  // namespace

void video_clear() {
    for (auto& row : cells)
        for (auto& cell : row) cell = BLANK;
    cursor_row = 0;
    cursor_col = 0;
    mark_all();
    ++generation;
    initialised = true;
}

void bios_set_cursor(int row, int col) {
    cpu_service();
    ensure();
    // A position off the page leaves the cursor where it is, so no later
    // write can land outside the array.
    if (row < 0 || row >= VIDEO_ROWS || col < 0 || col >= VIDEO_COLS) return;
    move_cursor(row, col);
}

void bios_get_cursor(int& row, int& col) {
    cpu_service();
    ensure();
    row = cursor_row;
    col = cursor_col;
}

uint16_t bios_read_cell() {
    cpu_service();
    ensure();
    return cells[cursor_row][cursor_col];
}

void bios_write_cells(uint8_t ch, uint8_t attr, uint16_t count) {
    cpu_service();
    ensure();
    // The count runs on along the page, as in the BIOS's text buffer, and
    // stops at the page's end.
    uint16_t value = static_cast<uint16_t>(ch | attr << 8);
    int pos = cursor_row * VIDEO_COLS + cursor_col;
    int end = pos + count;
    if (end > VIDEO_ROWS * VIDEO_COLS) end = VIDEO_ROWS * VIDEO_COLS;
    for (; pos < end; ++pos) put(pos / VIDEO_COLS, pos % VIDEO_COLS, value);
}

namespace {

void teletype(uint8_t ch) {
    int row = cursor_row;
    int col = cursor_col;
    switch (ch) {
    case '\r':
        col = 0;
        break;
    case '\n':
        ++row;
        break;
    case '\b':
        if (col > 0) --col;
        break;
    case 0x07:  // BEL: the PC beeps and the screen stays
        return;
    default:
        // The teletype keeps the attribute already in the cell.
        put(row, col, static_cast<uint16_t>((cells[row][col] & 0xFF00) | ch));
        if (++col == VIDEO_COLS) {
            col = 0;
            ++row;
        }
        break;
    }
    if (row == VIDEO_ROWS) {
        scroll_up();
        row = VIDEO_ROWS - 1;
    }
    move_cursor(row, col);
}

}  // namespace

void bios_teletype(uint8_t ch) {
    cpu_service();
    ensure();
    teletype(ch);
}

void dos_stdout_write(const char* text, unsigned length) {
    cpu_service();
    ensure();
    for (unsigned i = 0; i < length; ++i) teletype(static_cast<uint8_t>(text[i]));
}

uint16_t video_cell(int row, int col) {
    ensure();
    if (row < 0 || row >= VIDEO_ROWS || col < 0 || col >= VIDEO_COLS) return 0;
    return cells[row][col];
}

uint32_t video_generation() { return generation; }

bool video_row_dirty(int row, int& first_col, int& last_col) {
    ensure();
    if (row < 0 || row >= VIDEO_ROWS || dirty_first[row] > dirty_last[row]) return false;
    first_col = dirty_first[row];
    last_col = dirty_last[row];
    return true;
}

void video_clean() {
    for (int r = 0; r < VIDEO_ROWS; ++r) {
        dirty_first[r] = VIDEO_COLS;
        dirty_last[r] = -1;
    }
}

void video_cursor(int& row, int& col) {
    ensure();
    row = cursor_row;
    col = cursor_col;
}
