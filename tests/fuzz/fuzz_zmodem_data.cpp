// Arbitrary line bytes from the peer into the subpacket reader, with CRC-16
// and CRC-32, into buffers of exactly the size the callers give (1024 + 1 for
// file data, 32 + 1 for the attention sequence), until the engine has taken
// them all. Every result must be one of the reader's codes with its status
// line, and a subpacket the engine sends itself must read back byte for byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "zmodem_line.h"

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
    for (size_t calls = 0; calls <= size + 1; ++calls) {
        size_t before = z->lines.size();
        int16_t r = z->ReadData(buf.get(), length);
        check(z, r, length, before);
        if (r == TIMEOUT && fuzz_drained(b)) break;
    }
    FUZZ_MUST(fuzz_drained(b));

    // The input's bytes as a subpacket of the engine's own, in the same CRC.
    uint16_t n = static_cast<uint16_t>(size - 1 > 1024 ? 1024 : size - 1);
    read_back(b, data + 1, n, static_cast<uint8_t>(ZCRCE + ((mode >> 2) & 3)), mode & 0x10);
    return 0;
}
