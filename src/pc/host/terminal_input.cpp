// The terminal's input: read without waiting, decoded, put into the BIOS buffer.
#include "pc/host/terminal_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "pc/host/clock.h"
#include "pc/host/key_decoder.h"
#include "pc/host/terminal.h"
#include "pc/backend/keyboard.h"

namespace {

constexpr int ESCAPE_DELAY_MS = 25;
constexpr int READ_INTERVAL_MS = 2;

KeyDecoder decoder;
int64_t pending_since_ms = -1;   // when the decoder began holding an incomplete sequence
// Far enough back that the first service call reads at once, even with the clock at 0.
int64_t last_read_ms = -1000;

int64_t now_ms() { return static_cast<int64_t>(clock_now_ns() / 1000000); }

void take_keys(const BiosKey* keys, size_t n) {
    for (size_t i = 0; i < n; ++i) keyboard_push(keys[i].code, keys[i].flags);
}

}  // namespace

void terminal_input_read() {
    int fd = terminal_input_fd();
    int64_t now = now_ms();
    last_read_ms = now;
    if (fd >= 0) {
        // At most 8 reads of 256 bytes, 2048 in all, so steady input cannot hold the caller here.
        for (int rounds = 0; rounds < 8; ++rounds) {
            pollfd p{fd, POLLIN, 0};
            // Hang-up and error go on to read(), whose result tells whether the input is lost.
            if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) break;
            uint8_t bytes[256];
            ssize_t r = read(fd, bytes, sizeof bytes);
            if (r <= 0) {
                if (r < 0 && (errno == EINTR || errno == EAGAIN)) break;
                terminal_input_lost();  // the terminal is gone: stop watching it
                break;
            }
            BiosKey keys[sizeof bytes + 4];
            take_keys(keys, decoder.feed(bytes, static_cast<size_t>(r), keys, sizeof bytes + 4));
            // Each read that leaves a sequence incomplete starts the delay again.
            pending_since_ms = decoder.has_pending() ? now : -1;
            if (static_cast<size_t>(r) < sizeof bytes) break;
        }
    }
    // Outside the descriptor test, so a held sequence ends even after the input is lost. Pending
    // since 100 ms, it is kept at 124 and flushed at 125.
    if (decoder.has_pending() && pending_since_ms >= 0 && now - pending_since_ms >= ESCAPE_DELAY_MS) {
        BiosKey keys[4];
        take_keys(keys, decoder.flush_pending(keys, 4));
        pending_since_ms = -1;
    }
}

void terminal_input_service() {
    // Runs on every call into pc/, so the terminal is read only every few milliseconds.
    if (now_ms() - last_read_ms >= READ_INTERVAL_MS) terminal_input_read();
}

int64_t terminal_input_wait_limit_ns(int64_t ns) {
    if (pending_since_ms < 0) return ns;
    int64_t now = static_cast<int64_t>(clock_now_ns());
    // Pending since 100 ms with the clock at 110 ms leaves 15,000,000 ns; a wait of 40,000,000 is
    // cut to that, one of 5,000,000 stays. A delay already over gives 0.
    int64_t left = (pending_since_ms + ESCAPE_DELAY_MS) * 1000000 - now;
    return left < 0 ? 0 : left < ns ? left : ns;
}

void terminal_input_reset() {
    decoder.reset();
    pending_since_ms = -1;
    last_read_ms = -1000;
}

void keyboard_feed_for_test(const uint8_t* bytes, size_t n) {
    BiosKey keys[256];
    while (n > 0) {
        // Chunks of 200 bytes leave spare room in the 256 keys; 450 bytes go as 200, 200 and 50.
        // The decoder is flushed only after the last, so a sequence split between chunks stays
        // whole.
        size_t chunk = n < 200 ? n : 200;
        take_keys(keys, decoder.feed(bytes, chunk, keys, 256));
        bytes += chunk;
        n -= chunk;
    }
    BiosKey rest[4];
    take_keys(rest, decoder.flush_pending(rest, 4));
}
