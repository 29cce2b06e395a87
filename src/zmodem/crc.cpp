#include "zmodem/crc.h"

uint16_t Crc16::table[256];
uint16_t Crc16::built = 0;
uint32_t Crc32::table[256];
uint32_t Crc32::slices[8][256];
uint16_t Crc32::built = 0;

Crc16::Crc16(uint16_t initial) {
    if (built == 0) {
        for (uint16_t i = 0; i < 256; ++i) {
            uint16_t crc = 0;
            uint16_t a = static_cast<uint16_t>(i << 8);
            for (int k = 0; k < 8; ++k) {
                if ((crc ^ a) & 0x8000)
                    crc = static_cast<uint16_t>((crc << 1) ^ 0x1021);
                else
                    crc = static_cast<uint16_t>(crc << 1);
                a = static_cast<uint16_t>(a << 1);
            }
            table[i] = crc;
        }
        built = 1;
    }
    value = initial;
}

Crc32::Crc32(uint32_t initial) {
    if (built == 0) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t a = i;
            for (int k = 0; k < 8; ++k) a = (a & 1) ? (a >> 1) ^ 0xEDB88320u : a >> 1;
            table[i] = a;
            slices[0][i] = a;
        }
        for (int k = 1; k < 8; ++k)
            for (int i = 0; i < 256; ++i)
                slices[k][i] = (slices[k - 1][i] >> 8) ^ table[slices[k - 1][i] & 0xFF];
        built = 1;
    }
    value = initial;
}

namespace {

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

void Crc32::update(const uint8_t* p, size_t n) {
    uint32_t crc = value;
    const auto& s = slices;
    for (; n >= 8; n -= 8, p += 8) {
        uint32_t one = le32(p) ^ crc;
        uint32_t two = le32(p + 4);
        crc = s[7][one & 0xFF] ^ s[6][(one >> 8) & 0xFF] ^ s[5][(one >> 16) & 0xFF] ^ s[4][one >> 24] ^
              s[3][two & 0xFF] ^ s[2][(two >> 8) & 0xFF] ^ s[1][(two >> 16) & 0xFF] ^ s[0][two >> 24];
    }
    for (; n > 0; --n) crc = table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    value = crc;
}
