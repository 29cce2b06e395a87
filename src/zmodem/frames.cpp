// Frame headers and data subpackets: escaping, hex and binary headers, and the
// subpacket reader and writer, with the CRC applied inline per byte.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pc/machine_trace.h"
#include "serial/ring.h"
#include "zmodem/crc.h"
#include "zmodem/zmodem.h"

namespace {

constexpr int32_t WRITE_TIMEOUT = 30000;
// A staged write looks for progress, the user's stop and a peer that has gone
// this often: a slow line's sender spends most of its time waiting for room.
constexpr int32_t WRITE_STEP = 100;
constexpr int32_t READ_TIMEOUT = 10000;
// A wait for the line goes in slices this long, so that a stop asked for or a
// peer that has gone ends it at once rather than at its time-out.
constexpr int32_t WAIT_SLICE = 100;
// A subpacket whose bytes stop after it began is taken as cut short once
// the quiet is STALL_GAPS times the longest pause seen inside one on this
// line so far, within STALL_FLOOR and STALL: prompt on a line that brings
// its bytes without pauses, patient on one that has shown them.
constexpr int32_t STALL = 1000;
constexpr int32_t STALL_FLOOR = 200;
constexpr int32_t STALL_GAPS = 4;
// Garbage bytes before the header after such a stall that tell the
// subpacket went on: more than a burst's remains of a header.
constexpr int32_t MISFIRE_GARBAGE = 64;
// Bytes after a subpacket end that wants an answer: its check (four bytes,
// each may be escaped) and an XON.
constexpr int WAITING_END_BYTES = 10;
// A receiver's output held this long by an XOFF is let go (see ReleaseNoiseHold).
constexpr int32_t NOISE_HOLD = 1000;

const uint8_t abort_sequence[20] = {
    0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18,
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,
};

// How SendEscaped treats each byte: 0 plain, 1 always escaped (ZDLE, the
// byte XOR 0x40), 2 escaped only after an at sign (CR, so that "@" CR never
// goes out plain), 3 sent as ZDLE ZRUB0 / ZRUB1 (0x7F, 0xFF). SendData's
// sixteen-byte path looks for the bytes of the plain table. A receiver that
// asks for its control characters escaped (ESCCTL) gets every byte of
// 0x00..0x1F and 0x80..0x9F escaped; one that asks for the eighth bit
// escaped (ESC8) gets that and 0x7F and 0xFF too: the other bytes with the
// eighth bit set have no escaped form in ZMODEM.
struct EscapeTable {
    uint8_t kind[256];
    constexpr explicit EscapeTable(int mode) : kind() {
        for (int b = 0; b < 256; ++b) kind[b] = 0;
        const int always[7] = {0x10, 0x11, 0x13, 0x18, 0x90, 0x91, 0x93};
        for (int b : always) kind[b] = 1;
        kind[0x0D] = 2;
        kind[0x8D] = 2;
        if (mode >= ESCAPE_CONTROLS)
            for (int b = 0; b < 256; ++b)
                if ((b & 0x60) == 0) kind[b] = 1;
        if (mode >= ESCAPE_EIGHTH_BIT) {
            kind[0x7F] = 3;
            kind[0xFF] = 3;
        }
    }
};
constexpr EscapeTable escape_tables[3] = {EscapeTable(ESCAPE_PLAIN), EscapeTable(ESCAPE_CONTROLS),
                                          EscapeTable(ESCAPE_EIGHTH_BIT)};

// The byte that follows ZDLE for an escaped byte.
constexpr uint8_t escaped_form(uint8_t b, uint8_t kind) {
    return kind == 3 ? (b == 0x7F ? ZRUB0 : ZRUB1) : static_cast<uint8_t>(b ^ 0x40);
}

const char hex_digits[] = "0123456789abcdef";

// Bytes the subpacket reader cannot store as they come: ZDLE and the
// flow-control characters the line may carry (dropped).
struct ReaderTable {
    bool special[256];
    constexpr ReaderTable() : special() {
        for (int b = 0; b < 256; ++b) special[b] = false;
        const int specials[5] = {ZDLE, ZM_XON, ZM_XOFF, 0x91, 0x93};
        for (int b : specials) special[b] = true;
    }
};
constexpr ReaderTable reader_table;

// Copies to d the bytes of the n at s that come before the first one the
// reader must treat apart, and says how many. With SSE2, sixteen bytes a
// step, stored whole (d must have room for n bytes): XON, XOFF and their
// high-bit forms are the bytes whose bits under 0x7D read 0x11.
size_t copy_plain(uint8_t* d, const uint8_t* s, size_t n) {
    size_t k = 0;
#if defined(__SSE2__)
    const __m128i mask = _mm_set1_epi8(0x7D);
    const __m128i flow = _mm_set1_epi8(0x11);
    const __m128i zdle = _mm_set1_epi8(static_cast<char>(ZDLE));
    for (; k + 16 <= n; k += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), v);
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_and_si128(v, mask), flow), _mm_cmpeq_epi8(v, zdle));
        int bits = _mm_movemask_epi8(hit);
        if (bits) return k + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
    }
#endif
    for (; k < n && !reader_table.special[s[k]]; ++k) d[k] = s[k];
    return k;
}

}  // namespace

// ---- the trace ----

namespace {

const char* data_end_name(int16_t r) {
    switch (r) {
    case GOT_ZCRCE: return "ZCRCE";
    case GOT_ZCRCG: return "ZCRCG";
    case GOT_ZCRCQ: return "ZCRCQ";
    case GOT_ZCRCW: return "ZCRCW";
    default: return frame_name(r);
    }
}

}  // namespace

bool Zmodem::tracing() { return machine_trace_on(); }

void Zmodem::TraceEvent(const char* format, ...) {
    if (!tracing()) return;
    char text[168];
    int at = std::snprintf(text, sizeof text, "%s ", sending_ ? "send" : "recv");
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + at, sizeof text - static_cast<size_t>(at), format, args);
    va_end(args);
    machine_trace(text);
}

// ---- line staging ----

uint16_t Zmodem::TakeStaged() {
    port->count = 0;
    port->read_block(rx_stage, sizeof rx_stage - 1);
    uint16_t got = port->count;
    return got > sizeof rx_stage - 1 ? 0 : got;
}

void Zmodem::FlushTx() {
    // A slow line may need more than one time-out for a block, so the wait
    // is for progress: a line that took no byte for a whole time-out is held
    // (an XOFF without its XON, CTS down). The transfer is then over, and
    // what it still sends is dropped at once instead of waiting again for
    // every block. Other write failures are left to the peer's answer (or
    // its absence).
    uint16_t at = 0;
    int32_t quiet = 0;   // ms since the line last took a byte
    while (!tx_held && at < tx_fill) {
        // Once the transfer is halted nothing waits: what the port takes goes.
        int16_t r = port->write_block_timed(tx_stage + at, static_cast<uint16_t>(tx_fill - at), halted ? 0 : WRITE_STEP);
        uint16_t moved = port->count;
        at = static_cast<uint16_t>(at + moved);
        tx_moved += moved;
        if (r != RS232_TIMEOUT) break;
        ProgressWhileWaiting();
        // The rest of the stage goes with the queue that a stop drops.
        if (Halted()) break;
        quiet = moved > 0 ? 0 : quiet + port->elapsed;
        ReleaseNoiseHold(quiet);
        if (quiet >= WRITE_TIMEOUT) {
            tx_held = 1;
            Status("Line held for %ld s (XOFF or CTS off), transfer ended", static_cast<long>(WRITE_TIMEOUT / 1000));
        }
    }
    tx_fill = 0;
}

void Zmodem::ReleaseNoiseHold(int32_t quiet) {
    // Held for a second: an XOFF made by noise in the sender's stream.
    if (sending_ || quiet < NOISE_HOLD || port->xon_xoff(-1) != 1) return;
    port->xon_xoff(0);
    port->xon_xoff(1);
}

Zmodem::Bound::Bound(Zmodem* z, int32_t ms) : z_(z), outer_(z->bound_), budget_(ms) { z->bound_ = this; }

Zmodem::Bound::~Bound() { z_->bound_ = outer_; }

int32_t Zmodem::WaitLeft() {
    if (!bound_) return INT32_MAX;
    int32_t now = clock_ms();
    int32_t left = INT32_MAX;
    for (Bound* b = bound_; b; b = b->outer_) {
        if (b->start_ < 0) b->start_ = now;
        int32_t since = now - b->start_;
        if (since < 0) since += CLOCK_DAY_MS;   // across midnight
        if (b->budget_ - since < left) left = b->budget_ - since;
    }
    return left > 0 ? left : 0;
}

int32_t Zmodem::LineTime(int32_t bytes) const {
    int64_t rate = port->line.rate > 0 ? port->line.rate : 19200;
    if (rate < 300) rate = 300;
    return static_cast<int32_t>(static_cast<int64_t>(bytes) * 10000 / rate);
}

int32_t Zmodem::AnswerTime() const { return READ_TIMEOUT + LineTime(GarbageAllowance()); }

int32_t Zmodem::QuietTime() const { return WAIT_SLICE + LineTime(16); }

int32_t Zmodem::StallTime() const {
    int32_t quiet = gap_ms_ < STALL / STALL_GAPS ? STALL_GAPS * gap_ms_ : STALL;
    if (quiet < STALL_FLOOR) quiet = STALL_FLOOR;
    return quiet + LineTime(16);
}

int16_t Zmodem::RefillRx(int32_t timeout) {
    FlushTx();
    uint16_t got = TakeStaged();
    // The queue count lets the machine run: what the line brought meanwhile
    // is taken without a timed wait, which would read the clock.
    if (got == 0 && port->rx_waiting() > 0) got = TakeStaged();
    if (got > 0) {
        rx_next = 0;
        rx_end = got;
        // A flood that never lets the reader wait still meets the deadline;
        // past it the bytes stay staged for the next read.
        if (bound_ && ++refills_ % 8 == 0 && WaitLeft() == 0) {
            if (tracing()) TraceEvent("deadline reached in a flood");
            return TIMEOUT;
        }
        rx_next = 1;
        return rx_stage[0];
    }
    rx_next = rx_end = 0;
    // A held line ends the transfer: nothing more is waited for.
    if (tx_held || halted) return TIMEOUT;
    if (bound_) {
        int32_t left = WaitLeft();
        if (left == 0) {
            if (tracing()) TraceEvent("deadline reached");
            return TIMEOUT;
        }
        if (timeout > left) timeout = left;
    }
    if (timeout <= WAIT_SLICE) {
        int16_t r = port->read_byte_timed(timeout);
        if (r >= 0) return r;
        Halted();
        return TIMEOUT;
    }
    int32_t start = clock_ms();
    for (;;) {
        int32_t left = timeout - clock_since(start);
        int16_t r = port->read_byte_timed(left < WAIT_SLICE ? (left > 0 ? left : 0) : WAIT_SLICE);
        if (r >= 0) {
            // Inside a subpacket (its reader waits less than a silence) the
            // pause is the line's own: the stall time follows it.
            if (byte_wait_ < READ_TIMEOUT) {
                int32_t paused = clock_since(start);
                if (paused > gap_ms_) gap_ms_ = paused;
            }
            return r;
        }
        if (r != RS232_TIMEOUT || Halted() || clock_since(start) >= timeout) {
            if (tracing()) TraceEvent("nothing came for %ld ms", static_cast<long>(clock_since(start)));
            return TIMEOUT;
        }
        WatchTxHold();
    }
}

void Zmodem::WatchTxHold() {
    if (sending_) return;
    // What we queued (a position request) waits in the port, held.
    int16_t queued = port->tx_count();
    if (queued <= 0 || queued != held_count_) {
        held_count_ = queued;
        if (queued > 0) held_since_ = clock_ms();
        return;
    }
    if (clock_since(held_since_) < NOISE_HOLD) return;
    ReleaseNoiseHold(NOISE_HOLD);
    held_count_ = -1;
}

bool Zmodem::Halted() {
    if (halted) return true;
    if (AskStop())
        halted = HALT_USER;
    else if (CarrierLost())
        halted = HALT_PEER_GONE;
    return halted != HALT_NONE;
}

const char* Zmodem::HaltReason() const {
    if (halted == HALT_USER) return stop_why ? stop_why : "cancelled by the user";
    return sending_ ? "the receiver has gone" : "the sender has gone";
}

int16_t Zmodem::FileFails(FileEnd how, const char* why) {
    EndFile(how, why);
    return ERROR;
}

int16_t Zmodem::FileHalted() {
    if (halted == HALT_PEER_GONE) Status("Carrier lost");
    if (halted == HALT_USER) {
        // The user's stop: what is still queued never goes (the abort that
        // follows must not wait behind it), so a file being sent got no
        // further than the subpacket that was leaving.
        uint32_t moved = tx_moved;
        uint32_t dropped = static_cast<uint32_t>(DropQueued());
        if (sending_) file_pos_ = SentAtMost(moved - dropped);
    }
    return FileFails(halted == HALT_USER ? FILE_CANCELLED : FILE_FAILED, HaltReason());
}

int32_t Zmodem::DropQueued() {
    tx_fill = 0;
    int16_t queued = port->tx_count();
    port->purge_tx();
    if (tracing()) TraceEvent("dropped %d queued bytes", static_cast<int>(queued));
    return queued > 0 ? queued : 0;
}

void Zmodem::MarkSent() {
    sent_marks[sent_mark_next] = SentMark{tx_moved, tx_pos};
    sent_mark_next = static_cast<uint8_t>((sent_mark_next + 1) % SENT_MARKS);
    if (sent_mark_count < SENT_MARKS) ++sent_mark_count;
}

int32_t Zmodem::SentAtMost(uint32_t left) const {
    // The first subpacket whose last byte had not left when the line was cut
    // is the furthest the data can have got.
    for (uint8_t k = 0; k < sent_mark_count; ++k) {
        const SentMark& m = sent_marks[(sent_mark_next + SENT_MARKS - sent_mark_count + k) % SENT_MARKS];
        if (static_cast<int32_t>(m.line - left) > 0) return m.pos;
    }
    return tx_pos;
}

void Zmodem::SendAbort() {
    // The abort reaches the peer first: nothing queued before it goes out.
    DropQueued();
    if (!tx_held) port->write_block_timed(abort_sequence, sizeof abort_sequence, WRITE_TIMEOUT);
}

int16_t Zmodem::RxWaiting() {
    int16_t queued = port->rx_waiting();
    int32_t staged = rx_end - rx_next;
    if (queued < 0) return staged > 0 ? static_cast<int16_t>(staged) : queued;
    return static_cast<int16_t>(staged + queued > 32767 ? 32767 : staged + queued);
}

void Zmodem::PurgeRx() {
    rx_next = rx_end = 0;
    port->purge_rx();
}

// ---- headers ----

void Zmodem::PutHeaderPos(int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    tx_header[0] = static_cast<uint8_t>(v);
    tx_header[1] = static_cast<uint8_t>(v >> 8);
    tx_header[2] = static_cast<uint8_t>(v >> 16);
    tx_header[3] = static_cast<uint8_t>(v >> 24);
}

int32_t Zmodem::HeaderValue(const uint8_t* hdr) {
    uint32_t v = static_cast<uint32_t>(hdr[0]) | static_cast<uint32_t>(hdr[1]) << 8 |
                 static_cast<uint32_t>(hdr[2]) << 16 | static_cast<uint32_t>(hdr[3]) << 24;
    return static_cast<int32_t>(v);
}

void Zmodem::SendHexByte(uint8_t b) {
    SendRaw(static_cast<uint8_t>(hex_digits[b >> 4]));
    SendRaw(static_cast<uint8_t>(hex_digits[b & 0x0F]));
}

void Zmodem::SendEscaped(uint8_t b) {
    uint8_t kind = escape_tables[escape_mode].kind[b];
    if (kind == 1 || kind == 3 || (kind == 2 && (last_sent & 0x7F) == 0x40)) {
        SendRaw(ZDLE);
        b = escaped_form(b, kind);
    }
    SendRaw(b);
    last_sent = b;
}

namespace {

// A header with CRC-16, as the hex and the binary form both carry it: the
// type, the four data bytes, then the CRC over them (with its two zero
// updates), high byte first.
void header_with_crc16(uint8_t out[7], int16_t type, const uint8_t* hdr) {
    out[0] = static_cast<uint8_t>(type);
    std::memcpy(out + 1, hdr, 4);
    Crc16 crc(0);
    for (int i = 0; i < 5; ++i) crc.update(out[i]);
    crc.update(0);
    crc.update(0);
    out[5] = static_cast<uint8_t>(crc.value >> 8);
    out[6] = static_cast<uint8_t>(crc.value);
}

}  // namespace

void Zmodem::SendHexHeader(int16_t type, const uint8_t* hdr) {
    SendRaw(ZPAD);
    SendRaw(ZPAD);
    SendRaw(ZDLE);
    SendRaw(ZHEX);
    uint8_t bytes[7];
    header_with_crc16(bytes, type, hdr);
    for (uint8_t b : bytes) SendHexByte(b);
    SendRaw(0x0D);
    SendRaw(0x8A);
    if (type != ZFIN && type != ZACK) SendRaw(ZM_XON);
    FlushTx();
    if (tracing()) TraceEvent("sent hex %s %ld", frame_name(type), static_cast<long>(HeaderValue(hdr)));
}

void Zmodem::SendBinaryHeader(int16_t type, const uint8_t* hdr) {
    SendRaw(ZPAD);
    SendRaw(ZDLE);
    uint8_t t = static_cast<uint8_t>(type);
    if (crc32_tx) {
        SendRaw(ZBIN32);
        Crc32 crc(0xFFFFFFFF);
        SendEscaped(t);
        crc.update(t);
        for (int i = 0; i < 4; ++i) {
            SendEscaped(hdr[i]);
            crc.update(hdr[i]);
        }
        uint32_t v = ~crc.value;
        for (int i = 0; i < 4; ++i) SendEscaped(static_cast<uint8_t>(v >> (8 * i)));
    } else {
        SendRaw(ZBIN);
        uint8_t bytes[7];
        header_with_crc16(bytes, type, hdr);
        for (uint8_t b : bytes) SendEscaped(b);
    }
    FlushTx();
    if (tracing()) TraceEvent("sent %s %ld", frame_name(type), static_cast<long>(HeaderValue(hdr)));
}

int16_t Zmodem::ReadByte(int32_t timeout) {
    if (rx_next < rx_end) return rx_stage[rx_next++];
    return RefillRx(timeout);
}

void Zmodem::UnreadByte(uint8_t b) {
    // The byte ReadByte gave last is either the one before rx_next in the
    // stage, or came alone while the stage was empty.
    if (rx_next > 0) {
        --rx_next;
        return;
    }
    rx_stage[0] = b;
    rx_next = 0;
    rx_end = 1;
}

int16_t Zmodem::ReadStripped() {
    for (;;) {
        int16_t ch = ReadByte(READ_TIMEOUT);
        if (ch < 0) return ch;
        ch &= 0x7F;
        if (ch != ZM_XON && ch != ZM_XOFF) return ch;
    }
}

int16_t Zmodem::ReadHexPair() {
    int16_t value = 0;
    for (int i = 0; i < 2; ++i) {
        int16_t ch = ReadStripped();
        if (ch < 0) return ch;
        int16_t d = static_cast<int16_t>(ch - 0x30);
        if (d > 9) d = static_cast<int16_t>(ch - 0x57);
        if (d < 0 || d > 15) return ERROR;
        value = static_cast<int16_t>(value * 16 + d);
    }
    return value;
}

int16_t Zmodem::ReadEscaped() {
    int16_t ch;
    int32_t wait = byte_wait_;
    bool after_xon = false;
    for (;;) {
        ch = ReadByte(wait);
        if (ch == ZDLE) break;
        if (ch == ZM_XON || ch == 0x91) {
            // A frame's bytes never hold a plain XON; the one that follows a
            // subpacket end that wants an answer does. Its end was lost in
            // noise, then, when the line falls quiet: the sender waits.
            after_xon = true;
            if (wait > QuietTime()) wait = QuietTime();
            continue;
        }
        if (ch == ZM_XOFF || ch == 0x93) continue;
        // No silence, then, but what the noise left of a frame.
        if (ch == TIMEOUT && after_xon) return ERROR;
        return ch;
    }
    for (;;) {
        ch = ReadByte(byte_wait_);
        if (ch < 0) return TIMEOUT;
        for (int more = 0; ch == ZM_CAN && more < 3; ++more) {
            ch = ReadByte(byte_wait_);
            if (ch < 0) return TIMEOUT;
        }
        if (ch == ZM_CAN) return GOT_CANCEL;
        if (ch >= ZCRCE && ch <= ZCRCW) return static_cast<int16_t>(0x100 + ch);
        if (ch == ZRUB0) return 0x7F;
        if (ch == ZRUB1) return 0xFF;
        if (ch == ZM_XON || ch == ZM_XOFF || ch == 0x91 || ch == 0x93) continue;   // the ZDLE still applies
        if ((ch & 0x60) == 0x40) return static_cast<int16_t>(ch ^ 0x40);
        return ERROR;
    }
}

// Both binary forms: the type, four header bytes and the CRC's bytes, the
// header stored as it comes; the CRC run over all of them leaves `good`.
template <typename Crc>
int16_t Zmodem::ReadBinaryHeaderWith(uint8_t* hdr, Crc crc, int checks, uint32_t good) {
    int16_t type = 0;
    for (int i = 0; i < 5 + checks; ++i) {
        int16_t ch = ReadEscaped();
        if (ch < 0 || ch > 0xFF) return ch;
        if (i == 0)
            type = ch;
        else if (i <= 4)
            hdr[i - 1] = static_cast<uint8_t>(ch);
        crc.update(static_cast<uint8_t>(ch));
    }
    if (crc.value != good) {
        Status("Bad CRC");
        return ERROR;
    }
    return type;
}

int16_t Zmodem::ReadBinaryHeader(uint8_t* hdr) { return ReadBinaryHeaderWith(hdr, Crc16(0), 2, 0); }

int16_t Zmodem::ReadBinaryHeader32(uint8_t* hdr) {
    return ReadBinaryHeaderWith(hdr, Crc32(0xFFFFFFFF), 4, CRC32_RESIDUE);
}

int16_t Zmodem::ReadHexHeader(uint8_t* hdr) {
    Crc16 crc(0);
    int16_t type = 0;
    for (int i = 0; i < 7; ++i) {
        int16_t ch = ReadHexPair();
        if (ch < 0) return ch;
        if (i == 0)
            type = ch;
        else if (i <= 4)
            hdr[i - 1] = static_cast<uint8_t>(ch);
        crc.update(static_cast<uint8_t>(ch));
    }
    if (crc.value != 0) {
        Status("Bad CRC");
        return ERROR;
    }
    int16_t ch = ReadByte(100);
    if (ch == 0x0D || ch == 0x8D) ReadByte(100);
    return type;
}

int32_t Zmodem::GarbageAllowance() const {
    int32_t rate = port->line.rate;
    if (rate > 19200) rate = 19200;
    if (rate < 0) rate = 0;
    return 1400 + rate;
}

int16_t Zmodem::ReadHeader(uint8_t* hdr) {
    int32_t garbage_left = GarbageAllowance();
    // Ends by its deadline whatever comes: every byte may reset a byte's
    // time-out, but not this.
    Bound bound(this, AnswerTime());
    int cancels = 0;
    int32_t wait = READ_TIMEOUT;
    int16_t result = TIMEOUT;
    bool have = false;   // ch already holds the next byte to judge at the start
    int16_t ch = 0;

    for (;;) {
        if (!have) ch = ReadByte(wait);
        have = false;
        bool garbage = false;
        if (ch == TIMEOUT) {
            result = wait == READ_TIMEOUT ? TIMEOUT : ERROR;
            break;
        }
        // A receiver that asked for a position gets a frame that ends in a
        // subpacket that wants an answer, then an XON: with the frame lost
        // in noise, its XON and a quiet line tell that its sender waits.
        // (After an acknowledgement the quiet is only the answer's way.)
        // An XON read first is no such sign: the trailer of a subpacket read
        // before the request.
        wait = position_asked && !sending_ && (ch == ZM_XON || ch == (ZM_XON | 0x80)) &&
                       garbage_left < GarbageAllowance()
                   ? QuietTime()
                   : READ_TIMEOUT;
        if (ch == ZM_CAN) {
        cancel:
            if (++cancels >= 5) {
                result = ZCAN;
                break;
            }
            ch = ReadByte(100);
            if (ch == TIMEOUT) continue;
            if (ch == ZM_CAN) {
                if (++cancels >= 5) {
                    result = ZCAN;
                    break;
                }
                continue;
            }
            if (ch == ZCRCW) {
                // A subpacket that wants an answer ended here, amid what
                // could not be read (a burst took its frame's header): its
                // sender now waits. Once its check bytes are in and the line
                // falls quiet, that is answered at once, not after a silence;
                // a stream whose bytes go on (seen from its middle) is read on.
                int16_t next = TIMEOUT, last = -1;
                for (int k = 0; k < WAITING_END_BYTES; ++k) {
                    next = ReadByte(QuietTime());
                    // A header's start, or two CANs (no escape): judged as they come.
                    if (next < 0 || next == ZPAD || next == (ZPAD | 0x80) || (next == ZM_CAN && last == ZM_CAN)) break;
                    last = next;
                    --garbage_left;
                }
                if (next == TIMEOUT) {
                    result = ERROR;
                    break;
                }
                ch = next;
                have = true;
                continue;
            }
            garbage = true;
        } else if (ch == ZPAD || ch == (ZPAD | 0x80)) {
            cancels = 0;
            do ch = ReadStripped();
            while (ch == ZPAD);
            if (ch == TIMEOUT) {
                result = TIMEOUT;
                break;
            }
            if (ch != ZDLE) {
                garbage = true;
            } else {
                ch = ReadStripped();
                if (ch == ZBIN) {
                    crc32_rx = 0;
                    result = ReadBinaryHeader(hdr);
                } else if (ch == ZHEX) {
                    crc32_rx = 0;
                    result = ReadHexHeader(hdr);
                } else if (ch == ZBIN32) {
                    crc32_rx = 1;
                    result = ReadBinaryHeader32(hdr);
                } else if (ch == ZM_CAN) {
                    goto cancel;
                } else if (ch == TIMEOUT) {
                    result = TIMEOUT;
                    break;
                } else {
                    garbage = true;
                }
                if (!garbage) {
                    rx_pos = HeaderValue(hdr);
                    if (result >= 0) position_asked = false;
                    break;
                }
            }
        } else {
            garbage = true;
        }
        if (garbage) {
            if (--garbage_left <= 0) {
                result = NO_CARRIER;
                break;
            }
            cancels = 0;
        }
    }

    if (result == GOT_CANCEL) result = ZCAN;
    // After a subpacket taken as cut short, the first header read meets the
    // rest of it before the sender's answer when its sender had only paused:
    // that pause is the line's own, and the next is waited out.
    if (stalled_ > 0 && GarbageAllowance() - garbage_left >= MISFIRE_GARBAGE && stalled_ > gap_ms_) {
        gap_ms_ = stalled_;
        if (tracing()) TraceEvent("a pause of %ld ms was the sender's own", static_cast<long>(stalled_));
    }
    stalled_ = 0;
    if (tracing())
        TraceEvent("read %s %ld, %ld garbage bytes", frame_name(result), static_cast<long>(result >= 0 ? rx_pos : 0),
                   static_cast<long>(GarbageAllowance() - garbage_left));
    if (result == NO_CARRIER || result == TIMEOUT || result == ERROR || result == ZNAK || result == ZCAN)
        Status("Got %s", frame_name(result));
    return result;
}

// ---- data subpackets ----

void Zmodem::SendData(const uint8_t* data, uint16_t length, uint8_t end) {
    Crc32 crc32(0xFFFFFFFF);
    Crc16 crc16(0);
    // Escape straight from the caller's data into the staging buffer, two
    // bytes of room per data byte, the CRC updated on the way.
    uint8_t last = static_cast<uint8_t>(last_sent);
    uint16_t fill = tx_fill;
    const bool c32 = crc32_tx != 0;
    const uint8_t* kinds = escape_tables[escape_mode].kind;
    const bool plain = escape_mode == ESCAPE_PLAIN;   // the sixteen-byte path knows only the plain table
    uint32_t r32 = crc32.value;
    uint16_t r16 = crc16.value;
    if (c32) {
        crc32.update(data, length);
        r32 = crc32.value;
    }
    for (uint16_t i = 0; i < length; ++i) {
#if defined(__SSE2__)
        // With the CRC-32 taken over the whole block, the plain bytes before
        // the next one the table escapes go out sixteen at a time: the
        // block is stored whole and what follows the first such byte is
        // written again. 0x11, 0x13 and their high-bit forms read 0x11 under
        // 0x7D; 0x10, 0x0D (a CR after '@') and their high-bit forms read as
        // themselves under 0x7F; ZDLE stands alone.
        while (c32 && plain && i + 16 <= length && static_cast<size_t>(fill) + 16 <= sizeof tx_stage - 2) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            __m128i low = _mm_and_si128(v, _mm_set1_epi8(0x7F));
            __m128i hit = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(0x7D)), _mm_set1_epi8(0x11)),
                             _mm_cmpeq_epi8(low, _mm_set1_epi8(0x10))),
                _mm_or_si128(_mm_cmpeq_epi8(low, _mm_set1_epi8(0x0D)),
                             _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(ZDLE)))));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(tx_stage + fill), v);
            int bits = _mm_movemask_epi8(hit);
            uint16_t k = bits ? static_cast<uint16_t>(__builtin_ctz(static_cast<unsigned>(bits))) : 16;
            fill = static_cast<uint16_t>(fill + k);
            i = static_cast<uint16_t>(i + k);
            if (k > 0) last = data[i - 1];
            if (bits) break;
        }
        if (i >= length) break;
#endif
        if (fill > sizeof tx_stage - 2) {
            tx_fill = fill;
            FlushTx();
            fill = 0;
        }
        uint8_t b = data[i];
        if (!c32) r16 = static_cast<uint16_t>(Crc16::table[r16 >> 8] ^ static_cast<uint16_t>(r16 << 8) ^ b);
        uint8_t kind = kinds[b];
        if (kind == 1 || kind == 3 || (kind == 2 && (last & 0x7F) == 0x40)) {
            tx_stage[fill++] = ZDLE;
            b = escaped_form(b, kind);
        }
        tx_stage[fill++] = b;
        last = b;
    }
    tx_fill = fill;
    last_sent = last;
    crc32.value = r32;
    crc16.value = r16;

    SendRaw(ZDLE);
    SendRaw(end);
    if (c32) {
        crc32.update(end);
        uint32_t v = ~crc32.value;
        for (int i = 0; i < 4; ++i) SendEscaped(static_cast<uint8_t>(v >> (8 * i)));
    } else {
        crc16.update(end);
        crc16.update(0);
        crc16.update(0);
        SendEscaped(static_cast<uint8_t>(crc16.value >> 8));
        SendEscaped(static_cast<uint8_t>(crc16.value));
    }
    if (end == ZCRCW) SendRaw(ZM_XON);
    FlushTx();
    if (end != ZCRCG && tracing()) TraceEvent("sent data %u %s", length, data_end_name(static_cast<int16_t>(0x100 + end)));
}

int16_t Zmodem::ReadData(uint8_t* buf, uint16_t length) {
    // A silence, or the line time of the longest subpacket (every byte
    // escaped) and a silence: a trickle cannot stretch it.
    Bound bound(this, READ_TIMEOUT + LineTime(2 * length + 16));
    int16_t r = crc32_rx ? ReadData32(buf, length) : ReadData16(buf, length);
    stalled_ = r == TIMEOUT && byte_wait_ < READ_TIMEOUT ? StallTime() - LineTime(16) : 0;
    byte_wait_ = READ_TIMEOUT;
    // The XON after a ZCRCW subpacket goes with it, when it is there.
    if (r == GOT_ZCRCW && rx_next < rx_end && (rx_stage[rx_next] & 0x7F) == ZM_XON) ++rx_next;
    if (r != GOT_ZCRCG && tracing()) TraceEvent("read data %u %s", rx_count, data_end_name(r));
    return r;
}

int16_t Zmodem::ReadData16(uint8_t* buf, uint16_t length) { return ReadDataCrc16(buf, length); }
int16_t Zmodem::ReadData32(uint8_t* buf, uint16_t length) { return ReadDataCrc32(buf, length); }

namespace {

// The reader's failure lines, shared by both CRC widths.
template <typename Z>
int16_t data_failure(Z* z, int16_t ch) {
    if (ch == GOT_CANCEL) {
        z->Status("Sender Canceled");
        return ZCAN;
    }
    if (ch == TIMEOUT) {
        z->Status("TIMEOUT");
        return TIMEOUT;
    }
    z->Status("Garbled data subpacket");
    return ch;
}

}  // namespace

int16_t Zmodem::ReadDataCrc16(uint8_t* buf, uint16_t length) {
    rx_count = 0;
    const int32_t stall = StallTime();
    uint16_t crc = 0;
    uint8_t* p = buf;
    uint8_t* const end = buf + length;
    const uint16_t* table = Crc16::table;
    Crc16 built(0);   // makes sure the table is there
    (void)built;
    // Data bytes are stored while the store position has not passed end, so
    // length + 1 bytes are taken; one more is too long.
    for (;;) {
        int16_t ch;
        // Plain data bytes straight from the staging buffer.
        if (rx_next < rx_end) {
            uint8_t b = rx_stage[rx_next];
            if (b != ZDLE && b != ZM_XON && b != ZM_XOFF && b != 0x91 && b != 0x93) {
                if (p > end) break;
                ++rx_next;
                *p++ = b;
                crc = static_cast<uint16_t>(table[crc >> 8] ^ static_cast<uint16_t>(crc << 8) ^ b);
                continue;
            }
        }
        // Once a subpacket has begun its bytes come without a pause: one
        // that stops for a while lost its end to noise, and its sender
        // waits (the first byte may be long in coming).
        byte_wait_ = p > buf ? stall : READ_TIMEOUT;
        ch = ReadEscaped();
        if (ch >= 0 && ch <= 0xFF) {
            if (p > end) break;
            *p++ = static_cast<uint8_t>(ch);
            crc = static_cast<uint16_t>(table[crc >> 8] ^ static_cast<uint16_t>(crc << 8) ^ ch);
            continue;
        }
        if (ch >= GOT_ZCRCE && ch <= GOT_ZCRCW) {
            int16_t result = ch;
            int got = 0;
            for (;;) {
                uint8_t low = static_cast<uint8_t>(ch);
                crc = static_cast<uint16_t>(table[crc >> 8] ^ static_cast<uint16_t>(crc << 8) ^ low);
                if (ch >= GOT_ZCRCE && ch <= GOT_ZCRCW) got = 0; else ++got;
                if (got == 2) break;
                ch = ReadEscaped();
                if (ch >= 0 && ch <= 0xFF) continue;
                if (ch >= GOT_ZCRCE && ch <= GOT_ZCRCW) {
                    // A second frame end restarts the check bytes.
                    result = ch;
                    continue;
                }
                return data_failure(this, ch);
            }
            if (crc != 0) {
                Status("Bad CRC");
                return ERROR;
            }
            rx_count = static_cast<uint16_t>(p - buf);
            return result;
        }
        return data_failure(this, ch);
    }
    Status("Data subpacket too long");
    return ERROR;
}

int16_t Zmodem::ReadDataCrc32(uint8_t* buf, uint16_t length) {
    rx_count = 0;
    const int32_t stall = StallTime();
    uint8_t* p = buf;
    uint8_t* const end = buf + length;
    const uint32_t* table = Crc32::table;
    // Data bytes are stored while the store position has not passed end, so
    // length + 1 bytes are taken; one more is too long.
    for (;;) {
        int16_t ch;
        if (rx_next < rx_end) {
            // The plain bytes of the staged run at once, as many as may still be stored.
            size_t avail = static_cast<size_t>(rx_end - rx_next);
            size_t room = p > end ? 0 : static_cast<size_t>(end - p) + 1;
            size_t k = copy_plain(p, rx_stage + rx_next, avail < room ? avail : room);
            p += k;
            rx_next = static_cast<uint16_t>(rx_next + k);
            if (rx_next == rx_end) continue;   // the run is used up: the next one comes through ReadEscaped
            if (!reader_table.special[rx_stage[rx_next]]) break;   // a plain byte with no room left
        }
        // Once a subpacket has begun its bytes come without a pause: one
        // that stops for a while lost its end to noise, and its sender
        // waits (the first byte may be long in coming).
        byte_wait_ = p > buf ? stall : READ_TIMEOUT;
        ch = ReadEscaped();
        if (ch >= 0 && ch <= 0xFF) {
            if (p > end) break;
            *p++ = static_cast<uint8_t>(ch);
            continue;
        }
        if (ch >= GOT_ZCRCE && ch <= GOT_ZCRCW) {
            // The check runs over the stored bytes in one piece: the runs
            // between escapes are too short to fold.
            Crc32 built(0xFFFFFFFF);
            built.update(buf, static_cast<size_t>(p - buf));
            uint32_t crc = built.value;
            int16_t result = ch;
            int got = 0;
            for (;;) {
                uint8_t low = static_cast<uint8_t>(ch);
                crc = table[(crc ^ low) & 0xFF] ^ (crc >> 8);
                if (ch >= GOT_ZCRCE && ch <= GOT_ZCRCW) got = 0; else ++got;
                if (got == 4) break;
                ch = ReadEscaped();
                if (ch >= 0 && ch <= 0xFF) continue;
                if (ch >= GOT_ZCRCE && ch <= GOT_ZCRCW) {
                    result = ch;
                    continue;
                }
                return data_failure(this, ch);
            }
            if (crc != CRC32_RESIDUE) {
                Status("Bad CRC");
                return ERROR;
            }
            rx_count = static_cast<uint16_t>(p - buf);
            return result;
        }
        return data_failure(this, ch);
    }
    Status("Data subpacket too long");
    return ERROR;
}
