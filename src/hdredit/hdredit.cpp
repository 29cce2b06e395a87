// The header line editor ("Edit Header" and its field window) and the text
// editor windows' procedures.
#include "hdredit/hdredit.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "files/files.h"
#include "mail/mail.h"
#include "pc/dos/dos.h"
#include "pc/hw/video.h"

uint16_t field_offset = 0;
uint16_t field_last = 0;

namespace {

const char* const day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr int EDIT_MAX = 255;       // edit_buffer's characters before its final NUL
constexpr int POOL_TEXT_MAX = 81;   // characters of a text-pool line buffer

// Lines whose text outgrew the place it had: each owns a buffer of 256 bytes.
// A buffer whose line points elsewhere again (the line was reloaded or
// recycled) serves the next line that grows.
struct GrownLine {
    ListItem* item;
    char* buffer;
};
std::vector<GrownLine> grown_lines;
std::vector<char*>& all_grown_buffers = *new std::vector<char*>;   // every buffer made, reachable after a reset

// edit_buffer as the header editor left it. edit_buffer is shared; when it
// differs on the editor's next message, another window has used it meanwhile,
// and the current line is fetched again instead of being overwritten with
// that window's text.
char edit_snapshot[256];
bool editor_active = false;

// The field's cursor stands after its last cell (Right from the last cell,
// or a character typed into it): typing there is refused. The window's
// cursor stays on the last cell; the screen's stands one column on.
bool at_end = false;

// Redraws the field and shows the cursor where it stands.
void field_redraw(int w) {
    win_redraw(w);
    const Window& field = win_table[w & 31];
    int col = field.col + field.width;
    if (at_end && col < VIDEO_COLS && field.row >= 0 && field.row < VIDEO_ROWS) bios_set_cursor(field.row, col);
}

int text_length(const ListItem* item) {
    if (!item || !item->text) return 0;
    int n = 0;
    while (n < EDIT_MAX && item->text[n] && item->text[n] != '\r') ++n;
    return n;
}

int owned_index(const ListItem* item) {
    for (size_t i = 0; i < grown_lines.size(); ++i)
        if (grown_lines[i].item == item && item->text == grown_lines[i].buffer) return static_cast<int>(i);
    return -1;
}

int capacity(const ListItem* item) {
    if (owned_index(item) >= 0) return EDIT_MAX;
    if (item->kind == ITEM_POOLED) return POOL_TEXT_MAX;
    return text_length(item);
}

char* grow_buffer(ListItem* item) {
    for (GrownLine& g : grown_lines) {
        if (g.item == item || g.item->text != g.buffer) {
            g.item = item;
            return g.buffer;
        }
    }
    all_grown_buffers.push_back(new char[EDIT_MAX + 1]);
    grown_lines.push_back({item, all_grown_buffers.back()});
    return grown_lines.back().buffer;
}

void store_text(ListItem* item, int n, bool terminate) {
    if (!item) return;
    if (n > EDIT_MAX) n = EDIT_MAX;
    int len = 0;
    while (len < n && edit_buffer[len] && edit_buffer[len] != '\r') ++len;
    int old = text_length(item);
    if (len <= capacity(item) && item->text) {
        std::memcpy(item->text, edit_buffer, len);
        if (terminate || len > old) item->text[len] = '\0';
        return;
    }
    char* buffer = grow_buffer(item);
    std::memcpy(buffer, edit_buffer, len);
    buffer[len] = '\0';
    item->text = buffer;
    if (item->length >= 0) item->length = static_cast<int16_t>(len);
}

void remember_buffer() { std::memcpy(edit_snapshot, edit_buffer, sizeof edit_snapshot); }

// Fetches the current line of w into edit_buffer and works out field_offset,
// with the blank forced after the colon.
void prepare_line(int w) {
    ListItem* current = win_current(w);
    int n = text_length(current);
    edit_fill('\0', EDIT_MAX);
    win_fetch_line(w, n);
    int16_t offset = hdr_value_offset(w, edit_buffer, n);
    if (offset > 0 && offset < EDIT_MAX) {
        edit_buffer[offset] = ' ';
        field_offset = static_cast<uint16_t>(offset + 1);
    } else {
        field_offset = 0;
    }
    win_set_item_text(WIN_FIELD, edit_buffer + field_offset);
}

void check_buffer() {
    if (!editor_active || std::memcmp(edit_snapshot, edit_buffer, sizeof edit_snapshot) == 0) return;
    prepare_line(WIN_EDITHDR);
    remember_buffer();
}

void swap_with_header(int w) {
    ListItem* mine = win_table[w & 31].first_visible;
    win_table[w & 31].first_visible = win_table[WIN_HEADER].first_visible;
    win_table[WIN_HEADER].first_visible = mine;
}

// Width of the field over a value: the editable length, or, for a value whose
// ';' does not end a first word, the whole value.
uint16_t edit_width(int w) {
    int n = win_table[w & 31].width - field_offset;
    if (n < 0) n = 0;
    const char* value = edit_buffer + field_offset;
    int16_t len = hdr_edit_length(value, n);
    if (len < 0) {
        len = 0;
        while (len < n && value[len]) ++len;
    }
    return static_cast<uint16_t>(len);
}

void open_field(int w) {
    win_push_focus(w);
    win_focus(WIN_FIELD);
}

void field_setup(int w) {
    win_send(WIN_FIELD, MSG_USER0, static_cast<uint16_t>(win_table[WIN_FIELD].col - win_table[w & 31].col),
             edit_width(w));
}

}  // namespace

void date_text(char* buffer) {
    DosDate date;
    DosTime time;
    dos_getdate(&date);
    dos_gettime(&time);
    int month = (date.month >= 1 && date.month <= 12) ? date.month - 1 : 0;
    std::snprintf(buffer, DATE_TEXT_SIZE, "%s %s %d %d %d:%d:%d", day_names[date.day_of_week % 7],
                  month_names[month], date.day, date.year, time.hour, time.minute, time.second);
}

ListItem* hdr_find_tag(int w, uint16_t tag) {
    for (ListItem* item = win_table[w & 31].first_visible; item; item = item->next)
        if (item->tag == tag) return item;
    return nullptr;
}

int hdr_stamp_date(int w) {
    ListItem* line = hdr_find_tag(w, TAG_DATE);
    if (!line) return 0;
    item_fetch(line, EDIT_MAX);
    int colon = -1;
    for (int i = 0; i < 20 && edit_buffer[i]; ++i) {
        if (edit_buffer[i] == ':') {
            colon = i;
            break;
        }
    }
    if (colon < 0) return 0;
    int position = colon + 2;
    date_text(edit_buffer + position);
    store_text(line, EDIT_MAX, true);
    return position;
}


int hdr_is_field(int w) { return (win_current(w)->tag & 0x8000) ? 1 : 0; }

int16_t hdr_value_offset(int w, const char* text, int n) {
    if (!hdr_is_field(w)) return -1;
    if (n <= 0 || !text || !text[0]) return 0;
    for (int i = 0; i < n && text[i]; ++i)
        if (text[i] == ':') return static_cast<int16_t>(i + 1);
    return -1;
}

int16_t hdr_edit_length(const char* text, int n) {
    int end = 0;
    while (end < n && text[end]) ++end;
    int semicolon = -1, blank = -1;
    for (int i = 0; i < end; ++i) {
        if (semicolon < 0 && text[i] == ';') semicolon = i;
        if (blank < 0 && text[i] == ' ') blank = i;
    }
    if (semicolon < 0) return static_cast<int16_t>(end);
    int a = semicolon + 1;
    int b = blank + 1;
    if (blank >= 0 && a < b) return static_cast<int16_t>(a);
    return -1;
}

void hdr_move(int w, int index, int step) {
    (void)index;
    Window& win = win_table[w & 31];
    store_text(win_current(w), static_cast<int>(std::strlen(edit_buffer)), false);
    if (step > 0) win_cursor_down(w);
    if (step < 0) win_cursor_up(w);
    prepare_line(w);
    // The field goes on the row of the line it edits, which stays inside the window.
    int width = win.width - field_offset - win.col;
    win_set_frame(WIN_FIELD, win.row + win.cursor_row, win.col + field_offset, 1, width > 0 ? width : 0, 0);
    win_redraw(w);
    win_redraw(WIN_FIELD);
    win_set_cursor(WIN_FIELD, 0, 0);
    remember_buffer();
}

int16_t hdr_edit_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2) {
    if (msg == MSG_USER0) {
        win_clear(w);
        swap_with_header(w);
        edit_fill('\0', EDIT_MAX);
        hdr_stamp_date(w);
        edit_fill('\0', EDIT_MAX);
        win_fetch_line(w, EDIT_MAX);
        editor_active = true;
        hdr_move(w, win_item_index(w), 0);
        return 1;
    }
    if (msg == MSG_CHAR) {
        if (!hdr_is_field(w)) return 0;
        check_buffer();
        open_field(w);
        win_redraw(WIN_FIELD);
        field_setup(w);
        win_send(WIN_FIELD, MSG_CHAR, p1, p2);
        return 1;
    }
    if (msg != MSG_COMMAND) return 0;
    check_buffer();
    int i = win_item_index(w);
    switch (p1) {
    case KEY_LEFT:
    case KEY_RIGHT:
    case KEY_HOME:
    case KEY_END:
    case KEY_DEL:
        if (!hdr_is_field(w)) return 0;
        open_field(w);
        field_setup(w);
        win_send(WIN_FIELD, MSG_COMMAND, p1, p2);
        field_redraw(WIN_FIELD);
        return 1;
    case KEY_UP:
        if (i > 0) hdr_move(w, i, -1);
        return 1;
    case KEY_DOWN:
        if (field_last == 0) {
            int below = win_count_below(w);
            int height = win_table[w & 31].height;
            field_last = static_cast<uint16_t>(below < height ? below : height);
        }
        if (i < field_last) hdr_move(w, i, +1);
        return 1;
    case KEY_ESC:
    case KEY_F7: {
        field_last = 0;
        swap_with_header(w);
        editor_active = false;
        int back = win_pop_focus();
        win_focus(back);
        win_redraw(back);
        return 1;
    }
    case KEY_F9:
        field_last = 0;
        win_push_focus(w);
        win_focus(WIN_FILES);
        win_draw_frame(WIN_FILES);
        fm_list();
        win_redraw(WIN_FILES);
        return 1;
    default:
        return win_default_proc(w, msg, p1, p2);
    }
}

namespace {

// Characters of the field's text, from the field's first cell up to its NUL,
// at most the field's width.
int field_text_length(int origin, int width) {
    int n = 0;
    while (n < width && origin + n < EDIT_MAX && origin + n >= 0 && edit_buffer[origin + n]) ++n;
    return n;
}

// Del at cell k: the text after it moves one place left and its last place
// becomes '-', so the line keeps its length.
void field_delete(int origin, int width, int k) {
    int length = field_text_length(origin, width);
    if (k >= length) return;
    for (int j = k; j < length - 1; ++j) edit_buffer[origin + j] = edit_buffer[origin + j + 1];
    edit_buffer[origin + length - 1] = '-';
}

}  // namespace

int16_t field_edit_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2) {
    Window& field = win_table[w & 31];
    int parent = focus_stack[0];
    if (msg == MSG_USER0) {
        // A field with nothing to overwrite (an empty value, the text
        // editor's line) reaches the right edge of the window under it; no
        // field leaves the screen, and its end stays on it.
        int width = static_cast<int16_t>(p2);
        int room = VIDEO_COLS - 1 - field.col;
        if (room < 0) room = 0;
        if (width <= 0 || width > room) width = room;
        field.width = static_cast<uint16_t>(width);
        at_end = false;
        return 1;
    }
    if (msg != MSG_CHAR && msg != MSG_COMMAND) return 0;
    if (parent == WIN_EDITHDR) check_buffer();
    int origin = field.col - 1;
    int width = field.width;
    int k = field.cursor_col;
    int16_t result = 1;
    if (msg == MSG_CHAR) {
        uint8_t c = static_cast<uint8_t>(p1);
        if (c == 0x08) {
            // Backspace: the character before the cursor goes, as Left then
            // Del; at the field's end, that is the last cell.
            if (at_end) {
                field_delete(origin, width, k);
            } else if (k > 0) {
                win_set_cursor(w, 0, k - 1);
                field_delete(origin, width, k - 1);
            }
            at_end = false;
        } else if (c >= 0x20 && c != 0x7F) {
            // Other control characters (Tab, Enter's CR) are no part of a line.
            int position = origin + k;
            bool refused = width <= 0 || at_end || position < 0 || position >= EDIT_MAX;
            if (!refused) {
                // Typed after the end of a shorter text: the gap becomes blanks.
                for (int j = field_text_length(origin, width); j < k; ++j) edit_buffer[origin + j] = ' ';
                edit_buffer[position] = static_cast<char>(c);
                if (k + 1 < width) win_set_cursor(w, 0, k + 1);
                else at_end = true;
            }
        }
        field_redraw(w);
    } else {
        bool was_at_end = at_end;
        if (p1 != KEY_ESC && p1 != KEY_F7 && p1 != KEY_F9) at_end = false;
        switch (p1) {
        case KEY_LEFT:
            // From the field's end, one left is its last cell.
            if (!was_at_end && k > 0) win_set_cursor(w, 0, k - 1);
            field_redraw(w);
            break;
        case KEY_RIGHT:
            // Right moves while the position is below the width: from the
            // last cell to the field's end.
            if (was_at_end || (width > 0 && k == width - 1)) at_end = width > 0;
            else if (k < width - 1) win_set_cursor(w, 0, k + 1);
            field_redraw(w);
            break;
        case KEY_HOME:
            win_set_cursor(w, 0, 0);
            field_redraw(w);
            break;
        case KEY_END: {
            // The last cell of a value; after the text when it is shorter.
            int length = field_text_length(origin, width);
            win_set_cursor(w, 0, length < width ? length : width - 1);
            field_redraw(w);
            break;
        }
        case KEY_DEL:
            // At the field's end no character follows the cursor.
            if (!was_at_end) field_delete(origin, width, k);
            at_end = was_at_end;
            field_redraw(w);
            break;
        case KEY_ENTER:
        case KEY_UP:
        case KEY_DOWN:
            // The line is stored first: a move that stops at either end of
            // the list must not drop the edit.
            store_text(win_current(parent), EDIT_MAX, false);
            win_send(parent, MSG_COMMAND, p1 == KEY_ENTER ? KEY_DOWN : p1, p1 == KEY_ENTER ? KEY_DOWN : p2);
            win_pop_focus();
            win_focus(parent);
            win_redraw(parent);
            win_redraw(w);
            break;
        case KEY_ESC:
        case KEY_F7:
        case KEY_F9:
            win_pop_focus();
            win_focus(parent);
            store_text(win_current(parent), EDIT_MAX, false);
            win_redraw(parent);
            break;
        default:
            at_end = was_at_end;
            result = win_default_proc(w, msg, p1, p2);
            break;
        }
    }
    if (parent == WIN_EDITHDR && editor_active) remember_buffer();
    return result;
}

int16_t editor_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2) {
    if (msg != MSG_COMMAND) return 0;
    switch (p1) {
    case KEY_ESC:
    case KEY_F6: {
        int back = win_pop_focus();
        win_focus(back);
        win_redraw(back);
        return 1;
    }
    case KEY_INS:
        win_push_focus(w);
        win_focus(WIN_FIELD);
        win_redraw(WIN_FIELD);
        win_scroll_up(WIN_LINEEDIT, 1);
        win_redraw(WIN_LINEEDIT);
        win_send(WIN_FIELD, MSG_USER0, 0, 0);
        return 1;
    default:
        return win_default_proc(w, msg, p1, p2);
    }
}

int16_t editor_cursor_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2) {
    if (msg != MSG_COMMAND) return 0;
    switch (p1) {
    case KEY_ESC:
    case KEY_F5: {
        int back = win_pop_focus();
        win_focus(back);
        win_redraw(back);
        return 1;
    }
    default:
        return win_default_proc(w, msg, p1, p2);
    }
}

void hdredit_setup() {
    win_set_title(WIN_EDITOR, "Text editor");
    win_set_frame(WIN_EDITOR, 3, 1, 21, 78, WF_ALL);
    win_set_proc(WIN_EDITOR, editor_proc);

    win_set_title(WIN_LINEEDIT, "Line editing");
    win_set_frame(WIN_LINEEDIT, 2, 20, 1, 12, 0);
    if (!win_table[WIN_LINEEDIT].first_visible) {
        win_add_line(WIN_LINEEDIT, "Line editing", -1);
        win_add_line(WIN_LINEEDIT, "Insert mode", -1);
    }

    win_set_frame(WIN_EDITCUR, 3, 1, 1, 1, 0);
    win_set_proc(WIN_EDITCUR, editor_cursor_proc);
}

void hdredit_init() {
    at_end = false;
    field_offset = 0;
    field_last = 0;
    editor_active = false;
    std::memset(edit_snapshot, 0, sizeof edit_snapshot);
    grown_lines.clear();
}
