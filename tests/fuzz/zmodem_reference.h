#pragma once
// The line's rules read plainly, over the bytes a fuzzer gives, for the header
// and data fuzzers to compare the engine with: the end of the bytes is every
// time-out. What the two readers share: taking a byte, flow control dropped,
// ZDLE escapes, and the two CRCs bit by bit.
#include <cstdint>

#include "zmodem/zmodem.h"

struct ReferenceBytes {
    const uint8_t* at;
    const uint8_t* end;

    int16_t byte() { return at < end ? *at++ : TIMEOUT; }
    static bool flow(int16_t c) { return c == 0x11 || c == 0x13 || c == 0x91 || c == 0x93; }

    // A plain XON and then the time-out: what noise left of a frame whose
    // end wants an answer, an error rather than a silence.
    int16_t escaped() {
        int16_t c;
        bool after_xon = false;
        for (;;) {
            c = byte();
            if (c == 0x11 || c == 0x91) after_xon = true;
            else if (c != 0x13 && c != 0x93) break;
        }
        if (c == TIMEOUT && after_xon) return ERROR;
        if (c != ZDLE) return c;
        for (;;) {
            c = byte();
            for (int more = 0; c == ZM_CAN && more < 3; ++more) c = byte();
            if (c == TIMEOUT) return TIMEOUT;
            if (c == ZM_CAN) return GOT_CANCEL;
            if (c >= ZCRCE && c <= ZCRCW) return static_cast<int16_t>(0x100 + c);
            if (c == ZRUB0) return 0x7F;
            if (c == ZRUB1) return 0xFF;
            if (flow(c)) continue;
            if ((c & 0x60) == 0x40) return c ^ 0x40;
            return ERROR;
        }
    }

    static uint32_t crc16(uint32_t crc, uint8_t b) {
        crc ^= static_cast<uint32_t>(b) << 8;
        for (int i = 0; i < 8; ++i) crc = ((crc << 1) ^ ((crc & 0x8000) ? 0x1021 : 0)) & 0xFFFF;
        return crc;
    }
    static uint32_t crc32_update(uint32_t crc, uint8_t b) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        return crc;
    }
};
