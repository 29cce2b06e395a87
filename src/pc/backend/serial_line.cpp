/*
 * Caps the request at can_receive() first, because receive() may not be asked for more.
 */
#include "pc/backend/serial_line.h"

size_t SerialLine::take(uint8_t* bytes, uint8_t* errors, size_t n) {
    size_t can = can_receive();
    return receive(bytes, errors, n < can ? n : can);
}
