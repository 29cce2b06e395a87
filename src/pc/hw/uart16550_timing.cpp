// The 16550A in time: a paced line, whose bytes move at the programmed rate
// in the line's own time, and the character timeout of an unpaced one.
//
// On a paced line a received byte becomes due one character time after the
// last; while the program would serve the receiver (its interrupt enabled
// and, as the machine says, unmasked with interrupts on), due bytes that
// find the FIFO full wait in the cable, so a host that ran the program late
// loses nothing. Only time in which the program itself left the receiver
// unserved lets the FIFO overrun.
#include <algorithm>

#include "pc/backend/clock.h"
#include "pc/backend/serial_line.h"
#include "pc/hw/uart16550.h"
#include "pc/hw/uart16550_chip.h"

namespace {

// How far the line may run ahead of the program after it was late (a host
// that did not run it, a screen drawn): bytes due in that time come in as
// fast as the program then serves them.
constexpr uint64_t LATE_NS = 50'000'000;

// At most so many bytes move in one device run.
constexpr int MOVE_MAX = 4096;

}  // namespace

// `served`: the processor takes the chip's interrupt now (interrupts on, its
// 8259 line unmasked and not in service), as the machine sees it.
bool UartChip::receiver_served(bool served) const { return irq_gate && (ier & UART_IER_RDI) && served; }

// Bytes below the trigger level time out four character times after the
// last one came or was read, as on the chip; on an unpaced line the device
// run that finds them first starts the count.
void UartChip::watch_timeout() {
    if (!fifo_on || rx_count == 0 || rx_count >= trigger || timeout()) {
        rx_moved = false;
        return;
    }
    uint64_t now = clock_now_ns();
    if (rx_moved) {
        rx_moved = false;
        rx_mark_ns = now;
        return;
    }
    if (now - rx_mark_ns >= 4 * char_ns()) {
        set_timeout(true);
        rx_changed();
    }
}

void UartChip::service_paced(bool served, uint64_t now) {
    uint64_t elapsed = now - last_ns;
    last_ns = now;
    uint64_t ct = char_ns();
    bool moved = false;

    // Transmitter: one character per character time.
    tx_credit += elapsed;
    while (tsr_busy && tx_credit >= ct) {
        if (!loop() && !(lcr & UART_LCR_SBC) && line->tx_room() <= out_count) break;
        tx_credit -= ct;
        transmit(tsr);
        moved = true;
        tsr_busy = false;
        if (tx_count > 0) {
            tsr = tx_pop();
            tsr_busy = true;
        }
        tx_changed();
    }
    if (!tsr_busy) tx_credit = 0;

    // A byte received or read since the last run restarts the quiet time:
    // the program reads at the time of the run its access began with (a
    // read inside an interrupt routine at the run before the routine), so
    // the count starts there, and a read itself stores nothing for it.
    if (rx_moved) rx_quiet = 0;
    rx_moved = false;
    rx_quiet += elapsed;
    // Receiver; in loopback the line's bytes stay in the cable.
    bool unserved = !receiver_served(served);
    if (!loop()) {
        // Unserved time counts only between two device runs that both found
        // the receiver unserved: what happened in between is the program's.
        rx_lost = unserved && rx_unserved ? rx_lost + elapsed : 0;
        rx_credit += elapsed;
        size_t waiting = line->can_receive();
        int n = 0;
        uint8_t byte, errors;
        while (rx_credit >= ct && waiting > 0 && n < MOVE_MAX) {
            if (rx_count >= fifo_capacity()) {
                if (rx_lost < ct) break;   // the program would have served it: it waits
                rx_lost -= ct;             // the program let it overrun
            }
            if (line->receive(&byte, &errors, 1) == 0) break;
            rx_credit -= ct;
            receive(byte, line_marks ? errors : 0);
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
    if (fifo_on && rx_count > 0 && rx_quiet >= 4 * ct && !timeout()) {
        set_timeout(true);
        rx_changed();
    }
    // A program that polls sees the bytes without an interrupt: a device event.
    if (moved) ++events;
}

int64_t UartChip::next_event_ns(bool served, uint64_t now) const {
    int64_t ct = static_cast<int64_t>(char_ns());
    int64_t best = -1;
    auto consider = [&best](int64_t t) {
        if (t < 0) t = 0;
        if (best < 0 || t < best) best = t;
    };
    if (!paced) {
        // The character timeout of bytes below the trigger level.
        if (fifo_on && rx_count > 0 && rx_count < trigger && !timeout())
            consider(rx_moved ? 4 * ct : 4 * ct - static_cast<int64_t>(now - rx_mark_ns));
        return best;
    }
    uint64_t since = now - last_ns;
    if (tsr_busy) {
        // THR empties when the shift register takes the FIFO's last byte;
        // the transmitter empties one character later.
        int64_t first = ct - static_cast<int64_t>(tx_credit + since);
        consider(first + (tx_count > 0 ? (tx_count - 1) * ct : 0));
    }
    int64_t waiting = loop() ? 0 : static_cast<int64_t>(line->can_receive());
    if (waiting > 0 && rx_count < fifo_capacity()) {
        int64_t credit = static_cast<int64_t>(rx_credit + since);
        int64_t need = (fifo_on ? trigger : 1) - rx_count;
        if (need < 1 || !receiver_served(served)) need = 1;   // polled: each byte counts
        if (waiting >= need)
            consider(need * ct - credit);
        else if (fifo_on)
            consider((waiting + 4) * ct - credit);      // the last one times out
    }
    // A byte still coming from the cable restarts the timeout before it can
    // fire; the one after the last byte is counted above.
    bool byte_coming = waiting > 0 && rx_count < fifo_capacity();
    if (fifo_on && rx_count > 0 && !timeout() && !byte_coming)
        consider(4 * ct - static_cast<int64_t>((rx_moved ? 0 : rx_quiet) + since));
    return best;
}
