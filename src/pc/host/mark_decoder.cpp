// The error marks of a tty with PARMRK, back into bytes and their error bits.
#include "pc/host/mark_decoder.h"

#include "pc/backend/serial_line.h"

int MarkDecoder::feed(uint8_t in, bool parity_on, uint8_t bytes[2], uint8_t errors[2]) {
    switch (state_) {
    case 0:
        if (in == 0xFF) {
            state_ = 1;
            return 0;
        }
        bytes[0] = in;
        errors[0] = 0;
        return 1;
    case 1:
        if (in == 0x00) {
            state_ = 2;
            return 0;
        }
        state_ = 0;
        bytes[0] = 0xFF;
        errors[0] = 0;
        if (in == 0xFF) return 1;   // \377 \377: the data byte 0xFF
        // A lone \377 the tty did not double: keep it and the byte after it.
        bytes[1] = in;
        errors[1] = 0;
        return 2;
    default:
        state_ = 0;
        bytes[0] = in;
        errors[0] = in == 0 ? RX_BREAK : (parity_on ? RX_PARITY_ERROR : RX_FRAMING_ERROR);
        return 1;
    }
}
