// Window lists: the item record and its two pools, walking, scrolling and
// editing a window's list, the redraw, and the shared edit buffer.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "ui/heap.h"
#include "ui/internal.h"

char edit_buffer[256];
ListItem field_item;

namespace {

constexpr int LINE_BUFFER_SIZE = 82;

// A fresh item's text. Nothing is ever stored into it (see store_into).
char empty_text[1] = "";

union TextBuffer {
    TextBuffer* next;
    char text[LINE_BUFFER_SIZE];
};

ListItem* item_free = nullptr;
TextBuffer* text_free = nullptr;

// When the heap is dry a window without a list still gets an item to stand
// on: one empty spare per window, never handed to anything else.
ListItem spare_items[32];

Window& rec(int w) { return win_table[w & 31]; }

ListItem* first_of(ListItem* item) {
    while (item->prev) item = item->prev;
    return item;
}

ListItem* last_of(ListItem* item) {
    while (item->next) item = item->next;
    return item;
}

// The end of each window's list as last seen, with the first item of that
// list: appending walks to the end of the list, and walking it for every line
// makes loading a long document take time in the square of its lines. An entry
// holds only while its tail still ends a list whose first item is the window's.
struct Tail {
    ListItem* head;
    ListItem* tail;
};
Tail tails[32];

void forget_tails_of(const ListItem* item) {
    for (auto& t : tails)
        if (t.tail == item || t.head == item) t = Tail{};
}

ListItem* end_of_list(int w, ListItem* first_visible) {
    Tail& t = tails[w & 31];
    ListItem* head = first_of(first_visible);
    if (t.tail && t.head == head && !t.tail->next) return t.tail;
    t = Tail{head, last_of(first_visible)};
    return t.tail;
}

void reset_item(ListItem* item, uint16_t kind) {
    item->next = nullptr;
    item->kind = kind;
    item->prev = nullptr;
    item->flags = 0;
    item->value = 7;
    item->tag = 0;
    item->user = nullptr;
    item->length = 0;
    item->text = empty_text;
}

bool is_spare(const ListItem* item) { return item >= spare_items && item < spare_items + 32; }

// The first visible item, after giving a window without a list its empty item.
ListItem* first_visible(int w) {
    Window& win = rec(w);
    if (!win.first_visible) {
        ListItem* item = item_new();
        if (!item) {
            item = &spare_items[w & 31];
            reset_item(item, ITEM_PLAIN);
        }
        win.first_visible = item;
    }
    return win.first_visible;
}

int copy_line(char* to, const char* from, int n) {
    if (!from) return 0;
    int i = 0;
    while (i < n && from[i] && from[i] != '\r') {
        to[i] = from[i];
        ++i;
    }
    return i;
}

// Storing into a fresh item's shared empty text would change every fresh
// item's text, so such an item takes nothing.
int store_into(ListItem* item, int n, bool terminate) {
    if (!item || !item->text || item->text == empty_text) return 1;
    if (n > static_cast<int>(sizeof edit_buffer)) n = sizeof edit_buffer;
    int copied = copy_line(item->text, edit_buffer, n);
    if (terminate) item->text[copied] = '\0';
    return copied + 1;
}

}  // namespace

void list_init() {
    item_free = nullptr;
    text_free = nullptr;
    reset_item(&field_item, ITEM_STATIC);
    field_item.text = edit_buffer;
    for (ListItem& spare : spare_items) reset_item(&spare, ITEM_PLAIN);
    for (auto& t : tails) t = Tail{};
}

// ---- items and pools ----

ListItem* item_new() {
    ListItem* item = item_free;
    if (item) {
        item_free = item->next;
    } else {
        item = static_cast<ListItem*>(ui_heap_alloc(sizeof(ListItem)));
        if (!item) return nullptr;
    }
    reset_item(item, ITEM_PLAIN);
    return item;
}

void item_release(ListItem* item) {
    if (!item) return;
    forget_tails_of(item);
    if (item->kind == ITEM_POOLED && item->text) {
        auto* buffer = reinterpret_cast<TextBuffer*>(item->text);
        buffer->next = text_free;
        text_free = buffer;
        item->text = empty_text;
    }
    item->kind = ITEM_PLAIN;
    item->prev = nullptr;
    if (is_spare(item)) return;
    item->next = item_free;
    item_free = item;
}

char* line_buffer_get() {
    TextBuffer* buffer = text_free;
    if (buffer) {
        text_free = buffer->next;
    } else {
        buffer = static_cast<TextBuffer*>(ui_heap_alloc(sizeof(TextBuffer)));
        if (!buffer) return nullptr;
    }
    buffer->text[0] = '\0';
    return buffer->text;
}

// ---- walking ----

ListItem* win_current(int w) {
    ListItem* item = first_visible(w);
    for (int r = rec(w).cursor_row; r > 0 && item->next; --r) item = item->next;
    return item;
}

char* win_item_text(int w) { return win_current(w)->text; }

void win_set_item_text(int w, char* text) { win_current(w)->text = text; }

int win_item_index(int w) {
    int index = 0;
    for (ListItem* item = win_current(w); item->prev; item = item->prev) ++index;
    return index;
}

void win_select_index(int w, int n) {
    int d = win_item_index(w) - n;
    if (d <= 0) win_scroll_down(w, -d);
    else win_scroll_up(w, d);
}

void win_scroll_up(int w, int n) {
    ListItem* item = first_visible(w);
    for (; n > 0 && item->prev; --n) item = item->prev;
    rec(w).first_visible = item;
}

void win_scroll_down(int w, int n) {
    ListItem* item = first_visible(w);
    for (; n > 0 && item->next; --n) item = item->next;
    rec(w).first_visible = item;
}

void win_first(int w) {
    rec(w).first_visible = first_of(first_visible(w));
    win_set_cursor(w, 0, 0);
}

void win_last(int w) {
    rec(w).first_visible = last_of(first_visible(w));
    win_set_cursor(w, 0, 0);
}

void win_page_up(int w) {
    win_scroll_up(w, rec(w).height);
    win_redraw(w);
}

void win_page_down(int w) {
    win_scroll_down(w, 2 * rec(w).height);
    win_scroll_up(w, rec(w).height - 1);
    win_redraw(w);
}

int win_count_below(int w) {
    int count = 0;
    for (ListItem* item = first_visible(w)->next; item; item = item->next) ++count;
    return count;
}

// ---- building and editing ----

ListItem* win_add_line(int w, const char* text, int16_t length) {
    ListItem* item = item_new();
    if (!item) return nullptr;
    item->text = const_cast<char*>(text ? text : empty_text);
    item->length = length;
    Window& win = rec(w);
    // A spare stands in only while the window has no line of its own.
    if (win.first_visible && is_spare(win.first_visible)) win.first_visible = nullptr;
    if (!win.first_visible) {
        win.first_visible = item;
        return item;
    }
    ListItem* last = end_of_list(w, win.first_visible);
    last->next = item;
    item->prev = last;
    tails[w & 31].tail = item;
    return item;
}

ListItem* win_printf(int w, const char* format, ...) {
    char* buffer = line_buffer_get();
    if (!buffer) return nullptr;
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, LINE_BUFFER_SIZE, format, args);
    va_end(args);
    ListItem* item = win_add_line(w, buffer, 0);
    if (!item) {
        auto* back = reinterpret_cast<TextBuffer*>(buffer);
        back->next = text_free;
        text_free = back;
        return nullptr;
    }
    item->kind = ITEM_POOLED;
    return item;
}

void win_clear(int w) {
    win_first(w);
    ListItem* item = rec(w).first_visible;
    while (item) {
        ListItem* next = item->next;
        item_release(item);
        item = next;
    }
    rec(w).first_visible = nullptr;
}

void win_delete_line(int w) {
    ListItem* item = win_current(w);
    Window& win = rec(w);
    if (item->prev) item->prev->next = item->next;
    if (item->next) item->next->prev = item->prev;
    if (win.first_visible == item) {
        // The last line going from the top of the view leaves the lines
        // before it in view rather than losing the whole list.
        win.first_visible = item->next ? item->next : item->prev;
    }
    item->next = nullptr;
    item_release(item);
}

ListItem* win_wrap_line(int w, ListItem* item, int limit) {
    int width = rec(w).width;
    int wrap = limit > width ? limit : width;
    int d = item->length;
    while (d > wrap) {
        char* text = item->text;
        int k = static_cast<int>(strnlen(text, static_cast<std::size_t>(wrap) + 1));
        if (k > wrap) k = wrap;
        while (k >= 0 && text[k] != ' ') --k;
        if (k < 0) break;
        ListItem* piece = win_add_line(w, text + k + 1, -1);
        if (!piece) break;   // no memory: the rest stays on this line
        text[k] = '\0';
        piece->length = static_cast<int16_t>(d);
        item->length = static_cast<int16_t>(k + 1);
        d -= k + 1;
        item = piece;
    }
    item->length = static_cast<int16_t>(d);
    return item;
}

// ---- drawing ----

void win_draw_text(int w, const char* text) {
    Window& win = rec(w);
    int n = win.width - win.cursor_col;
    int row = win.row + win.cursor_row;
    int col = win.col + win.cursor_col;
    int end = win.col + win.width;
    video_put_run(row, col, ' ', n, attr_current);
    if (!text) return;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p && n > 0; ++p) {
        --n;
        if (col >= end) break;
        unsigned char c = *p;
        if (c >= 0x20 && c <= 0x7F) {
            video_put(row, col, c, attr_current);
            ++col;
            ++win.cursor_col;
        } else if (c == '\r') {
            win.cursor_col = 0;
            col = win.col;
            n = win.width;
            video_put_run(row, col, ' ', n, attr_current);
        } else if (c == '\n') {
            if (win.cursor_row + 1 < win.height) ++win.cursor_row;
            row = win.row + win.cursor_row;
            video_put_run(row, col, ' ', n, attr_current);
        }
    }
}

void win_redraw(int w) {
    Window& win = rec(w);
    win_draw_frame(w);
    int cursor_row = win.cursor_row;
    int cursor_col = win.cursor_col;
    int drawn = 0;
    for (int i = 0; i < win.height; ++i) {
        if (i == cursor_row) attr_set_highlight();
        else attr_set_normal();
        win_set_cursor(w, i, 0);
        ListItem* item = win_current(w);
        win_draw_text(w, item->text);
        drawn = i + 1;
        if (!item->next) break;
    }
    if (win.height > 1) {
        for (int i = drawn; i < win.height; ++i) video_put_run(win.row + i, win.col, ' ', win.width, attr_current);
    }
    attr_set_normal();
    win_set_cursor(w, cursor_row, cursor_col);
}

// ---- the edit buffer ----

char* item_fetch(ListItem* item, int n) {
    if (n > static_cast<int>(sizeof edit_buffer) - 1) n = sizeof edit_buffer - 1;
    int copied = item ? copy_line(edit_buffer, item->text, n) : 0;
    edit_buffer[copied] = '\0';
    return edit_buffer;
}

char* win_fetch_line(int w, int n) { return item_fetch(win_current(w), n); }

int win_store_line(int w, int n) { return store_into(win_current(w), n, false); }

int item_store(ListItem* item, int n) { return store_into(item, n, true); }

void edit_fill(char c, int n) {
    if (n > 255) n = 255;
    if (n < 0) n = 0;
    std::memset(edit_buffer, c, static_cast<std::size_t>(n));
    edit_buffer[n] = '\0';
}

void edit_concat(const char* a, const char* b, const char* c, const char* d) {
    // Cut at the buffer's end rather than run past it.
    std::size_t used = 0;
    for (const char* part : {a, b, c, d}) {
        if (!part) continue;
        while (*part && used < sizeof edit_buffer - 1) edit_buffer[used++] = *part++;
    }
    edit_buffer[used] = '\0';
}
