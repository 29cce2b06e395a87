#include "serial/ring.h"

#include "pc/dos.h"

uint16_t ring_peek(const RingBuffer* r, uint8_t* dest, int16_t n) {
    if (n <= 0) return 0;
    uint16_t copied = 0;
    uint16_t at = r->tail;
    uint16_t head = r->head;   // bytes the producer adds meanwhile may or may not be seen
    while (copied < static_cast<uint16_t>(n) && at != head) {
        dest[copied++] = r->data[at];
        ++at;
        if (at == 1024) at = 0;
    }
    return copied;
}

int32_t clock_ms() {
    DosTime t;
    dos_gettime(&t);
    return static_cast<int32_t>(t.hour) * 3600000 + static_cast<int32_t>(t.minute) * 60000 +
           static_cast<int32_t>(t.second) * 1000 + static_cast<int32_t>(t.hundredths) * 10;
}

int32_t clock_since(int32_t start) {
    int32_t d = clock_ms() - start;
    // The clock starts again at 0 at midnight: a wait begun before it has run
    // for the rest of that day plus the time since.
    if (d < 0) d += CLOCK_DAY_MS;
    return d;
}
