/*
 * Supplies the shared half of a serial port: fallbacks for optional primitives, merging of line
 * settings, error texts and the timed reads and writes. A timed operation wraps one non-blocking
 * primitive in a lambda and hands it to run_timed, which repeats it until it reports completion or
 * failure or the timeout expires, calling idle between tries. Byte counts travel through the count
 * member: the block primitives leave there what one call moved, and the timed wrappers add this up
 * and store the total at the end. A negative status stops a timed operation before it touches the
 * port.
 */
#include "serial/rs232.h"

#include <cstring>

#include "serial/ring.h"

int32_t port_return_zero() { return 0; }

// A null function becomes port_return_zero, so a hook set here can be called without a null test.
// Commands 1 and 2 succeed without changing anything.
int32_t port_control(PORT* port, int16_t command, int16_t, int32_t (*function)()) {
    switch (command) {
    case 1:
    case 2:
        return 0;
    case 3:
    case 5:
        port->hook_b = port_return_zero;
        return 0;
    case 4:
        port->hook_a = function ? function : port_return_zero;
        return 0;
    case 6:
        port->hook_a = port_return_zero;
        return 0;
    default:
        return -1;
    }
}

namespace {

// Values a port holds before anything was read from or set in the hardware:
// the program's own line, so that a setting changed before the port is opened
// is judged on its own.
constexpr LineSettings start_line = {19200, 'N', 8, 1, -1, -1, -1, -1, -1};

}  // namespace

// Both line records start equal, with -1 in the five modem and handshake fields because their
// state is not known yet. Status 0 lets the timed operations run.
RS232::RS232(int16_t index)
    : port_index(index), saved_line(start_line), line(start_line), status(0), count(0), elapsed(0) {
    control = port_control;
    hook_a = port_return_zero;
    hook_b = port_return_zero;
}

RS232::~RS232() = default;

// Fallbacks for what a port type may lack: a derived class overrides those it can do, and the rest
// answer -99 without touching the port.
int16_t RS232::send_break(int32_t) { return RS232_NOT_SUPPORTED; }
int16_t RS232::rx_overflow(int16_t) { return RS232_NOT_SUPPORTED; }
int16_t RS232::xon_xoff(int16_t) { return RS232_NOT_SUPPORTED; }
int16_t RS232::rts_cts(int16_t) { return RS232_NOT_SUPPORTED; }
int16_t RS232::dtr_dsr(int16_t) { return RS232_NOT_SUPPORTED; }
int16_t RS232::set_dtr(int16_t) { return RS232_NOT_SUPPORTED; }
int16_t RS232::set_rts(int16_t) { return RS232_NOT_SUPPORTED; }
int16_t RS232::peek_block(uint8_t*, uint16_t) { return RS232_NOT_SUPPORTED; }
int16_t RS232::rx_free() { return RS232_NOT_SUPPORTED; }
int16_t RS232::tx_count() { return RS232_NOT_SUPPORTED; }
int16_t RS232::purge_tx() { return RS232_NOT_SUPPORTED; }
// Zero lets a wait go on; an override that returns a negative value ends the wait with that value.
int16_t RS232::idle() { return 0; }

// Discards blocks of up to 32 bytes until a read moves none, so it depends on read_block setting
// count on each call. The read's own result is ignored; a nonzero status, positive ones included,
// ends the loop early.
int16_t RS232::purge_rx() {
    uint8_t scratch[33];
    do {
        if (status != 0) return status;
        read_block(scratch, 32);
    } while (count != 0);
    return 0;
}

const char* RS232::error_text(int16_t code) {
    switch (code) {
    case RS232_SUCCESS: return "Success";
    case RS232_WARNING: return "General Warning";
    case RS232_NOT_SUPPORTED: return "Function not supported";
    case RS232_TIMEOUT: return "Timeout";
    case RS232_BAD_BAUD: return "Illegal baud rate";
    case RS232_BAD_PARITY: return "Illegal parity setting";
    case RS232_BAD_WORD_LENGTH: return "Illegal word length";
    case RS232_BAD_STOP_BITS: return "Illegal stop bits";
    case RS232_BAD_LINE_NUMBER: return "Illegal line number";
    case RS232_NO_MODEM_RESPONSE: return "No modem response";
    case RS232_NO_TERMINATOR: return "No terminator";
    case RS232_NO_DTR_CONTROL: return "DTR control not supported";
    case RS232_NO_RTS_CONTROL: return "RTS control not supported";
    case RS232_NO_RTS_CTS: return "RTS/CTS handshaking not supported";
    case RS232_NO_DTR_DSR: return "DTR/DSR handshaking not supported";
    case RS232_NO_XON_XOFF: return "XON/XOFF handshaking not supported";
    case RS232_ERROR: return "General Error";
    case RS232_IRQ_IN_USE: return "IRQ line in use";
    case RS232_PORT_NOT_FOUND: return "Port not found";
    case RS232_PORT_IN_USE: return "Port in use";
    case RS232_BAD_IRQ: return "Illegal IRQ";
    case RS232_NO_MEMORY: return "Memory allocation error";
    default: return "???";
    }
}

// An argument of -1 keeps the field as it is. Merging rate 9600 and parity 'e' into 19200 N 8 1
// gives 9600 E 8 1. Values are not range-checked here.
void RS232::merge_line(LineSettings& s, int32_t rate, int16_t parity, int16_t word_length, int16_t stop_bits,
                       int16_t dtr, int16_t rts, int16_t xon_xoff, int16_t rts_cts, int16_t dtr_dsr) {
    if (rate != -1) s.rate = rate;
    if (parity != -1) {
        char c = static_cast<char>(parity);
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        s.parity = c;
    }
    if (word_length != -1) s.word_length = word_length;
    if (stop_bits != -1) s.stop_bits = stop_bits;
    if (dtr != -1) s.dtr = dtr;
    if (rts != -1) s.rts = rts;
    if (xon_xoff != -1) s.xon_xoff = xon_xoff;
    if (rts_cts != -1) s.rts_cts = rts_cts;
    if (dtr_dsr != -1) s.dtr_dsr = dtr_dsr;
}

namespace {

// What one attempt of a timed operation's primitive says.
constexpr int16_t ATTEMPT_AGAIN = 0;     // not complete: the timeout check, then idle
constexpr int16_t ATTEMPT_DONE = 1;      // complete
constexpr int16_t ATTEMPT_AT_ONCE = 2;   // not complete, and the next attempt follows at once
// (a negative value is the primitive's failure, which ends the operation)

}  // namespace

// Every timed operation: one attempt of the primitive, then the timeout check,
// then idle; idle's failure wins, then the primitive's own failure, then -98.
// The caller sets `count` from what its attempts moved.
template <typename Attempt>
inline int16_t RS232::run_timed(int32_t timeout, Attempt attempt) {
    // Cleared before the status test, so a refused call does not leave the previous operation's
    // figures behind.
    elapsed = 0;
    count = 0;
    if (status < 0) return status;
    int32_t start = clock_ms();
    int16_t idle_code = 0;
    int16_t outcome;
    for (;;) {
        outcome = attempt();
        // Skips both the clock and idle, so a steady run of bytes is not cut off by the timeout;
        // the limit is tested only after an attempt that asks to wait.
        if (outcome == ATTEMPT_AT_ONCE) continue;
        if (outcome != ATTEMPT_AGAIN) break;
        // Tested after the attempt, so a timeout of 0 still makes one try.
        if (timeout != -1 && clock_since(start) >= timeout) break;
        idle_code = idle();
        if (idle_code < 0) break;
    }
    elapsed = clock_since(start);
    // A failed idle leaves outcome at ATTEMPT_AGAIN, which would be reported as a timeout if this
    // test did not come first.
    if (idle_code < 0) return idle_code;
    if (outcome < 0) return outcome;
    return outcome == ATTEMPT_DONE ? 0 : RS232_TIMEOUT;
}

// A failure of read_byte does not end the wait early; it shows up as -98 once the time is over.
// With -1 as the timeout only a byte or a failing idle ends it.
int16_t RS232::read_byte_timed(int32_t timeout) {
    int16_t byte = -1;
    int16_t r = run_timed(timeout, [&] {
        byte = read_byte();   // every negative result is no byte yet
        return byte >= 0 ? ATTEMPT_DONE : ATTEMPT_AGAIN;
    });
    if (r < 0) return r;
    count = 1;
    return byte;
}

int16_t RS232::write_byte_timed(uint8_t byte, int32_t timeout) {
    int16_t r = run_timed(timeout, [&] {
        int16_t w = write_byte(byte);
        // Only -98 is worth another try; other negative codes end the operation at once.
        return w == RS232_TIMEOUT ? ATTEMPT_AGAIN : w < 0 ? w : ATTEMPT_DONE;
    });
    if (r < 0) return r;
    count = 1;
    return 0;
}

int16_t RS232::write_block_timed(const uint8_t* data, uint16_t length, int32_t timeout, const char* second) {
    // Length 0 means data is a zero-terminated string. It is not measured when the port has
    // failed, as nothing will be sent.
    if (status >= 0 && length == 0) length = static_cast<uint16_t>(std::strlen(reinterpret_cast<const char*>(data)));
    uint16_t moved = 0;
    int16_t r = run_timed(timeout, [&] {
        int16_t w = write_block(data, length);
        // Added up before the result is judged, so bytes accepted by a call that also reports an
        // error still count. If a call takes 4 of 10 bytes, data advances by 4 and 6 remain for
        // the next attempt.
        moved = static_cast<uint16_t>(moved + count);
        data += count;
        length = static_cast<uint16_t>(length - count);
        if (w < 0 && w != RS232_TIMEOUT) return w;
        if (length > 0) return ATTEMPT_AGAIN;
        if (!second) return ATTEMPT_DONE;
        // The second string follows at once, before any timeout check.
        data = reinterpret_cast<const uint8_t*>(second);
        length = static_cast<uint16_t>(std::strlen(second));
        second = nullptr;
        return ATTEMPT_AT_ONCE;
    });
    // Until here count holds only the last write's share.
    count = moved;
    return r;
}

int16_t RS232::read_block_timed(uint8_t* buffer, uint16_t n, int32_t timeout) {
    // Returning here rather than in run_timed leaves the caller's buffer untouched, without the
    // closing zero.
    if (status < 0) {
        elapsed = count = 0;
        return status;
    }
    uint16_t got = 0;
    int16_t r = run_timed(timeout, [&] {
        int16_t g = read_block(buffer + got, static_cast<uint16_t>(n - got));
        got = static_cast<uint16_t>(got + count);
        if (g < 0 && g != RS232_TIMEOUT) return g;
        return got == n ? ATTEMPT_DONE : ATTEMPT_AGAIN;
    });
    count = got;
    // Written after a timeout or error too, so the buffer needs n + 1 bytes.
    buffer[got] = 0;
    return r;
}

// Stores bytes until the last ones equal the terminator or limit is used up; both cases return 0.
// With terminator "\r\n", the input "OK\r\n" matches at 4 stored bytes, is cut back to 2 and
// leaves "OK" with count 2. The buffer needs limit + 1 bytes for the closing zero.
int16_t RS232::read_until(char* buffer, uint16_t limit, int32_t timeout, const char* terminator) {
    if (status < 0) {
        elapsed = count = 0;
        return status;
    }
    if (!terminator) terminator = "";
    size_t term_length = std::strlen(terminator);
    uint16_t stored = 0;
    bool matched = false;
    int16_t r = run_timed(timeout, [&] {
        if (limit == 0) return ATTEMPT_DONE;   // no room at all: nothing is read
        int16_t b = read_byte();
        if (b == RS232_TIMEOUT) return ATTEMPT_AGAIN;
        if (b < 0) return b;
        buffer[stored++] = static_cast<char>(b);
        // From here limit is the room left, not the caller's figure.
        --limit;
        if (stored >= term_length && std::memcmp(buffer + stored - term_length, terminator, term_length) == 0) {
            matched = true;
            return ATTEMPT_DONE;
        }
        // A byte that came goes straight to the next attempt.
        return limit == 0 ? ATTEMPT_DONE : ATTEMPT_AT_ONCE;
    });
    if (matched) stored = static_cast<uint16_t>(stored - term_length);
    count = stored;
    buffer[stored] = 0;
    return r;
}
