// Messages, keyboard input and dispatch: the queue and its free list, the
// keyboard poll, key classification and translation, dispatch to window
// procedures, the list navigation procedure, focus cycling and the main loop.
#include <cstring>

#include "pc/hw/keyboard.h"
#include "ui/heap.h"
#include "ui/internal.h"

namespace {

// A record is linked through its next field into either the free list or the queue, never both.
// The queue runs from head, the oldest, to tail; both are null when it is empty.
struct MsgQueue {
    Msg* free;
    Msg* head;
    Msg* tail;
};

MsgQueue queue = {nullptr, nullptr, nullptr};

// The mask keeps any number inside the 32-entry table: 33 reaches entry 1.
Window& rec(int w) { return win_table[w & 31]; }

int16_t call_proc(WinProc proc, int w, uint16_t number, uint16_t p1, MsgParam p2) {
    return proc ? proc(w & 31, number, p1, p2) : 0;
}

bool is_help_key(uint16_t key) {
    return key == KEY_F1 || key == KEY_SHIFT_F1 || key == KEY_CTRL_F1 || key == KEY_ALT_F1;
}

}  // namespace

// Only forgets the records; their memory is given back by ui_heap_release_all.
void msg_init() { queue = {nullptr, nullptr, nullptr}; }

// ---- the queue ----

Msg* msg_alloc() {
    Msg* m = queue.free;
    if (m) {
        queue.free = m->next;
    } else {
        m = static_cast<Msg*>(ui_heap_alloc(sizeof(Msg)));
        if (!m) return nullptr;
    }
    // A reused record still holds its last message and free-list link, so it is wiped.
    std::memset(m, 0, sizeof *m);
    return m;
}

// The record must already be out of the queue, since its next link is overwritten here.
void msg_release(Msg* m) {
    if (!m) return;
    m->next = queue.free;
    queue.free = m;
}

void msg_append(Msg* m) {
    if (!m) return;
    m->next = nullptr;
    if (queue.tail) queue.tail->next = m;
    else queue.head = m;
    queue.tail = m;
}

// Takes the oldest message whose window number has no bits outside the mask, and passes ownership
// to the caller. With mask 1, windows 0 and 1 match, but window 3 is skipped because of its bit 2.
// A mask of ~0u takes whatever is first.
Msg* msg_take(unsigned mask) {
    Msg* before = nullptr;
    for (Msg* m = queue.head; m; before = m, m = m->next) {
        if (m->window & ~mask) continue;
        if (before) before->next = m->next;
        else queue.head = m->next;
        // Taking the last record moves the tail back to its predecessor, or to null when the queue
        // is now empty.
        if (queue.tail == m) queue.tail = before;
        m->next = nullptr;
        return m;
    }
    return nullptr;
}

int msg_get(Msg* record, unsigned mask) {
    Msg* m = msg_take(mask);
    if (!m) return 0;
    // A yield message is used up but reported as "nothing", which ends the loop in main_loop_pass;
    // messages behind it wait for the next pass.
    if (m->number == MSG_YIELD) {
        msg_release(m);
        return 0;
    }
    record->window = m->window;
    record->number = m->number;
    record->p1 = m->p1;
    record->p2 = m->p2;
    record->extra1 = m->extra1;
    record->extra2 = m->extra2;
    msg_release(m);
    return 1;
}

int win_post(int w, uint16_t number, uint16_t p1, MsgParam p2) {
    Msg* m = msg_alloc();
    if (!m) return 0;
    m->window = static_cast<uint16_t>(w);
    m->number = number;
    m->p1 = p1;
    m->p2 = p2;
    msg_append(m);
    return 1;
}

// ---- keys ----

Msg* msg_poll_keyboard() {
    if (!bios_key_waiting()) return nullptr;
    // Without a record the key stays in the BIOS buffer for the next poll.
    Msg* m = msg_alloc();
    if (!m) return nullptr;
    m->number = MSG_KEY;
    uint16_t key = bios_read_key();
    uint8_t shift = bios_shift_flags();
    m->p1 = key;
    // Packs the key in the low 16 bits and the shift flags above: key 0x4800 with flags 0x02 gives
    // 0x00024800. win_default_proc unpacks the flags from there.
    m->p2 = static_cast<MsgParam>(key) | (static_cast<MsgParam>(shift) << 16);
    m->window = static_cast<uint16_t>(win_focused());
    msg_append(m);
    return m;
}

// Returns 1 for a command, 0 for a system key and -1 for a character, rewriting the record to
// match. Esc and Enter also carry a character in their low byte, so they must be tested before the
// low-byte check. There 0x1E61 becomes 0x61.
int msg_classify(Msg* record) {
    uint16_t key = record->p1;
    if (key == KEY_ESC) {
        record->number = MSG_SYSKEY;
        return 0;
    }
    if (key == KEY_ENTER || key == KEY_SHIFT_DEL) {
        record->number = MSG_COMMAND;
        return 1;
    }
    if (key & 0xFF) {
        record->p1 = key & 0xFF;
        return -1;
    }
    if (key == KEY_SHIFT_TAB || is_help_key(key)) {
        record->number = MSG_SYSKEY;
        return 0;
    }
    record->number = MSG_COMMAND;
    return 1;
}

int msg_translate(Msg* record) {
    int a = win_focused();
    record->window = static_cast<uint16_t>(a);
    int k = msg_classify(record);
    if (k == 1) return 1;
    if (k == -1) {
        // Only a key message produces a character message. The new message passes through here
        // too, and without this test it would queue another copy of itself endlessly.
        if (record->number == MSG_KEY) {
            // Without a record the character message is not made; the key
            // message itself still reaches the window.
            Msg* m = msg_alloc();
            if (m) {
                m->window = static_cast<uint16_t>(a);
                m->number = MSG_CHAR;
                m->p1 = record->p1;
                m->p2 = record->p2;
                msg_append(m);
            }
        }
        return 0;
    }
    if (is_help_key(record->p1)) win_send(WIN_HELP, MSG_SYSKEY, record->p1, record->p2);
    else call_proc(rec(a).proc, a, MSG_COMMAND, record->p1, record->p2);
    return 1;
}

// The window's own procedure goes first; a positive result means handled and keeps the default
// procedure from running. Zero or negative results from both come back as 0.
int msg_dispatch(Msg* record) {
    int w = record->window & 31;
    int16_t r = call_proc(rec(w).proc, w, record->number, record->p1, record->p2);
    if (r > 0) return r;
    r = call_proc(rec(w).default_proc, w, record->number, record->p1, record->p2);
    return r > 0 ? r : 0;
}

int16_t win_send(int w, uint16_t number, uint16_t p1, MsgParam p2) {
    return call_proc(rec(w).proc, w, number, p1, p2);
}

// ---- list navigation ----

int16_t win_default_proc(int w, uint16_t number, uint16_t p1, MsgParam p2) {
    if (number != MSG_COMMAND) return 0;
    // Shift makes the arrow keys scroll the list instead of moving the cursor.
    bool shift = ((p2 >> 16) & (KB_RIGHT_SHIFT | KB_LEFT_SHIFT)) != 0;
    switch (p1) {
    case KEY_SHIFT_TAB: {
        int w2 = win_next();
        if (w2 >= 0) win_redraw(w2);
        return 1;
    }
    case KEY_UP:
        if (shift) win_scroll_up(w, 1);
        else win_cursor_up(w);
        win_redraw(w);
        return 1;
    case KEY_DOWN:
        if (shift) win_scroll_down(w, 1);
        else win_cursor_down(w);
        win_redraw(w);
        return 1;
    case KEY_PGUP:
        win_page_up(w);
        return 1;
    case KEY_PGDN:
        win_page_down(w);
        return 1;
    default:
        return 0;
    }
}

// Searches upward from the focused window, wrapping from 31 to 0. The 32nd step lands on the
// starting window, so a sole open window finds itself, and -1 means none is open. With no focus
// (-1) the search starts at window 0.
int win_next() {
    int a = win_focused();
    int i = a;
    bool found = false;
    for (int n = 0; n < 32; ++n) {
        i = (i + 1) & 31;
        if (win_is_open(i)) {
            found = true;
            break;
        }
    }
    if (!found) return -1;
    win_focus(i);
    if (a >= 0) win_draw_frame(a);
    win_draw_frame(i);
    return i;
}

// ---- the main loop ----

void main_loop_pass() {
    msg_poll_keyboard();
    Msg record;
    // Also drains what handling adds, such as the character messages msg_translate appends, so
    // these are delivered in the same pass unless a yield comes first.
    while (msg_get(&record, ~0u)) {
        msg_translate(&record);
        msg_dispatch(&record);
    }
}

void main_loop() {
    for (;;) main_loop_pass();
}
