#include "zmodem/crc.h"

uint16_t Crc16::table[256];
uint16_t Crc16::built = 0;
uint32_t Crc32::table[256];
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
        }
        built = 1;
    }
    value = initial;
}
