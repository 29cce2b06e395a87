#pragma once
// The text-mode window system: a fixed table of 32 windows with frames and
// titles, their line lists, drawing through the BIOS video services, the
// message queue, keyboard input, dispatch to window procedures and the main loop.
// Every window is named by its number; all operations take it modulo 32.
#include <cstdint>

// Window numbers used across the program.
constexpr int WIN_BODY = 1;
constexpr int WIN_SOURCE = 2;
constexpr int WIN_DEST = 3;
constexpr int WIN_FILES = 4;
constexpr int WIN_SENDLIST = 5;
constexpr int WIN_HEADER = 6;
constexpr int WIN_EDITHDR = 7;
constexpr int WIN_LINEEDIT = 8;
constexpr int WIN_EDITOR = 9;
constexpr int WIN_EDITCUR = 10;
constexpr int WIN_HELP = 12;
constexpr int WIN_POPUP = 13;
constexpr int WIN_FIELD = 15;
constexpr int WIN_MODEM = 28;
constexpr int WIN_ZMODEM = 29;
constexpr int WIN_MENU = 30;
constexpr int WIN_STATUS = 31;

// Message numbers.
constexpr uint16_t MSG_YIELD = 18;
constexpr uint16_t MSG_KEY = 256;
constexpr uint16_t MSG_CHAR = 258;
constexpr uint16_t MSG_COMMAND = 273;
constexpr uint16_t MSG_SYSKEY = 274;
constexpr uint16_t MSG_MENU_FILL = 278;
constexpr uint16_t MSG_MENU_OPEN = 769;
constexpr uint16_t MSG_TASK_CHOSEN = 770;
constexpr uint16_t MSG_USER0 = 1024;
constexpr uint16_t MSG_USER1 = 1025;
constexpr uint16_t MSG_USER2 = 1026;
constexpr uint16_t MSG_USER3 = 1027;

// BIOS key codes: scan code in the high byte, character in the low byte.
constexpr uint16_t KEY_ESC = 0x011B;
constexpr uint16_t KEY_ENTER = 0x1C0D;
constexpr uint16_t KEY_BACKSPACE = 0x0E08;
constexpr uint16_t KEY_TAB = 0x0F09;
constexpr uint16_t KEY_SHIFT_TAB = 0x0F00;
constexpr uint16_t KEY_F1 = 0x3B00;     // F1..F10: 0x3B00..0x4400
constexpr uint16_t KEY_F2 = 0x3C00;
constexpr uint16_t KEY_F3 = 0x3D00;
constexpr uint16_t KEY_F4 = 0x3E00;
constexpr uint16_t KEY_F5 = 0x3F00;
constexpr uint16_t KEY_F6 = 0x4000;
constexpr uint16_t KEY_F7 = 0x4100;
constexpr uint16_t KEY_F8 = 0x4200;
constexpr uint16_t KEY_F9 = 0x4300;
constexpr uint16_t KEY_F10 = 0x4400;
constexpr uint16_t KEY_SHIFT_F1 = 0x5400; // Shift-F1..F10: 0x5400..0x5D00
constexpr uint16_t KEY_SHIFT_F5 = 0x5800;
constexpr uint16_t KEY_CTRL_F1 = 0x5E00;  // Ctrl-F1..F10: 0x5E00..0x6700
constexpr uint16_t KEY_CTRL_F5 = 0x6200;
constexpr uint16_t KEY_ALT_F1 = 0x6800;   // Alt-F1..F10: 0x6800..0x7100
constexpr uint16_t KEY_ALT_F10 = 0x7100;
constexpr uint16_t KEY_HOME = 0x4700;
constexpr uint16_t KEY_UP = 0x4800;
constexpr uint16_t KEY_PGUP = 0x4900;
constexpr uint16_t KEY_LEFT = 0x4B00;
constexpr uint16_t KEY_RIGHT = 0x4D00;
constexpr uint16_t KEY_END = 0x4F00;
constexpr uint16_t KEY_DOWN = 0x5000;
constexpr uint16_t KEY_PGDN = 0x5100;
constexpr uint16_t KEY_INS = 0x5200;
constexpr uint16_t KEY_DEL = 0x5300;
constexpr uint16_t KEY_SHIFT_DEL = 0x532E; // keypad Del with Shift or NumLock

// The second parameter carries a key code and shift flags (high word), a
// window's reply number (high word), or a pointer (the menu tables); it is a
// 32-bit far pointer on the PC and pointer-sized here.
using MsgParam = uintptr_t;

// Window procedure: (window, message, p1, p2) -> result; above 0 means handled.
using WinProc = int16_t (*)(int w, uint16_t msg, uint16_t p1, MsgParam p2);

struct ListItem {
    ListItem* next;
    uint16_t kind;          // 30 plain, 260 owns a text-pool buffer, 259 static, 258 files manager
    ListItem* prev;
    uint8_t flags;
    uint32_t value;
    uint16_t tag;
    void* user;
    int16_t length;         // -1 = up to the NUL
    char* text;
};

constexpr uint16_t ITEM_PLAIN = 30;
constexpr uint16_t ITEM_STATIC = 259;
constexpr uint16_t ITEM_POOLED = 260;

struct VideoSave {
    int16_t top, left, rows, cols;
    uint8_t cells[1];       // rows * cols pairs of character and attribute, row after row
};

// Frame characters in this order: bottom, bottom-right, right, top-right, top,
// top-left, left, bottom-left.
struct Window {
    Window* next_open;
    uint16_t kind;
    int16_t row, col;
    int16_t cursor_row, cursor_col;
    uint16_t height, width;
    ListItem* first_visible;
    uint8_t flags;          // bit 0 focus; bit 4 bottom; bit 5 right; bit 6 top; bit 7 left edge
    const char* title;
    WinProc default_proc;
    WinProc proc;
    uint8_t attributes[2];
    VideoSave* saved;
    uint8_t frame[8];
};

constexpr uint8_t WF_FOCUS = 0x01;
constexpr uint8_t WF_BOTTOM = 0x10;
constexpr uint8_t WF_RIGHT = 0x20;
constexpr uint8_t WF_TOP = 0x40;
constexpr uint8_t WF_LEFT = 0x80;
constexpr uint8_t WF_ALL = 0xF0;

extern Window win_table[32];
extern int16_t focus_stack[16];
extern Window* open_list;
extern char edit_buffer[256];

// Drawing attributes.
extern uint8_t attr_current;
constexpr uint8_t ATTR_NORMAL = 0x07;
constexpr uint8_t ATTR_HIGHLIGHT = 0x0F;
constexpr uint8_t ATTR_TITLE_FOCUS = 0x0C;
void attr_set_normal();
void attr_set_highlight();

// Window table (window numbers taken modulo 32).
int win_focused();
void win_focus(int w);
int win_push_focus(int w);
int win_pop_focus();
void win_open(int w);
bool win_is_open(int w);
void win_set_title(int w, const char* text);
void win_set_proc(int w, WinProc proc);
void win_set_frame(int w, int row, int col, int height, int width, uint8_t edges);
void win_set_cursor(int w, int row, int col);
void win_cursor_up(int w);
void win_cursor_down(int w);
void win_place_cursor(int w);
void win_draw_frame(int w);
void win_draw_top(int w);
void win_save_under(int w);
void win_restore_under(int w);
int16_t wnoop_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2);
int16_t default_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2);

// BIOS drawing layer.
void video_set_cursor(int row, int col);
void video_write_cells(uint8_t ch, uint16_t count, uint8_t attr);
void video_write_cell(uint8_t ch, uint8_t attr);
uint16_t video_read_cell(int row, int col);

// Window lists.
ListItem* win_current(int w);
char* win_item_text(int w);
void win_set_item_text(int w, char* text);
char* line_buffer_get();
int win_item_index(int w);
void win_select_index(int w, int n);
void win_scroll_up(int w, int n);
void win_scroll_down(int w, int n);
void win_first(int w);
void win_last(int w);
void win_page_up(int w);
void win_page_down(int w);
int win_count_below(int w);
ListItem* win_add_line(int w, const char* text, int16_t length);
ListItem* win_printf(int w, const char* format, ...);
void win_clear(int w);
void win_delete_line(int w);
ListItem* win_wrap_line(int w, ListItem* item, int limit);
void win_redraw(int w);
void win_draw_text(int w, const char* text);
ListItem* item_new();              // a fresh item (free list first)
void item_release(ListItem* item);

// The shared edit buffer.
char* win_fetch_line(int w, int n);
char* item_fetch(ListItem* item, int n);
int win_store_line(int w, int n);
int item_store(ListItem* item, int n);
void edit_fill(char c, int n);
void edit_concat(const char* a, const char* b, const char* c, const char* d);

// Messages, keyboard and dispatch.
struct Msg {
    Msg* next;
    uint16_t window;
    uint16_t number;
    uint16_t p1;
    MsgParam p2;
    uint32_t extra1, extra2;
};
Msg* msg_alloc();
void msg_release(Msg* m);
void msg_append(Msg* m);
Msg* msg_take(unsigned mask);
int msg_get(Msg* record, unsigned mask);
int win_post(int w, uint16_t number, uint16_t p1, MsgParam p2);
Msg* msg_poll_keyboard();
int msg_classify(Msg* record);
int msg_translate(Msg* record);
int msg_dispatch(Msg* record);
int16_t win_send(int w, uint16_t number, uint16_t p1, MsgParam p2);
int16_t win_default_proc(int w, uint16_t number, uint16_t p1, MsgParam p2);
int win_next();
[[noreturn]] void main_loop();
// One pass of the main loop (tests drive the loop pass by pass).
void main_loop_pass();

// Back to the start values: the table as built, empty queue and pools, then
// the installer (if one is set) puts the titles and procedures back in, as the
// shell's start-up initialiser does before the main function runs.
void ui_init();
void ui_set_installer(void (*install)());

// Lets the window system's heap give `count` more blocks and then fail (-1:
// no limit; ui_init() lifts it). Items, pool buffers, saved screens and
// message records all come from it.
void ui_heap_fail_after(int count);
