// The window table, focus and focus stack, the open list, the BIOS drawing
// layer, frames with titles, cursor placement, and saving the screen under
// pop-up windows.
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "pc/hw/video.h"
#include "ui/heap.h"
#include "ui/internal.h"

// Keeps 32 window records and draws their frames cell by cell through the BIOS calls. Callers name
// a window by number, rec() finds its record, and the drawing and cursor code turns the record's
// content rectangle into screen positions, with the frame one cell outside it. ui_init() must fill
// the table before other calls use it. The attribute for edges passes between steps in the shared
// attr_current. The focus flag, the focus stack and the open list are kept apart: changing one
// does not update the others.
Window win_table[32];
int16_t focus_stack[16];
Window* open_list = nullptr;
uint8_t attr_current = ATTR_NORMAL;

namespace {

constexpr uint8_t FRAME_DOUBLE[8] = {0xCD, 0xBC, 0xBA, 0xBB, 0xCD, 0xC9, 0xBA, 0xC8};
constexpr uint8_t FRAME_BLOCK[8] = {0xDF, 0x00, 0xDB, 0x00, 0xDC, 0x00, 0xDB, 0x00};

// The frame slots, in the order the record keeps them.
enum FrameSlot { F_BOTTOM, F_BOTTOM_RIGHT, F_RIGHT, F_TOP_RIGHT, F_TOP, F_TOP_LEFT, F_LEFT, F_BOTTOM_LEFT };

struct Layout {
    int number;
    int16_t row, col;
    uint16_t height, width;
    uint8_t edges;
    const uint8_t* frame;
};

// Row and column name the first content cell. WIN_BODY at 3, 1 with 21 by 78 fills rows 3 to 23
// and columns 1 to 78, so its frame lies on rows 2 and 24 and columns 0 and 79. WIN_SOURCE ends at
// column 38 without a right edge, because the left edge of WIN_DEST stands at 40 - 1 = 39.
constexpr Layout LAYOUTS[] = {
    {WIN_BODY, 3, 1, 21, 78, WF_ALL, FRAME_DOUBLE},
    {WIN_SOURCE, 1, 1, 1, 38, WF_LEFT | WF_TOP, FRAME_DOUBLE},
    {WIN_DEST, 1, 40, 1, 39, WF_LEFT | WF_TOP | WF_RIGHT, FRAME_DOUBLE},
    {WIN_FILES, 3, 1, 21, 78, WF_ALL, FRAME_DOUBLE},
    {WIN_SENDLIST, 3, 43, 21, 36, WF_ALL, FRAME_DOUBLE},
    {WIN_HEADER, 3, 1, 21, 78, WF_ALL, FRAME_DOUBLE},
    {WIN_EDITHDR, 3, 1, 21, 78, WF_ALL, FRAME_DOUBLE},
    {WIN_HELP, 19, 1, 5, 78, WF_TOP, FRAME_DOUBLE},
    {WIN_POPUP, 10, 25, 5, 30, WF_ALL, FRAME_BLOCK},
    {WIN_FIELD, 3, 1, 1, 78, 0, FRAME_DOUBLE},
    {WIN_MODEM, 3, 1, 21, 78, WF_ALL, FRAME_DOUBLE},
    {WIN_ZMODEM, 3, 1, 21, 78, WF_ALL, FRAME_DOUBLE},
    {WIN_MENU, 7, 25, 10, 20, WF_ALL, FRAME_BLOCK},
    {WIN_STATUS, 23, 1, 1, 78, WF_ALL, FRAME_DOUBLE},
};

void (*installer)() = nullptr;
bool table_ready = false;   // zero before any dynamic initialiser runs

// The mask keeps every index inside the table: 33 gives 1. It also turns -1 into 31, so test the
// result of win_focused() before passing it on.
Window& rec(int w) { return win_table[w & 31]; }

}  // namespace

// ---- BIOS drawing layer ----

void video_set_cursor(int row, int col) { bios_set_cursor(row, col); }

// The BIOS call takes the attribute before the count, the other way round from here. Both are
// integers, so a mix-up would still compile.
void video_write_cells(uint8_t ch, uint16_t count, uint8_t attr) { bios_write_cells(ch, attr, count); }

void video_write_cell(uint8_t ch, uint8_t attr) { bios_write_cells(ch, attr, 1); }

// Reading moves the cursor to the cell and leaves it there.
uint16_t video_read_cell(int row, int col) {
    bios_set_cursor(row, col);
    return bios_read_cell();
}

void video_put(int row, int col, uint8_t ch, uint8_t attr) {
    if (row < 0 || row >= VIDEO_ROWS || col < 0 || col >= VIDEO_COLS) return;
    video_set_cursor(row, col);
    video_write_cell(ch, attr);
}

void video_put_run(int row, int col, uint8_t ch, int count, uint8_t attr) {
    if (row < 0 || row >= VIDEO_ROWS) return;
    // A run that starts left of the screen loses its hidden part: column -2 with count 5 becomes
    // column 0 with count 3.
    if (col < 0) {
        count += col;
        col = 0;
    }
    if (col + count > VIDEO_COLS) count = VIDEO_COLS - col;
    // A run wholly off the screen ends up here with a count of zero or less, which the cast below
    // would turn into a huge one.
    if (count <= 0) return;
    video_set_cursor(row, col);
    video_write_cells(ch, static_cast<uint16_t>(count), attr);
}

// ---- attributes ----

void attr_set_normal() { attr_current = ATTR_NORMAL; }
void attr_set_highlight() { attr_current = ATTR_HIGHLIGHT; }

// ---- the default procedures ----

int16_t wnoop_proc(int, uint16_t, uint16_t, MsgParam) {
    static const char text[] = "Message Wnoop\r\n";
    dos_stdout_write(text, sizeof text - 1);
    return 0;
}

int16_t default_proc(int, uint16_t, uint16_t, MsgParam) { return 1; }

// ---- the table ----

void ui_set_installer(void (*install)()) { installer = install; }

void ui_init() {
    ui_heap_release_all();
    for (int i = 0; i < 32; ++i) {
        Window& win = win_table[i];
        // Drops the saved-screen pointer without freeing it, which is why the heap is released
        // before this loop. Windows that LAYOUTS does not name keep the values set here: 20 by 80
        // at 0, 0 with no edges.
        win = Window{};
        win.kind = 1;
        win.height = 20;
        win.width = 80;
        win.title = "";
        win.default_proc = default_proc;
        win.proc = wnoop_proc;
        win.attributes[0] = 0x07;
        win.attributes[1] = 0x70;
        std::memcpy(win.frame, FRAME_DOUBLE, 8);
    }
    for (const Layout& l : LAYOUTS) {
        Window& win = win_table[l.number];
        win.row = l.row;
        win.col = l.col;
        win.height = l.height;
        win.width = l.width;
        win.flags = l.edges;
        std::memcpy(win.frame, l.frame, 8);
    }
    win_table[0].kind = 0x8000;
    win_table[WIN_FIELD].kind = 259;
    for (int w : {WIN_SENDLIST, 21}) {
        win_table[w].attributes[0] = 0x70;
        win_table[w].attributes[1] = 0x07;
    }
    for (int w : {WIN_POPUP, WIN_MENU}) {
        win_table[w].attributes[0] = 0x0F;
        win_table[w].attributes[1] = 0xF0;
    }
    // No window has the focus flag yet, but a pop without a push already yields WIN_BODY.
    for (int16_t& entry : focus_stack) entry = WIN_BODY;
    open_list = nullptr;
    attr_current = ATTR_NORMAL;
    std::memset(edit_buffer, 0, sizeof edit_buffer);
    list_init();
    win_table[WIN_FIELD].first_visible = &field_item;
    msg_init();
    table_ready = true;
    // Runs last, so that the titles and procedures it sets replace the defaults above.
    if (installer) installer();
}

// ---- focus ----

int win_focused() {
    for (int i = 0; i < 32; ++i)
        if (win_table[i].flags & WF_FOCUS) return i;
    return -1;
}

// Clearing all the flags first keeps at most one window focused. Nothing is redrawn here.
void win_focus(int w) {
    for (Window& win : win_table) win.flags &= static_cast<uint8_t>(~WF_FOCUS);
    rec(w).flags |= WF_FOCUS;
}

// Shifts from the far end so that no entry is overwritten before it is copied. The sixteenth entry
// is lost, and the former top is returned.
int win_push_focus(int w) {
    for (int i = 15; i > 0; --i) focus_stack[i] = focus_stack[i - 1];
    focus_stack[0] = static_cast<int16_t>(w);
    return focus_stack[1];
}

int win_pop_focus() {
    int top = focus_stack[0];
    for (int i = 0; i < 15; ++i) focus_stack[i] = focus_stack[i + 1];
    // Zeros move in from the bottom, so after sixteen pops without a push the result is window 0.
    focus_stack[15] = 0;
    return top;
}

// ---- the open list ----

bool win_is_open(int w) {
    for (Window* p = open_list; p; p = p->next_open)
        if (p == &rec(w)) return true;
    return false;
}

void win_open(int w) {
    Window* win = &rec(w);
    if (open_list == win) return;
    // The window must be unlinked before it goes to the front, or the list would loop. Walking the
    // links rather than the records lets one assignment remove it: opening C in A, B, C gives C,
    // A, B.
    for (Window** link = &open_list; *link; link = &(*link)->next_open) {
        if (*link == win) {
            *link = win->next_open;
            break;
        }
    }
    win->next_open = open_list;
    open_list = win;
}

// ---- record fields ----

void win_set_title(int w, const char* text) { rec(w).title = text; }

void win_set_proc(int w, WinProc proc) { rec(w).proc = proc; }

void win_set_frame(int w, int row, int col, int height, int width, uint8_t edges) {
    Window& win = rec(w);
    win.row = static_cast<int16_t>(row);
    win.col = static_cast<int16_t>(col);
    win.height = static_cast<uint16_t>(height);
    win.width = static_cast<uint16_t>(width);
    // Replaces the edge bits and keeps the low ones, focus among them: flags 0x41 with edges 0xF0
    // become 0xF1.
    win.flags = static_cast<uint8_t>((edges & 0xF0) | (win.flags & 0x0F));
}

// ---- cursor ----

void win_place_cursor(int w) {
    win_current(w);
    const Window& win = rec(w);
    int row = win.row + win.cursor_row;
    int col = win.col + win.cursor_col;
    if (row < 0 || row >= VIDEO_ROWS || col < 0 || col >= VIDEO_COLS) return;
    video_set_cursor(row, col);
}

void win_set_cursor(int w, int row, int col) {
    Window& win = rec(w);
    // The upper limit comes first so that a height of 0, which gives -1 here, is still raised to 0
    // below.
    if (row > win.height - 1) row = win.height - 1;
    if (row < 0) row = 0;
    if (col > win.width - 1) col = win.width - 1;
    if (col < 0) col = 0;
    win.cursor_row = static_cast<int16_t>(row);
    win.cursor_col = static_cast<int16_t>(col);
    win_place_cursor(w);
}

// Changes only the stored row; the screen cursor follows at the next win_place_cursor().
void win_cursor_up(int w) {
    Window& win = rec(w);
    if (win.cursor_row - 1 >= 0) --win.cursor_row;
}

void win_cursor_down(int w) {
    Window& win = rec(w);
    if (win.cursor_row + 1 < win.height) ++win.cursor_row;
}

// ---- frames ----

namespace {

void draw_left(const Window& win) {
    if (win.col - 1 < 0) return;
    for (int i = 0; i < win.height; ++i) video_put(win.row + i, win.col - 1, win.frame[F_LEFT], attr_current);
}

void draw_right(const Window& win) {
    if (win.col + win.width >= VIDEO_COLS) return;
    for (int i = 0; i < win.height; ++i) video_put(win.row + i, win.col + win.width, win.frame[F_RIGHT], attr_current);
}

void draw_title(const Window& win) {
    if (!win.title) return;
    uint8_t attr = (win.flags & WF_FOCUS) ? ATTR_TITLE_FOCUS : ATTR_NORMAL;
    int row = win.row - 1;
    // The title starts one cell in and stops at the last content column: at column 1 with width 38
    // it has room for 37 characters, in columns 2 to 38.
    for (int i = 0; i < win.width - 1 && win.title[i]; ++i)
        video_put(row, win.col + 1 + i, static_cast<uint8_t>(win.title[i]), attr);
    // An attribute the caller had set for the edge is lost here.
    attr_set_normal();
}

void draw_top(const Window& win) {
    int row = win.row - 1;
    if (row < 0) return;
    if (win.flags & WF_LEFT) video_put(row, win.col - 1, win.frame[F_TOP_LEFT], attr_current);
    video_put_run(row, win.col, win.frame[F_TOP], win.width, attr_current);
    if (win.flags & WF_RIGHT) video_put(row, win.col + win.width, win.frame[F_TOP_RIGHT], attr_current);
    // Comes after the edge run, which would otherwise overwrite the title.
    draw_title(win);
}

void draw_bottom(const Window& win) {
    int row = win.row + win.height;
    if (row > VIDEO_ROWS - 1) return;
    if (win.flags & WF_LEFT) video_put(row, win.col - 1, win.frame[F_BOTTOM_LEFT], attr_current);
    video_put_run(row, win.col, win.frame[F_BOTTOM], win.width, attr_current);
    if (win.flags & WF_RIGHT) video_put(row, win.col + win.width, win.frame[F_BOTTOM_RIGHT], attr_current);
}

}  // namespace

void win_draw_frame(int w) {
    const Window& win = rec(w);
    attr_set_normal();
    if (win.flags & WF_LEFT) draw_left(win);
    if (win.flags & WF_RIGHT) draw_right(win);
    if (win.flags & WF_TOP) draw_top(win);
    if (win.flags & WF_BOTTOM) draw_bottom(win);
}

// Draws the top whether or not WF_TOP is set, and in the current attribute, unlike
// win_draw_frame().
void win_draw_top(int w) { draw_top(rec(w)); }

// ---- saving the screen under a window ----

void win_save_under(int w) {
    Window& win = rec(w);
    int16_t top = static_cast<int16_t>(win.row - 1);
    int16_t left = static_cast<int16_t>(win.col - 1);
    int16_t rows = static_cast<int16_t>(win.height + 2);
    int16_t cols = static_cast<int16_t>(win.width + 2);
    // The frame is saved too, hence the 2 extra rows and columns. A window of 5 by 30 needs 7 * 32
    // * 2 = 448 bytes of cells after the header.
    std::size_t size = offsetof(VideoSave, cells) + 2u * static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    // A buffer of the same rectangle is reused; otherwise the old one goes and
    // a new one is asked for. Without memory the window keeps no saved screen,
    // and restoring it later changes nothing.
    VideoSave* save = win.saved;
    if (!save || save->rows != rows || save->cols != cols) {
        ui_heap_free(win.saved);
        // Cleared before the request, or a failed one would leave the record pointing at a freed
        // block.
        win.saved = nullptr;
        save = static_cast<VideoSave*>(ui_heap_alloc(size < sizeof(VideoSave) ? sizeof(VideoSave) : size));
        if (!save) return;
    }
    save->top = top;
    save->left = left;
    save->rows = rows;
    save->cols = cols;
    uint8_t* cell = reinterpret_cast<uint8_t*>(save) + offsetof(VideoSave, cells);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            int row = top + r, col = left + c;
            // Cells off the screen get this filler, so that the buffer stays a full rectangle;
            // video_put() skips them on the way back.
            uint16_t value = 0x0720;
            if (row >= 0 && row < VIDEO_ROWS && col >= 0 && col < VIDEO_COLS) value = video_read_cell(row, col);
            *cell++ = static_cast<uint8_t>(value & 0xFF);
            *cell++ = static_cast<uint8_t>(value >> 8);
        }
    }
    win.saved = save;
}

// Uses the position stored with the picture, so a window moved since then is still restored where
// it was saved. The buffer is kept for reuse.
void win_restore_under(int w) {
    const VideoSave* save = rec(w).saved;
    if (!save) return;
    const uint8_t* cell = reinterpret_cast<const uint8_t*>(save) + offsetof(VideoSave, cells);
    for (int r = 0; r < save->rows; ++r) {
        for (int c = 0; c < save->cols; ++c) {
            video_put(save->top + r, save->left + c, cell[0], cell[1]);
            cell += 2;
        }
    }
}

// The table holds its start values before the main function runs. Built only
// once here, so that nothing an earlier initialiser put into it is lost.
namespace {
// If an earlier initialiser has already called ui_init(), table_ready is true and the second build
// is skipped.
const bool table_built = table_ready || (ui_init(), true);
}
