// The command-line option tree and its handlers.
#include <cstdio>
#include <cstdlib>

#include "serial/pc8250.h"
#include "keytree/keytree.h"
#include "shell/shell.h"
#include "shell/startup.h"
#include "ui/window.h"

namespace {

// The argument being parsed, for the line that tells why it ends the program.
const char* current_argument = "";

// A value followed by more text ends the program at once; the reason is
// written on stderr once the terminal is back.
void require_end(KeyParse* state) {
    if (*state->cursor == '\0') return;
    char reason[160];
    std::snprintf(reason, sizeof reason, "%.60s: not a valid value (\"%.40s\" is left over)", current_argument,
                  state->cursor);
    shell_startup_fails(reason);
}

void show_result(const char* format, int16_t code) {
    win_printf(WIN_BODY, format, serial_port.error_text(code));
}

int16_t opt_baud(KeyParse* state) {
    keytree_read_number(state);
    require_end(state);
    show_result("Baud rate returns: %s", serial_port.set_line(state->number, -1, -1, -1));
    return 0;
}

int16_t opt_com(KeyParse* state) {
    keytree_read_number(state);
    require_end(state);
    if (static_cast<uint32_t>(state->number) > 3) {
        char reason[120];
        std::snprintf(reason, sizeof reason, "%.60s: no such port (COM= takes 0 to 3)", current_argument);
        shell_startup_fails(reason);
    }
    return 0;
}

int16_t opt_parity(KeyParse* state) {
    keytree_read_word(state);
    require_end(state);
    show_result("Parity returns: %s",
                serial_port.set_line(-1, static_cast<unsigned char>(state->word[0]), -1, -1));
    return 0;
}

int16_t opt_bits(KeyParse* state) {
    keytree_read_number(state);
    require_end(state);
    show_result("Word length returns: %s", serial_port.set_line(-1, -1, static_cast<int16_t>(state->number), -1));
    return 0;
}

int16_t opt_stop(KeyParse* state) {
    keytree_read_number(state);
    require_end(state);
    show_result("Stop bits returns: %s", serial_port.set_line(-1, -1, -1, static_cast<int16_t>(state->number)));
    return 0;
}

int16_t opt_word_only(KeyParse* state) {
    keytree_read_word(state);
    require_end(state);
    return 0;
}

// The root's chain, in the order the options are tried; every node is a leaf.
KeyNode opt_batch = {nullptr, nullptr, opt_word_only, 0, "BATCH="};
KeyNode opt_ini_node = {&opt_batch, nullptr, opt_word_only, 0, "INI="};
KeyNode opt_stop_node = {&opt_ini_node, nullptr, opt_stop, 0, "STOP="};
KeyNode opt_bits_node = {&opt_stop_node, nullptr, opt_bits, 0, "BITS="};
KeyNode opt_parity_node = {&opt_bits_node, nullptr, opt_parity, 0, "PARITY="};
KeyNode opt_com_node = {&opt_parity_node, nullptr, opt_com, 0, "COM="};
KeyNode opt_baud_node = {&opt_com_node, nullptr, opt_baud, 0, "BAUD="};

}  // namespace

KeyNode* const option_tree = &opt_baud_node;

int shell_options(int argc, char** argv) {
    KeyParse state{};
    for (int i = 1; i < argc; ++i) {
        current_argument = argv[i];
        win_add_line(WIN_BODY, argv[i], 0);
        win_cursor_down(WIN_BODY);
        win_redraw(WIN_BODY);
        const char* rest = keytree_parse(option_tree, 0, argv[i], 0, &state);
        if (rest) {
            win_printf(WIN_BODY, "Not a valid option: %s", rest);
            win_redraw(WIN_BODY);
            // The body's last line says why.
            shell_startup_ended(nullptr);
            return -1;
        }
    }
    return 0;
}
