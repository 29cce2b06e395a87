#include <cstdio>
#include <cstring>

#include "ui/window.h"
#include "zmodem/zmodem.h"

// Indexed by code + 3, so the order must follow the result and frame constants: ZRPOS, 9, is entry
// 12.
const char* const frame_names[23] = {
    "No Carrier Detect", "TIMEOUT", "ERROR",
    "ZRQINIT", "ZRINIT", "ZSINIT", "ZACK", "ZFILE", "ZSKIP", "ZNAK", "ZABORT", "ZFIN", "ZRPOS",
    "ZDATA", "ZEOF", "ZFERR", "ZCRC", "ZCHALLENGE", "ZCOMPL", "ZCAN", "ZFREECNT", "ZCOMMAND", "ZSTDERR",
};

const char* frame_name(int16_t code) {
    if (code < -3 || code > 19) return "???";
    return frame_names[code + 3];
}

FileTransfer::FileTransfer(RS232* p) : port(p), file(nullptr), file_length(-1), bytes_done(-1) {
    local_name[0] = '\0';
    std::memset(buffer, 0, sizeof buffer);
}

void FileTransfer::StatusLine(char* text) {
    // A line wider than the window goes on after its last blank that fits,
    // on a row of its own, rather than under the frame.
    int width = win_table[WIN_ZMODEM].width;
    int len = static_cast<int>(std::strlen(text));
    if (width >= 20 && len > width) {
        int k = width;
        while (k > width / 2 && text[k] != ' ') --k;
        char* rest = text[k] == ' ' ? line_buffer_get() : nullptr;
        if (rest) {
            std::snprintf(rest, 82, "  %s", text + k + 1);
            text[k] = '\0';
            win_add_line(WIN_ZMODEM, text, 0);
            win_add_line(WIN_ZMODEM, rest, 0);
            KeepProgressLast();
            zmodem_window_show_newest();
            return;
        }
    }
    win_add_line(WIN_ZMODEM, text, 0);
    KeepProgressLast();
    zmodem_window_show_newest();
}

void FileTransfer::KeepProgressLast() {
    // The lines below the progress line move up one and it takes the last
    // place: the texts move, the items stay.
    ListItem* item = progress_item_;
    if (!item) return;
    char* progress = item->text;
    for (; item->next; item = item->next) item->text = item->next->text;
    item->text = progress;
    progress_item_ = item;
}

int FileTransfer::StatusV(const char* format, va_list args) {
    // Status lines hold 81 characters; the line keeps the pool buffer.
    char* text = line_buffer_get();
    // With no pool buffer the message is dropped and 0 returned.
    if (!text) return 0;
    int n = std::vsnprintf(text, 82, format, args);
    if (n < 0) {
        text[0] = '\0';
        n = 0;
    } else if (n > 81) {
        // vsnprintf returns the length it wanted: a 200-character message is cut to 81 and counts
        // as 81.
        n = 81;
    }
    // Names from the line reach the screen only masked.
    mask_controls(text, 82, text);
    StatusLine(text);
    return n;
}

int FileTransfer::Status(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = StatusV(format, args);
    va_end(args);
    return n;
}

int FileTransfer::Trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = StatusV(format, args);
    va_end(args);
    return n;
}

// The 0x4000 window holds until AwaitReceiverInit takes the receiver's from ZRINIT.
Zmodem::Zmodem(RS232* p)
    : FileTransfer(p), crc32_tx(0), crc32_rx(0), rx_pos(0), tx_pos(0), last_sync(0), rx_buffer_length(0x4000),
      eof_seen(0), invite_type(ZRINIT), rx_count(0), last_sent(0) {
    std::memset(rx_header, 0, sizeof rx_header);
    std::memset(tx_header, 0, sizeof tx_header);
    std::memset(attention, 0, sizeof attention);
}
