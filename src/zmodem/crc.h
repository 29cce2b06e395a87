#pragma once
// Table-driven CRC-16 (CCITT 0x1021, most significant bit first) and CRC-32
// (IEEE 802.3, reflected). Each class shares one 256-entry table, built when
// the first object is constructed. The update steps are inline so that the
// frame and subpacket code applies them per byte without a call.
#include <cstddef>
#include <cstdint>

class Crc16 {
public:
    explicit Crc16(uint16_t initial);
    void update(uint8_t byte) {
        value = static_cast<uint16_t>(table[value >> 8] ^ static_cast<uint16_t>(value << 8) ^ byte);
    }
    uint16_t value;

    static uint16_t table[256];
    static uint16_t built;
};

class Crc32 {
public:
    explicit Crc32(uint32_t initial);
    void update(uint8_t byte) { value = table[(value ^ byte) & 0xFF] ^ (value >> 8); }
    // The same as update() on each of n bytes in order: sixteen bytes a step
    // by carry-less multiplication where the processor has it, else eight
    // (slicing by eight: the per-byte table chain is what limits the rate).
    void update(const uint8_t* bytes, size_t n);
    uint32_t value;

    static uint32_t table[256];
    static uint32_t slices[8][256];   // slices[0] is table
    static uint16_t built;
};

constexpr uint32_t CRC32_RESIDUE = 0xDEBB20E3;
