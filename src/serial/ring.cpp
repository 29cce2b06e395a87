#include "serial/ring.h"

#include <cstring>

#include "pc/dos/dos.h"

namespace {

// Copies up to n bytes from the tail in at most two runs; `at` ends past the last one copied.
uint16_t copy_out(const RingBuffer* r, uint8_t* dest, uint16_t n, uint16_t& at) {
    uint16_t copied = 0;
    uint16_t head = r->head;   // bytes the producer adds meanwhile may or may not be seen
    at = r->tail;
    while (copied < n && at != head) {
        uint16_t run = static_cast<uint16_t>((head > at ? head : 1024) - at);
        if (run > n - copied) run = static_cast<uint16_t>(n - copied);
        std::memcpy(dest + copied, const_cast<const uint8_t*>(r->data) + at, run);
        copied = static_cast<uint16_t>(copied + run);
        at = static_cast<uint16_t>(at + run);
        if (at == 1024) at = 0;
    }
    return copied;
}

}  // namespace

uint16_t ring_peek(const RingBuffer* r, uint8_t* dest, int16_t n) {
    if (n <= 0) return 0;
    uint16_t at;
    return copy_out(r, dest, static_cast<uint16_t>(n), at);
}

uint16_t ring_take(RingBuffer* r, uint8_t* dest, uint16_t n) {
    uint16_t at;
    uint16_t copied = copy_out(r, dest, n, at);
    if (copied) r->tail = at;
    return copied;
}

uint16_t ring_give(RingBuffer* r, const uint8_t* src, uint16_t n) {
    uint16_t put = 0;
    uint16_t at = r->head;
    uint16_t tail = r->tail;   // cells the consumer frees meanwhile may or may not be used
    // One cell stays free: head == tail means empty.
    uint16_t last = tail == 0 ? 1023 : static_cast<uint16_t>(tail - 1);
    while (put < n && at != last) {
        uint16_t run = static_cast<uint16_t>((last > at ? last : 1024) - at);
        if (run > n - put) run = static_cast<uint16_t>(n - put);
        std::memcpy(r->data + at, src + put, run);
        put = static_cast<uint16_t>(put + run);
        at = static_cast<uint16_t>(at + run);
        if (at == 1024) at = 0;
    }
    if (put) r->head = at;
    return put;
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
