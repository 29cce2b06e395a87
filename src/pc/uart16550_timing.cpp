// The 16550A on a paced line: bytes move at the programmed rate in the line's
// own time. A received byte becomes due one character time after the last;
// while the program would serve the receiver (its interrupt enabled and
// unmasked, interrupts on), due bytes that find the FIFO full wait in the
// cable, so a host that ran the program late loses nothing. Only time in
// which the program itself left the receiver unserved lets the FIFO overrun.
#include <time.h>

#include <algorithm>

#include "pc/cpu.h"
#include "pc/machine_events.h"
#include "pc/pic8259.h"
#include "pc/serial_line.h"
#include "pc/uart16550.h"
#include "pc/uart16550_chip.h"

namespace {

bool test_time = false;
uint64_t test_now_ns = 0;

// How far the line may run ahead of the program after it was late (a host
// that did not run it, a screen drawn): bytes due in that time come in as
// fast as the program then serves them.
constexpr uint64_t LATE_NS = 50'000'000;

// At most so many bytes move in one device run.
constexpr int MOVE_MAX = 4096;

}  // namespace

uint64_t uart_now_ns() {
    if (test_time) return test_now_ns;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void uart_use_test_time(bool on) {
    test_time = on;
    test_now_ns = 0;
}

void uart_advance_test_time(uint32_t microseconds) { test_now_ns += static_cast<uint64_t>(microseconds) * 1000u; }

bool UartChip::receiver_served() const {
    bool gate = (mcr & UART_MCR_OUT2) && !loop();
    return gate && (ier & UART_IER_RDI) && cpu_interrupts_enabled() && pic_line_unmasked(irq) &&
           !pic_line_in_service(irq);
}

void UartChip::service_paced(uint64_t now) {
    uint64_t elapsed = now - last_ns;
    last_ns = now;
    uint64_t ct = char_ns();
    bool moved = false;

    // Transmitter: one character per character time.
    tx_credit += elapsed;
    while (tsr_busy && tx_credit >= ct) {
        if (!loop() && !(lcr & UART_LCR_SBC) && line->tx_room() == 0) break;
        tx_credit -= ct;
        transmit(tsr);
        moved = true;
        tsr_busy = false;
        if (tx_count > 0) {
            tsr = tx_pop();
            tsr_busy = true;
        }
    }
    if (!tsr_busy) tx_credit = 0;

    rx_quiet += elapsed;   // receive() and RBR reads restart it
    // Receiver; in loopback the line's bytes stay in the cable.
    bool unserved = !receiver_served();
    if (!loop()) {
        // Unserved time counts only between two device runs that both found
        // the receiver unserved: what happened in between is the program's.
        rx_lost = unserved && rx_unserved ? rx_lost + elapsed : 0;
        rx_credit += elapsed;
        size_t waiting = line->rx_ready();
        int n = 0;
        uint8_t byte, errors;
        while (rx_credit >= ct && waiting > 0 && n < MOVE_MAX) {
            if (rx_count >= fifo_capacity()) {
                if (rx_lost < ct) break;   // the program would have served it: it waits
                rx_lost -= ct;             // the program let it overrun
            }
            if (!line->rx_pop(byte, errors)) break;
            rx_credit -= ct;
            receive(byte, errors);
            --waiting;
            ++n;
        }
        if (n && unserved) moved = true;
        // An idle cable brings nothing early; a served receiver keeps the
        // time a late host owes it.
        uint64_t keep = waiting == 0 && unserved ? ct : std::max(ct, LATE_NS);
        rx_credit = std::min(rx_credit, keep);
        rx_lost = std::min(rx_lost, rx_credit);
    }
    rx_unserved = unserved;
    // Four character times without a byte received or read: time out.
    if (fifo_on && rx_count > 0 && rx_quiet >= 4 * ct) timeout = true;
    // A program that polls sees the bytes without an interrupt: a device event.
    if (moved) machine_note_activity();
}

int64_t UartChip::next_event_ns(uint64_t now) const {
    uint64_t since = now - last_ns;
    int64_t ct = static_cast<int64_t>(char_ns());
    int64_t best = -1;
    auto consider = [&best](int64_t t) {
        if (t < 0) t = 0;
        if (best < 0 || t < best) best = t;
    };
    if (tsr_busy) {
        // THR empties when the shift register takes the FIFO's last byte;
        // the transmitter empties one character later.
        int64_t first = ct - static_cast<int64_t>(tx_credit + since);
        consider(first + (tx_count > 0 ? (tx_count - 1) * ct : 0));
    }
    if (!loop() && rx_count < fifo_capacity()) {
        int64_t waiting = static_cast<int64_t>(line->rx_ready());
        int64_t credit = static_cast<int64_t>(rx_credit + since);
        if (waiting > 0) {
            int64_t need = (fifo_on ? trigger : 1) - rx_count;
            if (need < 1 || !receiver_served()) need = 1;   // polled: each byte counts
            if (waiting >= need)
                consider(need * ct - credit);
            else if (fifo_on)
                consider((waiting + 4) * ct - credit);      // the last one times out
        }
    }
    // A byte still coming from the cable restarts the timeout before it can
    // fire; the one after the last byte is counted above.
    bool byte_coming = !loop() && rx_count < fifo_capacity() && line->rx_ready() > 0;
    if (fifo_on && rx_count > 0 && !timeout && !byte_coming)
        consider(4 * ct - static_cast<int64_t>(rx_quiet + since));
    return best;
}
