#include "serial/isr.h"

#include <utility>

#include "pc/dos/dos.h"
#include "pc/hw/ioports.h"
#include "pc/hw/serial_reg.h"

IrqSlot irq_table[8];
uint16_t irq_attached = 0;

namespace {

constexpr uint16_t IRQ_LINES[8] = {2, 3, 4, 5, 7, 10, 11, 15};

constexpr uint16_t MASTER_COMMAND = 0x20;
constexpr uint16_t MASTER_MASK = 0x21;
constexpr uint16_t SLAVE_COMMAND = 0xA0;
constexpr uint16_t SLAVE_MASK = 0xA1;
constexpr uint8_t PIC_EOI = 0x20;

// Above this many bytes in the receive ring the service holds the peer.
constexpr uint16_t RX_HOLD_LEVEL = 768;

constexpr uint8_t XON = 0x11;
constexpr uint8_t XOFF = 0x13;

constexpr uint8_t VECTOR_CTRL_BREAK = 0x1B;
constexpr uint8_t VECTOR_CTRL_C = 0x23;

InterruptRoutine saved_ctrl_break = nullptr;
InterruptRoutine saved_ctrl_c = nullptr;
uint8_t saved_break_flag = 0;

// Entry routine of table entry I: the handler, then the end of interrupt to
// the controllers that raised the line; returning is the IRET.
template <int I>
void irq_entry() {
    IrqSlot& slot = irq_table[I];
    // A line being detached may still fire once between the handler's removal
    // and the mask: it only gets its end of interrupt.
    if (slot.handler) slot.handler(slot.argument);
    cpu_disable();
    if (slot.irq >= 8) outportb(SLAVE_COMMAND, PIC_EOI);
    outportb(MASTER_COMMAND, PIC_EOI);
}

template <int... I>
constexpr InterruptRoutine entry_for(int i, std::integer_sequence<int, I...>) {
    constexpr InterruptRoutine entries[] = {irq_entry<I>...};
    return entries[i];
}

void break_nop() {}

IrqSlot* find_slot(int16_t irq) {
    for (auto& slot : irq_table)
        if (slot.irq == irq) return &slot;
    return nullptr;
}

uint8_t vector_of(uint16_t irq) { return static_cast<uint8_t>(irq < 8 ? 0x08 + irq : 0x68 + irq); }
uint16_t mask_port_of(uint16_t irq) { return irq < 8 ? MASTER_MASK : SLAVE_MASK; }
uint8_t mask_bit_of(uint16_t irq) { return static_cast<uint8_t>(1u << (irq % 8)); }

}  // namespace

void isr_init() {
    for (int i = 0; i < 8; ++i) {
        irq_table[i] = IrqSlot{IRQ_LINES[i], nullptr, nullptr, entry_for(i, std::make_integer_sequence<int, 8>{}),
                               nullptr, 0};
    }
    irq_attached = 0;
    saved_ctrl_break = nullptr;
    saved_ctrl_c = nullptr;
    saved_break_flag = 0;
}

namespace {
// The table is ready before any static constructor can attach a line.
struct TableSetUp {
    TableSetUp() { isr_init(); }
} table_set_up;
}  // namespace

InterruptRoutine set_vector(uint8_t number, InterruptRoutine routine) {
    InterruptRoutine previous = dos_get_vector(number);
    dos_set_vector(number, routine);
    return previous;
}

void break_keys_off() {
    saved_ctrl_break = set_vector(VECTOR_CTRL_BREAK, break_nop);
    saved_ctrl_c = set_vector(VECTOR_CTRL_C, break_nop);
    saved_break_flag = dos_get_break_flag();
    dos_set_break_flag(0);
}

void break_keys_on() {
    dos_set_vector(VECTOR_CTRL_BREAK, saved_ctrl_break);
    dos_set_vector(VECTOR_CTRL_C, saved_ctrl_c);
    dos_set_break_flag(saved_break_flag);
}

int16_t irq_install(int16_t irq, void* argument, IrqHandler handler) {
    IrqSlot* slot = find_slot(irq);
    if (!slot) return -196;
    if (slot->handler) return -199;
    if (irq_attached++ == 0) break_keys_off();
    slot->argument = argument;
    slot->handler = handler;
    slot->previous_vector = set_vector(vector_of(slot->irq), slot->entry);
    uint16_t port = mask_port_of(slot->irq);
    uint8_t bit = mask_bit_of(slot->irq);
    uint8_t mask = inportb(port);
    slot->previous_mask = mask & bit;
    outportb(port, static_cast<uint8_t>(mask & ~bit));
    return 0;
}

int16_t irq_remove(int16_t irq) {
    IrqSlot* slot = find_slot(irq);
    if (!slot || !slot->handler) return 0;
    slot->argument = nullptr;
    slot->handler = nullptr;
    uint16_t port = mask_port_of(slot->irq);
    uint8_t bit = mask_bit_of(slot->irq);
    uint8_t mask = inportb(port);
    outportb(port, static_cast<uint8_t>((mask & ~bit) | (slot->previous_mask & bit)));
    dos_set_vector(vector_of(slot->irq), slot->previous_vector);
    if (--irq_attached == 0) break_keys_on();
    return 1;
}

void kick_tx(UartState* s) {
    cpu_disable();
    if (s->tx_busy == 0) {
        int byte = -1;
        if (s->control_char != -1) {
            byte = s->control_char;
            s->control_char = -1;
        } else if (s->held_by_peer == 0) {
            byte = ring_get(&s->tx);
        }
        if (byte >= 0) {
            outportb(static_cast<uint16_t>(s->base + UART_TX), static_cast<uint8_t>(byte));
            s->tx_busy = 1;
        }
    }
    cpu_enable();
}

namespace {

void serve_line_status(UartState* s) {
    ++s->lsr_interrupts;
    s->line_errors |= inportb(static_cast<uint16_t>(s->base + UART_LSR));
}

void serve_modem_status(UartState* s) {
    ++s->msr_interrupts;
    uint8_t msr = inportb(static_cast<uint16_t>(s->base + UART_MSR));
    s->msr = msr;
    if ((s->handshake & 0x02) && (msr & UART_MSR_DCTS)) {
        if (msr & UART_MSR_CTS) {
            if (s->held_by_peer & 0x02) {
                s->held_by_peer &= ~0x02;
                kick_tx(s);
            }
        } else {
            s->held_by_peer |= 0x02;
        }
    }
    if ((s->handshake & 0x01) && (msr & UART_MSR_DDSR)) {
        if (msr & UART_MSR_DSR) {
            if (s->held_by_peer & 0x01) {
                s->held_by_peer &= ~0x01;
                kick_tx(s);
            }
        } else {
            s->held_by_peer |= 0x01;
        }
    }
    if (s->notify) s->notify(0, 1024, msr, 0);
}

// The transmit ring's consumer side for a run of transmitter-empty causes:
// the main program, its producer, cannot run before the service returns, and
// nothing else in the run takes from it, so its indices stay in registers
// and the tail is stored once. Each get is ring_get's.
class RingDrain {
public:
    explicit RingDrain(RingBuffer* ring) : ring_(ring), tail_(ring->tail), head_(ring->head) {}
    int get() {
        if (tail_ == head_) return RING_EMPTY;
        uint8_t b = ring_->data[tail_];
        tail_ = static_cast<uint16_t>((tail_ + 1) & 1023);
        return b;
    }
    void publish() { ring_->tail = tail_; }

private:
    RingBuffer* ring_;
    uint16_t tail_;
    uint16_t head_;
};

// Serves transmitter-empty causes one after the other, one byte (or a
// flow-control character) per cause, as long as IIR shows that cause; gives
// the cause IIR showed next. Within the run nothing but this routine changes
// the flow-control words (the main program cannot run, and another line's
// routine has its own state), so they are read once: a flow-control
// character goes out at the first cause, and a peer that holds us holds the
// whole run.
uint8_t serve_transmitter(UartState* s, const IoPort& tx_port, const IoPort& iir_port) {
    uint16_t served = 1;
    uint8_t cause;
    if (s->control_char >= 0) {
        // Flow-control characters go out even while the peer holds us.
        tx_port.out(static_cast<uint8_t>(s->control_char));
        s->control_char = -1;
        cause = iir_port.in() & 0x07;
        if (cause != 2) {
            s->tx_interrupts = static_cast<uint16_t>(s->tx_interrupts + served);
            return cause;
        }
        ++served;
    }
    if (s->held_by_peer != 0) {
        // Each cause of the run finds the peer still holding us.
        for (;;) {
            s->tx_busy = 0;
            cause = iir_port.in() & 0x07;
            if (cause != 2) break;
            ++served;
        }
    } else {
        RingDrain tx(&s->tx);
        for (;;) {
            int byte = tx.get();
            if (byte < 0)
                s->tx_busy = 0;
            else
                tx_port.out(static_cast<uint8_t>(byte));
            cause = iir_port.in() & 0x07;
            if (cause != 2) break;
            ++served;
        }
        tx.publish();
    }
    s->tx_interrupts = static_cast<uint16_t>(s->tx_interrupts + served);
    return cause;
}

void hold_peer(UartState* s) {
    uint16_t mcr_port = static_cast<uint16_t>(s->base + UART_MCR);
    if ((s->handshake & 0x02) && !(s->holding_peer & 0x02)) {
        outportb(mcr_port, static_cast<uint8_t>(inportb(mcr_port) & ~UART_MCR_RTS));
        s->holding_peer |= 0x02;
    }
    if ((s->handshake & 0x01) && !(s->holding_peer & 0x01)) {
        outportb(mcr_port, static_cast<uint8_t>(inportb(mcr_port) & ~UART_MCR_DTR));
        s->holding_peer |= 0x01;
    }
    if ((s->handshake & 0x04) && !(s->holding_peer & 0x04)) {
        s->holding_peer |= 0x04;
        if (s->control_char == XON) {
            s->control_char = -1;   // the XON not yet sent cancels out
        } else {
            s->control_char = XOFF;
            kick_tx(s);
        }
    }
}

// The receive ring's producer side for one pass of the service: the main
// program, the ring's consumer, cannot run before the service returns, so
// the tail stays where it is and the head is stored once. A byte goes
// through a pointer that runs up to the end of the free room or of the
// cells, whichever comes first; only there does a put cost more. Each put
// is ring_put's.
class RingFill {
public:
    explicit RingFill(RingBuffer* ring) : ring_(ring) { stretch(ring->head); }
    bool put(uint8_t byte) {
        if (at_ == stop_) [[unlikely]]
            return put_at_stop(byte);
        *at_++ = byte;
        return true;
    }
    void publish() { ring_->head = head(); }

private:
    uint16_t head() const { return static_cast<uint16_t>((at_ - ring_->data) & 1023); }
    // The cells from the head on, as far as the free room and the end of
    // the cells allow.
    void stretch(uint16_t head) {
        uint16_t free = static_cast<uint16_t>(RING_CAPACITY - ring_used(ring_));
        uint16_t n = static_cast<uint16_t>(1024 - head);
        at_ = ring_->data + head;
        stop_ = at_ + (n < free ? n : free);
    }
    bool put_at_stop(uint8_t byte) {
        uint16_t h = head();
        ring_->head = h;
        stretch(h);
        if (at_ == stop_) return false;   // full: the byte is lost
        *at_++ = byte;
        return true;
    }

    RingBuffer* ring_;
    uint8_t* at_;
    uint8_t* stop_;
};

// The loop for one setting of XON/XOFF and of the FIFO: neither changes while
// it runs, so each byte tests neither. A function of its own, so that the
// ring's head and room and the errors seen stay in registers across the
// register accesses.
template <bool xon_xoff, bool fifo>
[[gnu::noinline]] void receive_bytes(UartState* s) {
    // In locals: nothing but this routine changes them while it runs, and the
    // ring's byte stores may alias anything in memory.
    const IoPort rx_port(static_cast<uint16_t>(s->base + UART_RX));
    const IoPort lsr_port(static_cast<uint16_t>(s->base + UART_LSR));
    uint16_t errors = 0;   // the line status values read, for line_errors
    RingFill rx(&s->rx);
    for (;;) {
        uint8_t byte = rx_port.in();
        // XON and XOFF differ in bit 1 alone: one test finds either.
        if (xon_xoff && static_cast<uint8_t>((byte - XON) & ~0x02) == 0) [[unlikely]] {
            if (byte == XON) {
                rx.publish();
                s->line_errors |= errors;
                s->held_by_peer &= ~0x04;
                kick_tx(s);
                return;
            }
            if (byte == XOFF) {
                rx.publish();
                s->line_errors |= errors;
                s->held_by_peer |= 0x04;
                return;
            }
        }
        if (!rx.put(byte)) s->overflow = 1;
        if (!fifo) break;
        uint8_t lsr = lsr_port.in();
        errors |= lsr;
        if (!(lsr & UART_LSR_DR)) break;
    }
    rx.publish();
    s->line_errors |= errors;
    if (s->handshake == 0) return;
    if (ring_used(&s->rx) > RX_HOLD_LEVEL) hold_peer(s);
}

void serve_receiver(UartState* s) {
    ++s->rx_interrupts;
    const bool xon_xoff = s->handshake & 0x04;
    if (s->kind == 1) {
        if (xon_xoff)
            receive_bytes<true, true>(s);
        else
            receive_bytes<false, true>(s);
    } else {
        if (xon_xoff)
            receive_bytes<true, false>(s);
        else
            receive_bytes<false, false>(s);
    }
}

}  // namespace

int uart_isr(void* argument) {
    UartState* s = static_cast<UartState*>(argument);
    cpu_enable();
    const IoPort iir_port(static_cast<uint16_t>(s->base + UART_IIR));
    const IoPort tx_port(static_cast<uint16_t>(s->base + UART_TX));
    uint8_t cause = iir_port.in() & 0x07;
    for (;;) {
        switch (cause) {
        case 0: serve_modem_status(s); break;
        case 2: cause = serve_transmitter(s, tx_port, iir_port); continue;
        case 4: serve_receiver(s); break;
        case 6: serve_line_status(s); break;
        default: return 0;   // bit 0 set: nothing pending
        }
        cause = iir_port.in() & 0x07;
    }
}
