// Arbitrary line bytes from the peer into the subpacket reader, with CRC-16
// and CRC-32, into buffers of exactly the size the callers give (1024 + 1 for
// file data, 32 + 1 for the attention sequence), until the engine has taken
// them all. Every result must be one of the reader's codes with its status
// line, each call must agree with a plain reading of the rules over the same
// bytes, and a subpacket the engine sends itself must read back byte for byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zmodem_line.h"
#include "zmodem_reference.h"

namespace {

bool frame_end(int16_t r) { return r >= GOT_ZCRCE && r <= GOT_ZCRCW; }

void check(FuzzZmodem* z, int16_t r, uint16_t length, size_t lines_before) {
    if (frame_end(r)) {
        FUZZ_MUST(z->rx_count <= length + 1);
        FUZZ_MUST(z->lines.size() == lines_before);
        return;
    }
    FUZZ_MUST(r == ZCAN || r == TIMEOUT || r == ERROR);
    FUZZ_MUST(z->rx_count == 0);
    FUZZ_MUST(z->lines.size() == lines_before + 1);
    const std::string& last = z->lines.back();
    FUZZ_MUST(r != ZCAN || last == "Sender Canceled");
    FUZZ_MUST(r != TIMEOUT || last == "TIMEOUT");
    FUZZ_MUST(r != ERROR || last == "Bad CRC" || last == "Garbled data subpacket" ||
              last == "Data subpacket too long");
}

// The subpacket reader as its rules read, over the plain bytes, for
// comparison: the end of the bytes is the time-out.
struct Reference : ReferenceBytes {
    bool crc32;
    std::string status;

    uint32_t crc;
    void update(uint8_t b) { crc = crc32 ? crc32_update(crc, b) : crc16(crc, b); }

    int16_t failure(int16_t c) {
        if (c == GOT_CANCEL) return status = "Sender Canceled", ZCAN;
        if (c == TIMEOUT) return status = "TIMEOUT", TIMEOUT;
        return status = "Garbled data subpacket", c;
    }

    // Result, the bytes stored and their count; too_long tells the one case
    // whose line position afterwards the rules leave open.
    int16_t read(uint8_t* buf, uint16_t length, uint16_t& count, bool& too_long) {
        count = 0;
        too_long = false;
        status.clear();
        crc = crc32 ? 0xFFFFFFFFu : 0;
        size_t p = 0;
        for (;;) {
            int16_t c = escaped();
            if (c >= 0 && c <= 0xFF) {
                if (p > length) {
                    too_long = true;
                    return status = "Data subpacket too long", ERROR;
                }
                buf[p++] = static_cast<uint8_t>(c);
                update(static_cast<uint8_t>(c));
                continue;
            }
            if (c < GOT_ZCRCE || c > GOT_ZCRCW) return failure(c);
            int16_t result = c;
            int checks = 0;
            for (;;) {
                update(static_cast<uint8_t>(c));
                checks = (c >= GOT_ZCRCE && c <= GOT_ZCRCW) ? 0 : checks + 1;
                if (checks == (crc32 ? 4 : 2)) break;
                c = escaped();
                if (c >= 0 && c <= 0xFF) continue;
                if (c >= GOT_ZCRCE && c <= GOT_ZCRCW) {
                    result = c;
                    continue;
                }
                return failure(c);
            }
            if (crc != (crc32 ? 0xDEBB20E3u : 0u)) return status = "Bad CRC", ERROR;
            count = static_cast<uint16_t>(p);
            // The XON that follows a subpacket end wanting an answer goes with it.
            if (result == GOT_ZCRCW && at < end && (*at & 0x7F) == 0x11) ++at;
            return result;
        }
    }
};

void read_back(FuzzBench& b, const uint8_t* data, uint16_t n, uint8_t end, bool xon_xoff) {
    FuzzZmodem* z = b.z;
    fuzz_reset(b, xon_xoff);
    z->crc32_tx = z->crc32_rx;
    z->last_sent = 0;
    z->SendData(data, n, end);
    std::string sent = b.line->take_sent();
    fuzz_peer_sends(b, sent.data(), sent.size());
    std::unique_ptr<uint8_t[]> buf(new uint8_t[1025]);
    int16_t r = z->ReadData(buf.get(), 1024);
    FUZZ_MUST(r == 0x100 + end);
    FUZZ_MUST(z->rx_count == n);
    FUZZ_MUST(std::memcmp(buf.get(), data, n) == 0);
    FUZZ_MUST(z->lines.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FuzzBench& b = fuzz_bench();
    FuzzZmodem* z = b.z;
    // The first byte: bit 0 CRC-32, bit 1 the attention's length, bits 2-3
    // the frame end sent back, bit 4 XON/XOFF handshaking on the port.
    uint8_t mode = data[0];
    z->crc32_rx = mode & 1;
    uint16_t length = (mode & 2) ? 32 : 1024;
    fuzz_reset(b, mode & 0x10);
    fuzz_peer_sends(b, data + 1, size - 1);
    // Exactly length + 1 bytes, so that a store past them is caught.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[length + 1]);
    // Without XON/XOFF handshaking the port hands every byte on, so the
    // reader must agree with the rules call by call, up to a subpacket too
    // long (after it the rules leave the position open).
    bool compare = !(mode & 0x10);
    Reference ref{{data + 1, data + size}, z->crc32_rx != 0, {}, 0};
    std::vector<uint8_t> want(length + 1);
    for (size_t calls = 0; calls <= size + 1; ++calls) {
        size_t before = z->lines.size();
        int16_t r = z->ReadData(buf.get(), length);
        check(z, r, length, before);
        if (compare) {
            uint16_t count;
            bool too_long;
            int16_t w = ref.read(want.data(), length, count, too_long);
            FUZZ_MUST(r == w);
            FUZZ_MUST(z->rx_count == count);
            FUZZ_MUST(std::memcmp(buf.get(), want.data(), count) == 0);
            if (ref.status.empty()) {
                FUZZ_MUST(z->lines.size() == before);
            } else {
                FUZZ_MUST(z->lines.size() > before && z->lines.back() == ref.status);
            }
            if (too_long) compare = false;
        }
        if (r == TIMEOUT && fuzz_drained(b)) break;
    }
    FUZZ_MUST(fuzz_drained(b));

    // The input's bytes as a subpacket of the engine's own, in the same CRC.
    uint16_t n = static_cast<uint16_t>(size - 1 > 1024 ? 1024 : size - 1);
    read_back(b, data + 1, n, static_cast<uint8_t>(ZCRCE + ((mode >> 2) & 3)), mode & 0x10);
    return 0;
}
