// Arbitrary line bytes from the peer into the header reader, through the real
// UART and the 8250 port, until the engine has taken them all. Every result
// must be a frame type or one of the reader's codes, the failures must leave
// their "Got" line, each call must agree with a plain reading of the rules
// over the same bytes (result, header bytes, position, status lines), and a
// header the engine sends itself must read back as it was sent.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zmodem_line.h"
#include "zmodem_reference.h"

namespace {

// The first byte: bits 0-1 the rate, bit 2 XON/XOFF handshaking on the port.
// Rates that move the garbage limit: below, at and above its 19200 cap.
const int32_t rates[4] = {2400, 9600, 19200, 38400};

bool reported(int16_t r) { return r == NO_CARRIER || r == TIMEOUT || r == ERROR || r == ZNAK || r == ZCAN; }

void check(FuzzZmodem* z, int16_t r, size_t lines_before) {
    bool frame = r >= 0 && r <= 0xFF;
    bool frame_end = r >= GOT_ZCRCE && r <= GOT_ZCRCW;
    FUZZ_MUST(frame || frame_end || r == ERROR || r == TIMEOUT || r == NO_CARRIER);
    FUZZ_MUST(!frame || z->rx_pos == Zmodem::HeaderValue(z->rx_header));
    if (reported(r)) {
        FUZZ_MUST(z->lines.size() > lines_before);
        FUZZ_MUST(z->lines.back() == std::string("Got ") + frame_name(r));
    }
}

// The header reader as its rules read, over the plain bytes, for comparison:
// the end of the bytes is every time-out.
struct Reference : ReferenceBytes {
    int32_t rate;
    uint8_t hdr[4];
    int32_t pos;
    bool crc32;
    std::vector<std::string> lines;

    int16_t stripped() {
        for (;;) {
            int16_t c = byte();
            if (c < 0) return c;
            c &= 0x7F;
            if (c != 0x11 && c != 0x13) return c;
        }
    }
    int16_t hex_pair() {
        int v = 0;
        for (int i = 0; i < 2; ++i) {
            int16_t c = stripped();
            if (c < 0) return c;
            int d = c - 0x30;
            if (d > 9) d = c - 0x57;
            if (d < 0 || d > 15) return ERROR;
            v = v * 16 + d;
        }
        return static_cast<int16_t>(v);
    }
    // Type, four data bytes, check bytes; each read by `next`.
    template <typename Next>
    int16_t body(Next next, int checks, bool wide) {
        uint32_t crc = wide ? 0xFFFFFFFFu : 0;
        int16_t type = 0;
        for (int i = 0; i < 5 + checks; ++i) {
            int16_t c = next();
            if (c < 0 || c > 0xFF) return c;
            if (i == 0) type = c;
            if (i >= 1 && i <= 4) hdr[i - 1] = static_cast<uint8_t>(c);
            crc = wide ? crc32_update(crc, static_cast<uint8_t>(c)) : crc16(crc, static_cast<uint8_t>(c));
        }
        if (crc != (wide ? 0xDEBB20E3u : 0u)) {
            lines.push_back("Bad CRC");
            return ERROR;
        }
        return type;
    }
    int16_t hex() {
        int16_t r = body([this] { return hex_pair(); }, 2, false);
        if (r < 0) return r;
        int16_t c = byte();
        if (c == 0x0D || c == 0x8D) byte();
        return r;
    }

    int16_t header() {
        int limit = 1400 + (rate > 19200 ? 19200 : rate);
        int cancels = 0;
        int16_t r;
        enum { START, PADS, KIND } step = START;
        bool reader = false;
        int16_t c = 0;
        int16_t pending = -1;   // a byte read ahead, judged at the start
        for (;;) {
            bool garbage = false;
            bool can = false;
            if (step == START) {
                c = pending >= 0 ? pending : byte();
                pending = -1;
                if (c == TIMEOUT) {
                    r = TIMEOUT;
                    break;
                }
                if (c == ZM_CAN) can = true;
                else if (c == ZPAD || c == (ZPAD | 0x80)) step = PADS;
                else garbage = true;
            } else if (step == PADS) {
                cancels = 0;
                do c = stripped();
                while (c == ZPAD);
                if (c == TIMEOUT) {
                    r = TIMEOUT;
                    break;
                }
                if (c == ZDLE) step = KIND;
                else garbage = true;
            } else {
                c = stripped();
                if (c == ZBIN || c == ZHEX || c == ZBIN32) {
                    crc32 = c == ZBIN32;
                    reader = true;
                    r = c == ZHEX ? hex() : body([this] { return escaped(); }, c == ZBIN32 ? 4 : 2, c == ZBIN32);
                    break;
                }
                if (c == TIMEOUT) {
                    r = TIMEOUT;
                    break;
                }
                if (c == ZM_CAN) can = true;
                else garbage = true;
            }
            if (can) {
                step = START;
                if (++cancels == 5) {
                    r = ZCAN;
                    break;
                }
                int16_t d = byte();
                if (d == TIMEOUT) continue;
                if (d == ZM_CAN) {
                    if (++cancels == 5) {
                        r = ZCAN;
                        break;
                    }
                    continue;
                }
                // A subpacket end that wants an answer: up to its check
                // bytes and XON are taken as garbage, and a quiet line then
                // means its sender waits. A header's start or two CANs stop
                // the taking and are judged as they come.
                if (d == ZCRCW) {
                    int16_t next = TIMEOUT, last = -1;
                    for (int k = 0; k < 10; ++k) {
                        next = byte();
                        if (next < 0 || next == ZPAD || next == (ZPAD | 0x80) || (next == ZM_CAN && last == ZM_CAN))
                            break;
                        last = next;
                        --limit;
                    }
                    if (next == TIMEOUT) {
                        r = ERROR;
                        break;
                    }
                    pending = next;
                    continue;
                }
                garbage = true;
            }
            if (garbage) {
                step = START;
                if (--limit <= 0) {
                    r = NO_CARRIER;
                    break;
                }
                cancels = 0;
            }
        }
        if (reader) pos = Zmodem::HeaderValue(hdr);
        if (r == GOT_CANCEL) r = ZCAN;
        if (r == NO_CARRIER || r == TIMEOUT || r == ERROR || r == ZNAK || r == ZCAN)
            lines.push_back(std::string("Got ") + frame_name(r));
        return r;
    }
};

void read_back(FuzzBench& b, int form, const uint8_t* head, bool xon_xoff) {
    FuzzZmodem* z = b.z;
    fuzz_reset(b, xon_xoff);
    uint8_t hdr[4];
    std::memcpy(hdr, head + 1, 4);
    int16_t type = head[0];
    z->crc32_tx = form == 2;
    if (form == 0) {
        z->SendHexHeader(type, hdr);
    } else {
        z->SendBinaryHeader(type, hdr);
    }
    std::string sent = b.line->take_sent();
    fuzz_peer_sends(b, sent.data(), sent.size());
    std::memset(z->rx_header, 0, 4);
    int16_t r = z->ReadHeader(z->rx_header);
    FUZZ_MUST(r == type);
    FUZZ_MUST(std::memcmp(z->rx_header, hdr, 4) == 0);
    FUZZ_MUST(z->crc32_rx == (form == 2));
    FUZZ_MUST(z->rx_pos == Zmodem::HeaderValue(hdr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FuzzBench& b = fuzz_bench();
    b.port->set_line(rates[data[0] & 3], -1, -1, -1);
    fuzz_reset(b, data[0] & 4);
    fuzz_peer_sends(b, data + 1, size - 1);
    // Without XON/XOFF handshaking the port hands every byte on, so the
    // reader must agree with the rules call by call.
    bool compare = !(data[0] & 4);
    Reference ref{{data + 1, data + size}, rates[data[0] & 3], {0, 0, 0, 0}, 0, false, {}};
    std::memset(b.z->rx_header, 0, 4);
    b.z->rx_pos = 0;
    b.z->crc32_rx = 0;
    // Each call takes at least one byte unless it times out on an empty line.
    for (size_t calls = 0; calls <= size + 1; ++calls) {
        size_t before = b.z->lines.size();
        int16_t r = b.z->ReadHeader(b.z->rx_header);
        check(b.z, r, before);
        if (compare) {
            ref.lines.clear();
            int16_t w = ref.header();
            FUZZ_MUST(r == w);
            FUZZ_MUST(std::memcmp(b.z->rx_header, ref.hdr, 4) == 0);
            FUZZ_MUST(b.z->rx_pos == ref.pos);
            FUZZ_MUST((b.z->crc32_rx != 0) == ref.crc32);
            FUZZ_MUST(std::vector<std::string>(b.z->lines.begin() + static_cast<long>(before), b.z->lines.end()) ==
                      ref.lines);
        }
        if (r == TIMEOUT && fuzz_drained(b)) break;
    }
    FUZZ_MUST(fuzz_drained(b));

    // The engine's own headers, in each form, from the input's first bytes.
    uint8_t head[5] = {0, 0, 0, 0, 0};
    std::memcpy(head, data + 1, size - 1 < 5 ? size - 1 : 5);
    for (int form = 0; form < 3; ++form) read_back(b, form, head, data[0] & 4);
    return 0;
}
