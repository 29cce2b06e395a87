// A small program on the emulated PC for the screen tests: draws a frame with
// a light red title, shows every key it reads as its BIOS code and shift
// flags, and ends the ways the real program does.
//   q: exit(0)   Q: exit(255)   w: "Message Wnoop" on standard output   K: abort()
// Its exit procedure appends to $PROBE_LOG whether the screen was still up.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pc/host/terminal.h"
#include "pc/hw/keyboard.h"
#include "pc/hw/video.h"
#include "pc/machine.h"

namespace {

void put_text(int row, int col, const char* text, uint8_t attr) {
    for (int i = 0; text[i]; ++i) {
        bios_set_cursor(row, col + i);
        bios_write_cells(static_cast<uint8_t>(text[i]), attr, 1);
    }
}

void exit_procedure() {
    const char* log = std::getenv("PROBE_LOG");
    if (!log) return;
    FILE* f = std::fopen(log, "a");
    if (!f) return;
    std::fprintf(f, "exit procedure, screen %s\n", terminal_input_fd() >= 0 ? "up" : "down");
    if (std::getenv("PROBE_SIGNAL_IN_EXIT")) {
        // A signal that comes while the exit procedures run, then a call into the machine.
        raise(SIGTERM);
        bios_set_cursor(0, 0);
        std::fprintf(f, "exit procedure finished\n");
    }
    std::fclose(f);
}

}  // namespace

int main() {
    if (!machine_start()) return 255;
    std::atexit(exit_procedure);
    // A double frame on rows 0..2, columns 0..39, title in light red.
    bios_set_cursor(0, 0);
    bios_write_cells(0xC9, 0x07, 1);
    bios_set_cursor(0, 1);
    bios_write_cells(0xCD, 0x07, 38);
    bios_set_cursor(0, 39);
    bios_write_cells(0xBB, 0x07, 1);
    put_text(0, 2, "Probe", 0x0C);
    bios_set_cursor(1, 0);
    bios_write_cells(0xBA, 0x07, 1);
    bios_set_cursor(1, 39);
    bios_write_cells(0xBA, 0x07, 1);
    bios_set_cursor(2, 0);
    bios_write_cells(0xC8, 0x07, 1);
    bios_set_cursor(2, 1);
    bios_write_cells(0xCD, 0x07, 38);
    bios_set_cursor(2, 39);
    bios_write_cells(0xBC, 0x07, 1);
    put_text(24, 0, "bottom row", 0x07);
    bios_set_cursor(24, 79);
    bios_write_cells(0xBC, 0x07, 1);   // the last cell of the screen
    put_text(1, 2, "ready", 0x0F);
    bios_set_cursor(10, 0);
    int count = 0;
    for (;;) {
        uint16_t key = bios_read_key();
        uint8_t flags = bios_shift_flags();
        char line[40];
        std::snprintf(line, sizeof line, "key %04X %02X #%d   ", key, flags, ++count);
        put_text(4, 0, line, 0x07);
        bios_set_cursor(10, 0);
        switch (key & 0xFF) {
        case 'q': std::exit(0);
        case 'Q': std::exit(255);
        case 'K': std::abort();
        case 'w': {
            const char text[] = "Message Wnoop\r\n";
            dos_stdout_write(text, sizeof text - 1);
            break;
        }
        default: break;
        }
    }
}
