#pragma once
// The lock-free byte queues between the program thread and a host line's
// I/O thread.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

// Single producer, single consumer; capacity a power of two.
template <typename T>
class SpscQueue {
public:
    explicit SpscQueue(size_t capacity) : cells_(new T[capacity]), mask_(capacity - 1) {}

    size_t used() const {
        return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
    }
    size_t room() const { return mask_ + 1 - used(); }

    // Each side keeps its own copy of the other side's index and reads the
    // shared one only when the copy says full or empty, so a stream of bytes
    // does not pull the other side's cache line over once a byte.
    bool push(T value) {
        if (!push_unpublished(value)) return false;
        publish();
        return true;
    }

    // Producer side: a value the consumer sees only at the next publish(),
    // so that a stream of values moves the shared index once per burst, not
    // once per value (each move pulls the line away from a consumer that polls it).
    bool push_unpublished(T value) {
        size_t tail = tail_mine_;
        if (tail - head_seen_ > mask_) {
            head_seen_ = head_.load(std::memory_order_acquire);
            if (tail - head_seen_ > mask_) return false;
        }
        cells_[tail & mask_] = value;
        tail_mine_ = tail + 1;
        return true;
    }
    void publish() { tail_.store(tail_mine_, std::memory_order_release); }
    // Producer side: up to n values at once, published; how many fitted.
    size_t push_many(const T* in, size_t n) {
        size_t tail = tail_mine_;
        if (tail + n - head_seen_ > mask_ + 1) head_seen_ = head_.load(std::memory_order_acquire);
        size_t room = mask_ + 1 - (tail - head_seen_);
        if (n > room) n = room;
        T* cells = cells_.get();
        size_t at = tail & mask_;
        size_t first = n < mask_ + 1 - at ? n : mask_ + 1 - at;
        std::copy_n(in, first, cells + at);
        std::copy_n(in + first, n - first, cells);
        tail_mine_ = tail + n;
        publish();
        return n;
    }
    // Producer side: every value pushed so far, counted from the start.
    size_t pushed() const { return tail_mine_; }
    // Consumer side: every value taken so far, counted from the start.
    size_t taken() const { return head_.load(std::memory_order_relaxed); }
    // Producer side: room left counting the values not yet published.
    size_t producer_room() const { return mask_ + 1 - (tail_mine_ - head_.load(std::memory_order_acquire)); }

    bool pop(T& value) {
        size_t head = head_.load(std::memory_order_relaxed);
        // Empty, or a copy that peek/drop have left behind the head.
        if (tail_seen_ - head - 1 > mask_) {
            tail_seen_ = tail_.load(std::memory_order_acquire);
            if (tail_seen_ == head) return false;
        }
        value = cells_[head & mask_];
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

    // Takes up to n values at once; the shared tail is read only when the
    // copy holds fewer than n.
    size_t pop_many(T* out, size_t n) {
        size_t head = head_.load(std::memory_order_relaxed);
        size_t avail = tail_seen_ - head;
        if (avail > mask_ + 1 || avail < n) {
            tail_seen_ = tail_.load(std::memory_order_acquire);
            avail = tail_seen_ - head;
        }
        if (n > avail) n = avail;
        if (n == 0) return 0;
        const T* cells = cells_.get();
        size_t at = head & mask_;
        size_t first = n < mask_ + 1 - at ? n : mask_ + 1 - at;
        if (sizeof(T) == 1 && n == first && n >= 8 && n <= 16) {
            // A UART's FIFO at a time: two overlapping words, no call.
            uint64_t a, b;
            std::memcpy(&a, cells + at, 8);
            std::memcpy(&b, cells + at + n - 8, 8);
            std::memcpy(out, &a, 8);
            std::memcpy(out + n - 8, &b, 8);
        } else {
            copy_out(cells, at, first, n, out);
        }
        // The producer wrote the cells on another core, so each line is a
        // miss: ask for one a few lines ahead while these are used, as far as
        // the values published reach.
        size_t ahead = head + n + PREFETCH_AHEAD / sizeof(T);
        if (ahead - head < avail) __builtin_prefetch(cells + (ahead & mask_));
        head_.store(head + n, std::memory_order_release);
        return n;
    }

    // Takes exactly n values, 8 to 16 of them (a UART's FIFO), when the
    // cells hold them in one piece: two overlapping words, no call, so that
    // the caller keeps its registers. FIFO_TAKEN then; FIFO_NOTHING, and
    // nothing taken, when n is 0 or nothing is queued; FIFO_APART, and
    // nothing taken, for every other case (pop_many's).
    enum FifoTake { FIFO_NOTHING, FIFO_TAKEN, FIFO_APART };
    FifoTake pop_fifo(T* out, size_t n) {
        static_assert(sizeof(T) == 1);
        size_t head = head_.load(std::memory_order_relaxed);
        size_t avail = tail_seen_ - head;
        if (avail > mask_ + 1 || avail < n) {
            tail_seen_ = tail_.load(std::memory_order_acquire);
            avail = tail_seen_ - head;
        }
        if (avail == 0 || n == 0) return FIFO_NOTHING;
        size_t at = head & mask_;
        if (avail < n || n - 8 > 8 || n > mask_ + 1 - at) return FIFO_APART;
        const T* cells = cells_.get();
        uint64_t a, b;
        std::memcpy(&a, cells + at, 8);
        std::memcpy(&b, cells + at + n - 8, 8);
        std::memcpy(out, &a, 8);
        std::memcpy(out + n - 8, &b, 8);
        size_t ahead = head + n + PREFETCH_AHEAD;
        if (ahead - head < avail) __builtin_prefetch(cells + (ahead & mask_));
        head_.store(head + n, std::memory_order_release);
        return FIFO_TAKEN;
    }

    // Consumer side: copies up to n values without taking them.
    size_t peek(T* out, size_t n) {
        size_t head = head_.load(std::memory_order_relaxed);
        tail_seen_ = tail_.load(std::memory_order_acquire);
        size_t avail = tail_seen_ - head;
        if (n > avail) n = avail;
        const T* cells = cells_.get();
        size_t at = head & mask_;
        size_t first = n < mask_ + 1 - at ? n : mask_ + 1 - at;
        std::copy_n(cells + at, first, out);
        std::copy_n(cells, n - first, out + first);
        return n;
    }
    void drop(size_t n) {
        size_t head = head_.load(std::memory_order_relaxed) + n;
        // peek() saw a newer tail than the cached one: keep the cache from
        // falling behind head, or pop() would take cells that were never pushed.
        if (head > tail_seen_) tail_seen_ = head;
        head_.store(head, std::memory_order_release);
    }

private:
    // Out of line, so that the copy of a FIFO's run above calls nothing.
    [[gnu::noinline]] static void copy_out(const T* cells, size_t at, size_t first, size_t n, T* out) {
        std::copy_n(cells + at, first, out);
        std::copy_n(cells, n - first, out + first);
    }

    static constexpr size_t PREFETCH_AHEAD = 512;   // bytes
    std::unique_ptr<T[]> cells_;
    size_t mask_;
    alignas(64) std::atomic<size_t> head_{0};
    size_t tail_seen_ = 0;   // the consumer's copy of tail_
    alignas(64) std::atomic<size_t> tail_{0};
    size_t head_seen_ = 0;   // the producer's copy of head_
    size_t tail_mine_ = 0;   // the producer's tail, published or not
};
