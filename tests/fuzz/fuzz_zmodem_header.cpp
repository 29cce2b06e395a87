// Arbitrary line bytes from the peer into the header reader, through the real
// UART and the 8250 port, until the engine has taken them all. Every result
// must be a frame type or one of the reader's codes, the failures must leave
// their "Got" line, and a header the engine sends itself must read back as it
// was sent.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zmodem_line.h"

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
    // Each call takes at least one byte unless it times out on an empty line.
    for (size_t calls = 0; calls <= size + 1; ++calls) {
        size_t before = b.z->lines.size();
        int16_t r = b.z->ReadHeader(b.z->rx_header);
        check(b.z, r, before);
        if (r == TIMEOUT && fuzz_drained(b)) break;
    }
    FUZZ_MUST(fuzz_drained(b));

    // The engine's own headers, in each form, from the input's first bytes.
    uint8_t head[5] = {0, 0, 0, 0, 0};
    std::memcpy(head, data + 1, size - 1 < 5 ? size - 1 : 5);
    for (int form = 0; form < 3; ++form) read_back(b, form, head, data[0] & 4);
    return 0;
}
