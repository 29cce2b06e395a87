// The shell's command windows and the procedures that tie the other windows'
// procedures into the window table.
#include "shell/commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "files/files.h"
#include "hdredit/hdredit.h"
#include "mail/mail.h"
#include "pc/com_host.h"
#include "pc/dos/dos.h"
#include "pc/hw/cpu.h"
#include "pc/hw/keyboard.h"
#include "serial/pc8250.h"
#include "shell/shell.h"
#include "zmodem/zmodem.h"

char* send_list[17];

const char* const task_menu[6] = {"Task select", " Baudrate", " Parity", " Word length", " Stop bits", nullptr};
const char* const baud_menu[11] = {"Baud Rate Select", "    600", "   1200", "   2400", "   4800", "   9600",
                                   "  19200", "  38400", "  76800", " 115200", nullptr};
const char* const parity_menu[7] = {"Parity select", " Odd", " Even", " Mark", " Space", "  No", nullptr};
const char* const word_length_menu[6] = {"Word length", " 8 bits", " 7 bits", " 6 bits", " 5 bits", nullptr};
const char* const stop_bits_menu[4] = {"Stop bits", " 2 bits", " 1 bit", nullptr};

int16_t help_return = 0;
int16_t menu_requester = -1;
uint16_t menu_reply = 0;
RS232* commands_port = nullptr;

namespace {

// The sub-menus in task order, with the reply each one sends back.
struct SubMenu {
    const char* const* table;
    uint16_t reply;
    int rows;
};

const SubMenu SUB_MENUS[4] = {
    {baud_menu, MSG_USER0, 9},
    {parity_menu, MSG_USER1, 5},
    {word_length_menu, MSG_USER2, 4},
    {stop_bits_menu, MSG_USER3, 2},
};

// Written inside the interrupt service, read in the main program.
volatile uint16_t noted_status = 0;
volatile bool status_noted = false;

RS232& port() { return commands_port ? *commands_port : static_cast<RS232&>(serial_port); }

// Opens window `x` from window `from`: `from` is remembered on the focus stack.
void open_window(int from, int x) {
    win_push_focus(from);
    win_focus(x);
}

// Returns to the window on top of the focus stack and gives its number.
int return_to_previous() {
    int w = win_pop_focus();
    win_focus(w);
    return w;
}

MsgParam table_param(const char* const* table) { return reinterpret_cast<MsgParam>(table); }

void open_menu(const char* const* table, uint16_t reply) {
    win_send(WIN_MENU, MSG_MENU_FILL, WIN_ZMODEM, table_param(table));
    win_send(WIN_MENU, MSG_MENU_OPEN, WIN_ZMODEM, static_cast<MsgParam>(reply) << 16);
}

void open_task_menu() {
    open_menu(task_menu, MSG_TASK_CHOSEN);
    win_clear(WIN_STATUS);
    ListItem* line = win_add_line(WIN_STATUS, "", -1);
    if (line) line->text = edit_buffer;
}

int32_t decimal_after_blanks(const char* text) {
    while (*text == ' ') ++text;
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) value = value * 10u + static_cast<uint32_t>(*text - '0');
    return static_cast<int32_t>(value);
}

int16_t set_line_from_menu(uint16_t reply, uint16_t row) {
    const SubMenu& menu = SUB_MENUS[reply - MSG_USER0];
    if (row >= menu.rows) return 0;
    const char* text = menu.table[row + 1];
    RS232& line = port();
    int16_t code = 0;
    const char* prefix = "";
    const char* shown = text;
    switch (reply) {
    case MSG_USER0:
        prefix = "Set baud rate to ";
        code = line.set_line(decimal_after_blanks(text), -1, -1, -1);
        break;
    case MSG_USER1: {
        prefix = "Set parity to ";
        int blanks = 0;
        while (blanks < 5 && shown[0] == ' ') {
            ++shown;
            ++blanks;
        }
        code = line.set_line(-1, static_cast<unsigned char>(shown[0]), -1, -1);
        break;
    }
    case MSG_USER2:
        prefix = "Set word length to ";
        code = line.set_line(-1, -1, static_cast<int16_t>(decimal_after_blanks(text)), -1);
        break;
    default:
        prefix = "Set stop bits to ";
        code = line.set_line(-1, -1, -1, static_cast<int16_t>(decimal_after_blanks(text)));
        break;
    }
    edit_concat(prefix, shown, " returns status of: ", line.error_text(code));
    win_redraw(WIN_STATUS);
    return 0;
}

// Adds a line to the Zmodem window and keeps the newest line in view.
void zmodem_line(const char* text) {
    char* own = line_buffer_get();
    if (!own) return;
    mask_controls(own, 82, text);
    win_add_line(WIN_ZMODEM, own, 0);
    zmodem_window_show_newest();
}

// Which host line the port is on, and in what state, in one line.
void show_line_state() {
    RS232& p = port();
    int com = p.port_index >= 0 && p.port_index <= 3 ? p.port_index : 0;
    std::string where = machine_com_host().line_text(com);
    // A port that is not open has no settings or peer to show; the peer is
    // what the UART shows of it, carrier detect in the modem status.
    bool open = p.status >= 0 && (&p != &serial_port || serial_port.is_open());
    int carrier = open ? p.carrier() : -1;
    char text[128];
    if (carrier < 0) {
        std::snprintf(text, sizeof text, "COM%d: %s", com + 1, where.c_str());
    } else {
        char parity = p.line.parity > 0 ? p.line.parity : 'N';
        char state[64];
        std::snprintf(state, sizeof state, "%ld %d%c%d, %s", static_cast<long>(p.line.rate), p.line.word_length,
                      parity, p.line.stop_bits,
                      carrier > 0 ? "peer connected" : "peer not connected");
        std::snprintf(text, sizeof text, "COM%d: %s, %s", com + 1, where.c_str(), state);
        // A long path (a pty's link) would push the state out of the window:
        // then the state gets a line of its own.
        if (std::strlen(text) > win_table[WIN_ZMODEM].width) {
            std::snprintf(text, sizeof text, "COM%d: %s", com + 1, where.c_str());
            zmodem_line(text);
            std::snprintf(text, sizeof text, "COM%d: %s", com + 1, state);
        }
    }
    zmodem_line(text);
}

// A tcp: line that is not connected gets one more try before a transfer;
// the line-state row that follows says how it went. A new connection comes
// with a new UART, which the driver opens again: with the settings in force
// when the port was open, else with those of the start. False when the try
// failed on a port that is open on a line whose peer has gone.
bool try_line_again() {
    // Only the program's own port is on a machine's COM line.
    if (&port() != &serial_port) return true;
    PC8250& uart = serial_port;
    int com = uart.port_index >= 0 && uart.port_index <= 3 ? uart.port_index : 0;
    bool was_open = uart.is_open() && uart.status >= 0;
    LineSettings kept = uart.line;
    int tried = machine_com_host().reconnect(com);
    if (tried < 0) return true;
    if (tried == 0) return !was_open;
    if (was_open) {
        uart.open(uart.port_index, kept.rate, kept.parity, kept.word_length, kept.stop_bits, kept.dtr, kept.rts,
                  kept.xon_xoff, kept.rts_cts, kept.dtr_dsr, uart.irq_agent);
    } else {
        uart.open(uart.port_index, 19200, 'N', 8, 1, 1, 1, 0, 0, 0, uart.irq_agent);
        uart.xon_xoff(1);
    }
    return true;
}

// Esc stops the transfer; every other key pressed meanwhile is dropped, so
// that nothing acts on a window the user could not see.
bool esc_pressed() {
    // The idle wait of the plain key check would leave a paced line's bytes
    // unread for its length.
    while (bios_key_ready())
        if (bios_read_key() == KEY_ESC) return true;
    return false;
}

void drop_keys() {
    while (bios_key_waiting()) bios_read_key();
}

// Runs the batch with Esc as its stop, drops the keys pressed meanwhile and
// says how it ended. Without the engine (no memory at start-up) or without a
// line on the port it ends at once with that reason, not with time-outs. A
// send that fails says "Error sending file" before its closing line.
void run_transfer(bool sending, bool line_up) {
    const char* failed = nullptr;
    if (!line_up)
        failed = sending ? "Nothing sent: the line is not connected" : "Nothing received: the line is not connected";
    else if (!zmodem)
        failed = sending ? "Nothing sent: no memory for the transfer" : "Nothing received: no memory for the transfer";
    else if (port().status < 0)
        failed = sending ? "Nothing sent: the port has no line" : "Nothing received: the port has no line";
    if (failed) {
        if (sending) zmodem_line("Error sending file");
        zmodem_line(failed);
        return;
    }
    zmodem->stop_check = esc_pressed;
    int16_t result = sending ? zmodem->Send(send_list) : zmodem->Receive(nullptr);
    zmodem->stop_check = nullptr;
    drop_keys();
    if (sending && result == -1) zmodem_line("Error sending file");
    zmodem_line(zmodem->ClosingLine());
}

int16_t send_files() {
    for (char*& name : send_list) name = nullptr;
    for (int i = 0; i < 16; ++i) {
        win_select_index(WIN_SENDLIST, i);
        if (win_item_index(WIN_SENDLIST) != i) break;
        send_list[i] = win_item_text(WIN_SENDLIST);
        win_add_line(WIN_ZMODEM, send_list[i], -1);
    }
    bool line_up = try_line_again();
    show_line_state();
    win_add_line(WIN_ZMODEM, "Starting to send...", -1);
    run_transfer(true, line_up);
    return 1;
}

int16_t receive_files() {
    bool line_up = try_line_again();
    show_line_state();
    win_add_line(WIN_ZMODEM, "Starting to receive...", -1);
    run_transfer(false, line_up);
    return 1;
}

// Appends a line to the Email body and scrolls it into view if it fell below.
void body_note(const char* text) {
    ListItem* line = win_printf(WIN_BODY, "%s", text);
    Window& body = win_table[WIN_BODY];
    int below = 0;
    for (ListItem* p = body.first_visible; p && p != line; p = p->next) ++below;
    for (; line && below >= body.height && body.first_visible->next; --below)
        body.first_visible = body.first_visible->next;
    win_redraw(WIN_BODY);
}

// F2 loads the chosen entry by the path it was chosen under, wherever the
// current directory is now. A document gone since is named, and the one on
// the screen stays. A chosen folder is there: the loader refuses it itself.
void load_chosen() {
    char path[64];
    fm_node_path(path, sizeof path, chosen_node);
    DosFind find;
    const uint8_t any = DOS_A_RDONLY | DOS_A_HIDDEN | DOS_A_SYSTEM | DOS_A_DIR | DOS_A_ARCH;
    if (path[0] && dos_findfirst(path, &find, any) == 0) {
        load_mail(path);
        return;
    }
    char note[128];
    std::snprintf(note, sizeof note, "F2: %s is not there any more; nothing loaded", path);
    body_note(note);
}

const char* on_off(uint16_t status, uint16_t bit) { return (status & bit) ? "on" : "off"; }

}  // namespace

// ---- modem-status events ----

bool modem_status_pending() { return status_noted; }

void show_modem_status() {
    bool enabled = cpu_interrupts_enabled();
    cpu_disable();
    bool pending = status_noted;
    uint16_t status = noted_status;
    status_noted = false;
    if (enabled) cpu_enable();
    if (!pending) return;
    win_printf(WIN_ZMODEM, "Modem status: CTS %s, DSR %s, DCD %s, RI %s", on_off(status, 0x10), on_off(status, 0x20),
               on_off(status, 0x80), on_off(status, 0x40));
}

// ---- the Email body window ----

int16_t body_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2) {
    if (msg != MSG_COMMAND) return win_default_proc(w, msg, p1, p2);
    switch (p1) {
    case KEY_ESC:
        std::exit(0);
    case KEY_F2:
        if (chosen_node) load_chosen();
        return 1;
    case KEY_F3:
        open_window(WIN_BODY, WIN_HEADER);
        win_redraw(WIN_HEADER);
        return 1;
    case KEY_F4:
        open_window(WIN_BODY, WIN_MODEM);
        win_redraw(WIN_MODEM);
        return 1;
    case KEY_F5:
        open_window(WIN_BODY, WIN_ZMODEM);
        show_line_state();
        show_modem_status();
        win_redraw(WIN_ZMODEM);
        return 1;
    case KEY_F6:
        edit_fill(' ', 0);
        open_window(WIN_BODY, WIN_EDITOR);
        win_redraw(WIN_EDITOR);
        return 1;
    case KEY_F7:
        open_window(WIN_BODY, WIN_EDITHDR);
        win_send(WIN_EDITHDR, MSG_USER0, 0, 0);
        return 1;
    case KEY_F8:
        open_window(WIN_BODY, WIN_SENDLIST);
        win_draw_top(WIN_BODY);
        win_redraw(WIN_SENDLIST);
        return 1;
    case KEY_F9:
        open_window(WIN_BODY, WIN_FILES);
        win_draw_top(WIN_FILES);
        fm_list();
        win_redraw(WIN_FILES);
        return 1;
    case KEY_ALT_F10:
        open_window(WIN_BODY, WIN_POPUP);
        win_save_under(WIN_POPUP);
        win_redraw(WIN_POPUP);
        return 1;
    default:
        return win_default_proc(w, msg, p1, p2);
    }
}

// ---- Mail Header, Help, pop-up, Modem commands ----

int16_t header_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2) {
    if (msg == MSG_COMMAND && (p1 == KEY_ESC || p1 == KEY_F3)) {
        win_redraw(return_to_previous());
        return 1;
    }
    return win_default_proc(w, msg, p1, p2);
}

int16_t help_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2) {
    if (msg == MSG_SYSKEY && (p1 == KEY_ESC || p1 == KEY_F1)) {
        if (help_return != 0) {
            int back = help_return;
            win_focus(back);
            win_draw_top(WIN_HELP);
            win_redraw(back);
            help_return = 0;
        } else {
            help_return = static_cast<int16_t>(win_focused());
            win_focus(WIN_HELP);
            win_draw_top(WIN_HELP);
            win_redraw(WIN_HELP);
        }
        return 1;
    }
    return win_default_proc(w, msg, p1, p2);
}

int16_t popup_proc(int, uint16_t msg, uint16_t p1, MsgParam) {
    if (msg == MSG_COMMAND && p1 == KEY_ENTER) {
        return_to_previous();
        win_restore_under(WIN_POPUP);
    }
    // Nothing but Enter closes it, and nothing moves under it.
    return 1;
}

int16_t modem_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2) {
    if (msg != MSG_COMMAND) return win_default_proc(w, msg, p1, p2);
    win_clear(WIN_MODEM);
    win_add_line(WIN_MODEM, "No modem in this version!", -1);
    win_redraw(WIN_MODEM);
    if (p1 == KEY_ESC || p1 == KEY_F4) {
        int back = return_to_previous();
        win_draw_top(WIN_MODEM);
        win_redraw(back);
        return 1;
    }
    return win_default_proc(w, msg, p1, p2);
}

// ---- the ZMODEM window ----

int16_t zmodem_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2) {
    if ((w & 31) != WIN_ZMODEM) {
        // A modem-status event from inside the interrupt service: noted only,
        // nothing drawn, nothing allocated, no setting changed.
        if (msg == MSG_USER0) {
            noted_status = p1;
            status_noted = true;
        }
        return 0;
    }
    switch (msg) {
    case MSG_COMMAND:
        if (status_noted) {
            show_modem_status();
            win_redraw(WIN_ZMODEM);
        }
        switch (p1) {
        case KEY_ESC:
        case KEY_F5: {
            int back = return_to_previous();
            win_draw_top(WIN_ZMODEM);
            win_redraw(back);
            return 1;
        }
        case KEY_F4:
            open_window(WIN_ZMODEM, WIN_MODEM);
            win_redraw(WIN_MODEM);
            win_send(WIN_MODEM, MSG_COMMAND, KEY_F10, 0);
            return 1;
        case KEY_F8:
            open_window(WIN_ZMODEM, WIN_SENDLIST);
            win_draw_top(WIN_ZMODEM);
            win_redraw(WIN_SENDLIST);
            return 1;
        case KEY_F9:
            open_window(WIN_ZMODEM, WIN_FILES);
            win_draw_top(WIN_FILES);
            fm_list();
            win_redraw(WIN_FILES);
            return 1;
        case KEY_F10:
            open_task_menu();
            return 1;
        case KEY_SHIFT_F5:
            return send_files();
        case KEY_CTRL_F5:
            return receive_files();
        default:
            return win_default_proc(w, msg, p1, p2);
        }
    case MSG_TASK_CHOSEN:
        if (p1 > 3) return 0;
        open_menu(SUB_MENUS[p1].table, SUB_MENUS[p1].reply);
        return 1;
    case MSG_USER0:
    case MSG_USER1:
    case MSG_USER2:
    case MSG_USER3:
        return set_line_from_menu(msg, p1);
    default:
        return win_default_proc(w, msg, p1, p2);
    }
}

// ---- the menu window ----

int16_t menu_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2) {
    switch (msg) {
    case MSG_MENU_FILL: {
        auto table = reinterpret_cast<const char* const*>(p2);
        menu_requester = static_cast<int16_t>(p1);
        win_clear(WIN_MENU);
        win_set_title(WIN_MENU, table[0]);
        uint16_t rows = 0;
        for (const char* const* row = table + 1; *row; ++row, ++rows) win_add_line(WIN_MENU, *row, 0);
        win_table[WIN_MENU].height = rows;
        return 0;
    }
    case MSG_MENU_OPEN:
        menu_reply = static_cast<uint16_t>(p2 >> 16);
        win_save_under(WIN_MENU);
        win_focus(WIN_MENU);
        win_draw_top(menu_requester);
        win_redraw(WIN_MENU);
        return 0;
    case MSG_COMMAND:
        switch (p1) {
        case KEY_ESC:
        case KEY_ENTER:
        case KEY_F10: {
            // A menu that was never opened has nobody to answer.
            if (menu_requester < 0) return 1;
            int requester = menu_requester;
            win_focus(requester);
            win_restore_under(WIN_MENU);
            win_draw_top(requester);
            menu_requester = -1;
            win_send(requester, menu_reply, static_cast<uint16_t>(win_item_index(WIN_MENU)), 0);
            return 1;
        }
        case KEY_UP:
        case KEY_DOWN:
            return win_default_proc(w, msg, p1, 0);
        case KEY_LEFT:
        case KEY_RIGHT:
            return -1;
        default:
            return win_default_proc(w, msg, p1, p2);
        }
    default:
        return win_default_proc(w, msg, p1, p2);
    }
}

// ---- the table ----

void commands_install() {
    win_set_title(WIN_BODY, "Email body");
    win_set_title(WIN_SOURCE, "Source");
    win_set_title(WIN_DEST, "Destination");
    win_set_title(WIN_FILES, "Files manager");
    win_set_title(WIN_SENDLIST, "Files to send");
    win_set_title(WIN_HEADER, "Mail Header");
    win_set_title(WIN_EDITHDR, "Edit Header");
    win_set_title(WIN_HELP, "Help");
    win_set_title(WIN_MODEM, "Modem commands");
    win_set_title(WIN_ZMODEM, "Zmodem");
    win_set_title(WIN_STATUS, "Modem status");
    win_set_proc(WIN_BODY, body_proc);
    win_set_proc(WIN_FILES, fm_files_proc);
    win_set_proc(WIN_SENDLIST, fm_sendlist_proc);
    win_set_proc(WIN_HEADER, header_proc);
    win_set_proc(WIN_EDITHDR, hdr_edit_proc);
    win_set_proc(WIN_HELP, help_proc);
    win_set_proc(WIN_POPUP, popup_proc);
    win_set_proc(WIN_FIELD, field_edit_proc);
    win_set_proc(WIN_MODEM, modem_proc);
    win_set_proc(WIN_ZMODEM, zmodem_proc);
    win_set_proc(WIN_MENU, menu_proc);
    for (int16_t& entry : focus_stack) entry = WIN_BODY;
    for (char*& name : send_list) name = nullptr;
    help_return = 0;
    menu_requester = -1;
    menu_reply = 0;
    noted_status = 0;
    status_noted = false;
}

// Before the main function runs: the titles and procedures go into the table,
// and back in after every reset of it.
namespace {
const bool installed = (ui_set_installer(commands_install), commands_install(), true);
}
