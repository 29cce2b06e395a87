#pragma once
#include <cstdint>

// Turns what a tty with PARMRK delivers back into bytes and error bits:
// \377 \377 is a data byte 0xFF, \377 \0 \0 a break, \377 \0 c a byte with a
// parity error (framing error when the line has no parity). A mark may be
// split across reads, so the decoder keeps its state between calls.
class MarkDecoder {
public:
    // Feeds one byte; returns how many bytes (0..2) it completes in `bytes`,
    // with their error bits in `errors`.
    int feed(uint8_t in, bool parity_on, uint8_t bytes[2], uint8_t errors[2]);
    void reset() { state_ = 0; }

private:
    int state_ = 0;
};
