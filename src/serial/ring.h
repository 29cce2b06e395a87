#pragma once
// A 1024-cell circular byte queue with one producer and one consumer, one of
// which runs in the UART interrupt service; 1023 bytes usable. head and tail
// are the whole state, each written with a single store.
#include <cstdint>

struct RingBuffer {
    volatile uint16_t head;   // next free cell; only the producer moves it
    volatile uint16_t tail;   // oldest byte held; only the consumer moves it
    uint8_t data[1024];
};

constexpr uint16_t RING_CAPACITY = 1023;   // bytes usable

constexpr int RING_FULL = -1;
constexpr int RING_EMPTY = -1;

// 0 on success, RING_FULL when full (the ring is left unchanged).
inline int ring_put(RingBuffer* r, uint8_t byte) {
    uint16_t head = r->head;
    uint16_t next = static_cast<uint16_t>(head + 1);
    if (next == 1024) next = 0;
    if (next == r->tail) return RING_FULL;
    r->data[head] = byte;
    r->head = next;
    return 0;
}

// The byte at the tail (0..255), or RING_EMPTY.
inline int ring_get(RingBuffer* r) {
    uint16_t t = r->tail;
    if (r->head == t) return RING_EMPTY;
    uint8_t b = r->data[t];
    ++t;
    if (t == 1024) t = 0;
    r->tail = t;
    return b;
}

inline uint16_t ring_used(const RingBuffer* r) {
    uint16_t h = r->head, t = r->tail;
    return h >= t ? static_cast<uint16_t>(h - t) : static_cast<uint16_t>(h + 1024 - t);
}

inline uint16_t ring_free(const RingBuffer* r) { return static_cast<uint16_t>(RING_CAPACITY - ring_used(r)); }

uint16_t ring_peek(const RingBuffer* r, uint8_t* dest, int16_t n);
// Takes up to n bytes from the tail in order; how many were taken. One
// consumer's bulk form of ring_get.
uint16_t ring_take(RingBuffer* r, uint8_t* dest, uint16_t n);
// Puts up to n bytes at the head in order until it is full; how many were
// put. The producer's bulk form of ring_put.
uint16_t ring_give(RingBuffer* r, const uint8_t* src, uint16_t n);

inline void ring_discard(RingBuffer* r) { r->tail = r->head; }

// Milliseconds since midnight from the DOS time of day (0..86,399,990).
int32_t clock_ms();

constexpr int32_t CLOCK_DAY_MS = 86400000;

// Milliseconds from `start` (a clock_ms value) to now; a wait that spans
// midnight counts on instead of going negative.
int32_t clock_since(int32_t start);
