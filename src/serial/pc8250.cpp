/*
 * Drives an 8250-family UART through its port registers and shares one UartState with the
 * interrupt service. Writers queue bytes in the transmit ring and kick the transmitter; after
 * that, transmitter-empty interrupts drain the ring. The service fills the receive ring, and the
 * read methods empty it and let a held peer go on once there is room. A successful open comes
 * first: a negative status makes the transfer and count methods return that code at once. Words
 * and registers that the service also changes are modified with interrupts off.
 */
#include "serial/pc8250.h"

#include "pc/com_host.h"
#include "pc/hw/cpu.h"
#include "pc/hw/ioports.h"
#include "pc/hw/serial_reg.h"

const uint16_t port_index_table[4] = {0, 1, 2, 3};

namespace {

constexpr uint16_t DEFAULT_BASE[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
// Ports 0 and 2 share IRQ 4, ports 1 and 3 share IRQ 3. irq_install refuses a line that already
// has a handler, so two such ports need different lines or an agent to be open together.
constexpr int16_t DEFAULT_IRQ[4] = {4, 3, 4, 3};

constexpr uint8_t XON = 0x11;
constexpr uint8_t XOFF = 0x13;

// The same bit values index handshake, holding_peer and held_by_peer, so one mask serves all three
// words, here and in the interrupt service.
constexpr uint16_t HS_DTR_DSR = 0x01;
constexpr uint16_t HS_RTS_CTS = 0x02;
constexpr uint16_t HS_XON_XOFF = 0x04;

int16_t notify_nothing(int, uint16_t, uint16_t, uintptr_t) { return 0; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

PC8250::PC8250(UartState* uart_state, int16_t index)
    : RS232(index), state(uart_state), irq(-1), fifo_level(0), irq_agent(nullptr) {
    status = 0;
    state->notify = notify_nothing;
    control = port_control;
    hook_a = port_return_zero;
    hook_b = port_return_zero;
}

PC8250::~PC8250() { close(); }

uint8_t PC8250::in(uint16_t reg) const { return inportb(static_cast<uint16_t>(state->base + reg)); }

void PC8250::out(uint16_t reg, uint8_t value) const { outportb(static_cast<uint16_t>(state->base + reg), value); }

// Starts a transmitter that has gone idle: kick_tx sends at most one byte, and the interrupt it
// causes fetches the next. Without registers_ no port may be touched.
void PC8250::kick() {
    if (registers_) kick_tx(state);
}

void PC8250::set_notify(NotifyProc notify) { state->notify = notify ? notify : notify_nothing; }

// Picks line and base, resets the shared words, finds the chip, saves its settings, applies the
// new ones, hooks the interrupt and last turns on the handshakes. A failure on the way leaves its
// negative code in status.
void PC8250::open(int16_t port, int32_t rate, int16_t parity, int16_t word_length, int16_t stop_bits, int16_t dtr,
                  int16_t rts, int16_t xon, int16_t rtscts, int16_t dtrdsr, IrqAgent* agent, uint16_t base,
                  int16_t irq_number) {
    // A second open starts from the hardware as it was found by the first.
    close();

    irq_agent = agent;
    port_index = port;
    status = 0;

    // With an agent even -1 is accepted, since the agent attaches by port index and irq is not
    // used. Port 5 with an explicit IRQ passes here, yet still fails below if base is 0.
    if (agent || irq_number != -1)
        irq = irq_number;
    else if (port >= 0 && port <= 3)
        irq = DEFAULT_IRQ[port];
    else
        status = RS232_PORT_NOT_FOUND;

    if (base != 0)
        state->base = base;
    else if (port >= 0 && port <= 3)
        state->base = DEFAULT_BASE[port];
    else
        status = RS232_PORT_NOT_FOUND;

    if (status < 0) return;

    cpu_disable();
    state->overflow = 0;
    state->tx_busy = 0;
    state->rx_interrupts = 0;
    state->tx_interrupts = 0;
    state->msr_interrupts = 0;
    state->lsr_interrupts = 0;
    state->line_errors = 0;
    // Must be clear before the modem lines are set below: set_modem_bit refuses a line whose
    // handshake bit is on.
    state->handshake = 0;
    state->holding_peer = 0;
    state->held_by_peer = 0;
    state->control_char = -1;
    cpu_enable();

    if (!detect_uart()) {
        status = RS232_PORT_NOT_FOUND;
        return;
    }
    // From here apply_line, kick and set_modem_bit write to the chip; open_ waits until the
    // interrupt is attached as well.
    registers_ = true;

    read_line(line);
    // Taken before the caller's wishes are merged in, so that close can put the port back as it
    // was found.
    saved_line = line;

    merge_line(line, rate, parity, word_length, stop_bits, dtr, rts, xon, rtscts, dtrdsr);
    apply_line();

    // The chip's interrupt sources stay off until a handler is attached. OUT2 gates the UART's
    // interrupt onto the bus, and loopback would keep bytes off the cable.
    out(UART_IER, 0);
    out(UART_MCR, static_cast<uint8_t>((in(UART_MCR) & ~UART_MCR_LOOP) | UART_MCR_OUT2));

    status = irq_agent ? irq_agent->attach(port_index, state) : irq_install(irq, state, uart_isr);
    if (status < 0) {
        out(UART_MCR, 0);
        out(UART_IER, 0);
        registers_ = false;
        return;
    }

    (void)in(UART_RX);
    (void)in(UART_IIR);

    cpu_disable();
    // Gives the modem-line queries and the handshakes a level to start from, since the service
    // updates msr on a change and none may come. Interrupts are off so that the service cannot
    // store a newer value in between.
    state->msr = in(UART_MSR);
    out(UART_IER, UART_IER_RDI | UART_IER_THRI | UART_IER_RLSI | UART_IER_MSI);
    outportb(0x20, 0xC2);   // IRQ 2 lowest, so IRQ 3 highest
    cpu_enable();

    open_ = true;
    // Plain levels go first, because a handshake turned on afterwards takes its output line over.
    // A setting of -1 changes nothing in any of these five calls.
    set_dtr(line.dtr);
    set_rts(line.rts);
    xon_xoff(line.xon_xoff);
    rts_cts(line.rts_cts);
    dtr_dsr(line.dtr_dsr);
}

// With the FIFO off, a present chip shows zeros in IIR bits 3 to 7; an empty bus that reads 0xFF
// leaves 0xF8 and counts as no UART.
bool PC8250::detect_uart() {
    out(UART_FCR, 0);
    if (in(UART_IIR) & 0xF8) {
        state->kind = 2;
        return false;
    }
    out(UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_TRIGGER_14);
    // The FIFO is used only if the chip reports it fully enabled. kind then decides whether the
    // service loops on the line status or takes one byte per interrupt.
    if ((in(UART_IIR) & 0xF8) == UART_IIR_FIFO_ENABLED) {
        state->kind = 1;
        fifo_level = 14;
    } else {
        state->kind = 0;
        fifo_level = 0;
        out(UART_FCR, 0);
    }
    return true;
}

void PC8250::close() {
    if (!open_) return;
    // The chip is silenced before its handler goes away, so it raises no new interrupt that nobody
    // would serve.
    out(UART_IER, 0);
    out(UART_MCR, 0);
    if (irq_agent)
        irq_agent->detach(port_index);
    else
        irq_remove(irq);
    // registers_ is still on, so the saved settings reach the chip; it is cleared last for that
    // reason.
    line = saved_line;
    apply_line();
    // Refused with -85 while the matching hardware flow control is on.
    set_dtr(line.dtr);
    set_rts(line.rts);
    open_ = false;
    registers_ = false;
}

void PC8250::read_line(LineSettings& s) {
    // While DLAB is set the divisor latch replaces the data and interrupt-enable registers. An
    // interrupt served now would take the latch's low byte for received data.
    cpu_disable();
    uint8_t lcr = in(UART_LCR);
    out(UART_LCR, lcr | UART_LCR_DLAB);
    uint16_t divisor = static_cast<uint16_t>(in(UART_DLL) | (in(UART_DLM) << 8));
    out(UART_LCR, static_cast<uint8_t>(lcr & ~UART_LCR_DLAB));
    cpu_enable();
    // Divisor 12 gives 9600. A zero divisor gives -1, which apply_line later replaces with 9600.
    s.rate = divisor ? 115200 / divisor : -1;
    // Bit 3 enables parity, bit 4 selects even and bit 5 makes the parity bit fixed; without bit 3
    // the other two mean nothing, hence the default.
    switch (lcr & 0x38) {
    case 0x08: s.parity = 'O'; break;
    case 0x18: s.parity = 'E'; break;
    case 0x28: s.parity = 'M'; break;
    case 0x38: s.parity = 'S'; break;
    default: s.parity = 'N'; break;
    }
    s.word_length = static_cast<int16_t>((lcr & 0x03) + 5);
    // With 5-bit words the chip sends one and a half stop bits for this setting; it is reported as
    // 2 all the same.
    s.stop_bits = (lcr & UART_LCR_STOP) ? 2 : 1;
    uint8_t mcr = in(UART_MCR);
    s.dtr = (mcr & UART_MCR_DTR) ? 1 : 0;
    s.rts = (mcr & UART_MCR_RTS) ? 1 : 0;
    // No register records a handshake, so these stay unknown.
    s.xon_xoff = -1;
    s.rts_cts = -1;
    s.dtr_dsr = -1;
}

// Replaces unusable values in line by defaults and programs the result, so line afterwards tells
// what is in force. When several settings are wrong, the last warning found is returned.
int16_t PC8250::apply_line() {
    int16_t warning = 0;
    // Rate 1 would need divisor 115200, which the 16-bit latch cannot hold.
    if (line.rate < 2 || line.rate > 115200) {
        line.rate = 9600;
        warning = RS232_BAD_BAUD;
    }
    uint32_t divisor = 115200u / static_cast<uint32_t>(line.rate);
    // The division rounds down, so a rate may come out higher than asked: 50000 gives divisor 2,
    // which is 57600, and a warning. 9600 gives 12 and comes back exactly.
    if (static_cast<int32_t>(115200u / divisor) != line.rate) {
        line.rate = static_cast<int32_t>(115200u / divisor);
        warning = RS232_BAD_BAUD;
    }

    uint8_t lcr = 0;
    // Without a chip lcr stays 0 and the rest merely checks and corrects line.
    if (registers_) {
        lcr = in(UART_LCR);
        cpu_disable();
        out(UART_LCR, lcr | UART_LCR_DLAB);
        // Rate 300 has divisor 384, or 0x180: 0x80 goes to the low latch and 1 to the high one.
        out(UART_DLL, static_cast<uint8_t>(divisor & 0xFF));
        out(UART_DLM, static_cast<uint8_t>(divisor >> 8));
        out(UART_LCR, static_cast<uint8_t>(lcr & ~UART_LCR_DLAB));
        cpu_enable();
    }
    lcr &= static_cast<uint8_t>(~UART_LCR_DLAB);

    lcr &= static_cast<uint8_t>(~0x38);
    line.parity = upper(line.parity);
    switch (line.parity) {
    case 'N': break;
    case 'O': lcr |= 0x08; break;
    case 'E': lcr |= 0x18; break;
    case 'M': lcr |= 0x28; break;
    case 'S': lcr |= 0x38; break;
    default:
        line.parity = 'N';
        warning = RS232_BAD_PARITY;
        break;
    }

    lcr &= static_cast<uint8_t>(~0x03);
    if (line.word_length >= 5 && line.word_length <= 8) {
        lcr |= static_cast<uint8_t>(line.word_length - 5);
    } else {
        line.word_length = 8;
        lcr |= UART_LCR_WLEN8;
        warning = RS232_BAD_WORD_LENGTH;
    }

    lcr &= static_cast<uint8_t>(~UART_LCR_STOP);
    if (line.stop_bits == 2) {
        lcr |= UART_LCR_STOP;
    } else if (line.stop_bits != 1) {
        line.stop_bits = 1;
        warning = RS232_BAD_STOP_BITS;
    }

    if (registers_) {
        out(UART_LCR, lcr);
        // The host side of the port could not take them: said, not hidden.
        if (machine_com_host().refused_settings(state->base)) warning = RS232_ERROR;
    }
    return warning;
}

int16_t PC8250::set_line(int32_t rate, int16_t parity, int16_t word_length, int16_t stop_bits) {
    merge_line(line, rate, parity, word_length, stop_bits, -1, -1, -1, -1, -1);
    return apply_line();
}

// Undoes hold_peer after bytes have left the receive ring. The service holds above 768 bytes and
// this releases at 256 or fewer; the gap keeps the peer from being stopped and started around a
// single level.
void PC8250::release_flow() {
    UartState* s = state;
    if (s->handshake == 0 || s->holding_peer == 0) return;
    if (ring_used(&s->rx) > 256) return;
    if ((s->handshake & HS_RTS_CTS) && (s->holding_peer & HS_RTS_CTS)) {
        // hold_peer changes the same register and word from the interrupt, so the read, the write
        // and the bit must go together.
        cpu_disable();
        if (registers_) out(UART_MCR, in(UART_MCR) | UART_MCR_RTS);
        s->holding_peer &= ~HS_RTS_CTS;
        cpu_enable();
    }
    if ((s->handshake & HS_DTR_DSR) && (s->holding_peer & HS_DTR_DSR)) {
        cpu_disable();
        if (registers_) out(UART_MCR, in(UART_MCR) | UART_MCR_DTR);
        s->holding_peer &= ~HS_DTR_DSR;
        cpu_enable();
    }
    if ((s->handshake & HS_XON_XOFF) && (s->holding_peer & HS_XON_XOFF)) {
        cpu_disable();
        s->holding_peer &= ~HS_XON_XOFF;
        if (s->control_char == XOFF) {
            s->control_char = -1;   // the XOFF never went out: nothing to undo
            cpu_enable();
        } else {
            // The XON passes queued data and goes out even while the peer holds us: at once if the
            // transmitter is idle, else at its next interrupt.
            s->control_char = XON;
            cpu_enable();
            kick();
        }
    }
}

// Takes what is there without waiting. The buffer needs n + 1 bytes for the closing zero: with n
// 10 and 4 bytes waiting, count is 4, buffer[4] is 0 and RS232_TIMEOUT comes back.
int16_t PC8250::read_block(uint8_t* buffer, uint16_t n) {
    if (status < 0) return status;
    uint16_t taken = ring_take(&state->rx, buffer, n);
    buffer[taken] = 0;
    count = taken;
    if (taken) release_flow();
    return taken == n ? 0 : RS232_TIMEOUT;
}

// Queues as much as fits and does not wait; on RS232_TIMEOUT count tells the caller where to go
// on.
int16_t PC8250::write_block(const uint8_t* data, uint16_t n) {
    if (status < 0) return status;
    uint16_t queued = ring_give(&state->tx, data, n);
    count = queued;
    // While tx_busy is set, the coming transmitter-empty interrupt picks up the new bytes by
    // itself. kick_tx looks at both words again with interrupts off.
    if (state->tx_busy == 0 && state->held_by_peer == 0) kick();
    return queued == n ? 0 : RS232_TIMEOUT;
}

int16_t PC8250::read_byte() {
    if (status < 0) return status;
    int b = ring_get(&state->rx);
    if (b < 0) return RS232_TIMEOUT;
    release_flow();
    return static_cast<int16_t>(b);
}

// On a full ring the byte is not queued and the caller has to offer it again.
int16_t PC8250::write_byte(uint8_t byte) {
    if (status < 0) return status;
    if (ring_put(&state->tx, byte) != 0) return RS232_TIMEOUT;
    if (state->tx_busy == 0 && state->held_by_peer == 0) kick();
    return 0;
}

// The queue counts first let the machine run whatever interrupt is due, as the
// processor would between two instructions: a loop that only watches a count
// then still sees the interrupt service move bytes.
int16_t PC8250::tx_free() {
    if (status < 0) return status;
    cpu_service();
    return static_cast<int16_t>(ring_free(&state->tx));
}

int16_t PC8250::rx_waiting() {
    if (status < 0) return status;
    cpu_service();
    return static_cast<int16_t>(ring_used(&state->rx));
}

int16_t PC8250::rx_free() {
    if (status < 0) return status;
    cpu_service();
    return static_cast<int16_t>(ring_free(&state->rx));
}

int16_t PC8250::tx_count() {
    if (status < 0) return status;
    cpu_service();
    return static_cast<int16_t>(ring_used(&state->tx));
}

int16_t PC8250::purge_rx() {
    if (status < 0) return status;
    cpu_disable();
    ring_discard(&state->rx);
    cpu_enable();
    // The ring has just been emptied, so a peer held because of its level may send again.
    release_flow();
    return 0;
}

int16_t PC8250::purge_tx() {
    if (status < 0) return status;
    // As a cancel needs it: what is queued never reaches the line, so what is
    // sent next goes first. The ring is dropped and the UART's transmit FIFO
    // reset; the byte in the shift register still goes out. The
    // transmitter-empty interrupt that follows finds the ring empty.
    cpu_disable();
    ring_discard(&state->tx);
    // FCR cannot be read back, so enable and trigger level are written again along with the reset.
    if (state->kind == 1) out(UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_XMIT | UART_FCR_TRIGGER_14);
    cpu_enable();
    return 0;
}

int16_t PC8250::peek_rx(uint8_t* buffer, uint16_t n) {
    if (status < 0) return status;
    // The cap keeps a large n from turning negative in 16 bits. The buffer needs one byte more
    // than is copied, for the closing zero.
    int16_t want = static_cast<int16_t>(n > 1023 ? 1023 : n);
    uint16_t copied = ring_peek(&state->rx, buffer, want);
    buffer[copied] = 0;
    count = copied;
    return 0;
}

// The modem lines as the interrupt service last read them; as with the queue
// counts, the machine first runs whatever interrupt is due, so a program
// that asks once (the line-state row) or watches a line sees a change the
// UART has reported.
int16_t PC8250::modem_line(uint8_t bit) {
    if (status < 0) return status;
    cpu_service();
    return static_cast<int16_t>((state->msr & bit) ? 1 : 0);
}

int16_t PC8250::carrier() { return modem_line(UART_MSR_DCD); }
int16_t PC8250::ring() { return modem_line(UART_MSR_RI); }
int16_t PC8250::cts() { return modem_line(UART_MSR_CTS); }
int16_t PC8250::dsr() { return modem_line(UART_MSR_DSR); }

// Reading the line status clears the chip's error bits, so the service gathers them in
// line_errors, where they stay until cleared here. A clear of 0 or -1 just asks.
int16_t PC8250::line_error(uint16_t bit, int16_t clear) {
    if (status < 0) return status;
    int16_t was = (state->line_errors & bit) ? 1 : 0;
    if (clear != -1 && clear != 0) {
        cpu_disable();
        state->line_errors &= static_cast<uint16_t>(~bit);
        cpu_enable();
    }
    return was;
}

int16_t PC8250::parity_error(int16_t clear) { return line_error(UART_LSR_PE, clear); }
int16_t PC8250::break_received(int16_t clear) { return line_error(UART_LSR_BI, clear); }
int16_t PC8250::framing_error(int16_t clear) { return line_error(UART_LSR_FE, clear); }
int16_t PC8250::overrun_error(int16_t clear) { return line_error(UART_LSR_OE, clear); }

// Tells of bytes lost because the receive ring was full; overrun_error tells of those lost in the
// chip.
int16_t PC8250::rx_overflow(int16_t clear) {
    int16_t was = state->overflow ? 1 : 0;
    if (clear != 0) state->overflow = 0;
    return was;
}

// Returns after the whole break has passed, calling idle meanwhile.
int16_t PC8250::send_break(int32_t ms) {
    if (status < 0) return status;
    if (!registers_) return 0;
    // Measured as time since the start, so a break that spans midnight ends.
    int32_t start = clock_ms();
    uint8_t lcr = in(UART_LCR);
    out(UART_LCR, lcr | UART_LCR_SBC);
    while (clock_since(start) < ms) idle();
    out(UART_LCR, static_cast<uint8_t>(lcr & ~UART_LCR_SBC));
    return 0;
}

// A negative value only asks for the present state.
int16_t PC8250::xon_xoff(int16_t on) {
    UartState* s = state;
    if (on > 0) {
        s->handshake |= HS_XON_XOFF;
        line.xon_xoff = 1;
    } else if (on == 0) {
        cpu_disable();
        s->handshake &= ~HS_XON_XOFF;
        // Once XON/XOFF is off the service no longer recognises an XON, so a hold left by an
        // earlier XOFF would never end.
        s->held_by_peer &= ~HS_XON_XOFF;
        if (s->holding_peer & HS_XON_XOFF) {
            // Release the peer we held; an XOFF still due is simply dropped.
            s->control_char = s->control_char == -1 ? XON : -1;
            s->holding_peer &= ~HS_XON_XOFF;
        }
        cpu_enable();
        kick();
        line.xon_xoff = 0;
    }
    return (s->handshake & HS_XON_XOFF) ? 1 : 0;
}

// Hands an output line over to flow control or takes it back; a negative value only asks. While
// the handshake is on, output reads -1 and set_modem_bit refuses the line.
int16_t PC8250::hardware_handshake(uint16_t handshake_bit, uint8_t mcr_bit, uint8_t msr_bit, int16_t& output,
                                   int16_t& field, int16_t on) {
    UartState* s = state;
    if (on >= 0) {
        bool was_on = s->handshake & handshake_bit;
        cpu_disable();
        // Cleared even when turning on, because set_modem_bit below would otherwise refuse to
        // raise the line.
        s->handshake &= ~handshake_bit;
        s->holding_peer &= ~handshake_bit;
        s->held_by_peer &= ~handshake_bit;
        cpu_enable();
        if (on > 0) {
            set_modem_bit(handshake_bit, mcr_bit, output, 1);
            cpu_disable();
            // The service acts on changes of the input line. If the peer's line is already low no
            // change would come, so the hold is set from the last level read.
            if (!(s->msr & msr_bit)) s->held_by_peer |= handshake_bit;
            s->handshake |= handshake_bit;
            cpu_enable();
            output = -1;
            field = 1;
        } else {
            // The line may have been dropped to hold the peer; raising it lets the peer go on and
            // gives output a real value again.
            if (was_on) set_modem_bit(handshake_bit, mcr_bit, output, 1);
            if (s->held_by_peer == 0) kick();
            field = 0;
        }
    }
    return (s->handshake & handshake_bit) ? 1 : 0;
}

int16_t PC8250::rts_cts(int16_t on) {
    return hardware_handshake(HS_RTS_CTS, UART_MCR_RTS, UART_MSR_CTS, line.rts, line.rts_cts, on);
}
int16_t PC8250::dtr_dsr(int16_t on) {
    return hardware_handshake(HS_DTR_DSR, UART_MCR_DTR, UART_MSR_DSR, line.dtr, line.dtr_dsr, on);
}

int16_t PC8250::set_modem_bit(uint16_t handshake_bit, uint8_t mcr_bit, int16_t& field, int16_t on) {
    if (state->handshake & handshake_bit) return RS232_LINE_IN_USE;
    if (on < 0) return field;
    field = on ? 1 : 0;
    if (registers_) {
        // hold_peer also rewrites MCR from the interrupt; a service run between the read and the
        // write would have its change undone.
        cpu_disable();
        uint8_t mcr = in(UART_MCR);
        out(UART_MCR, static_cast<uint8_t>(on ? (mcr | mcr_bit) : (mcr & ~mcr_bit)));
        cpu_enable();
    }
    return field;
}

int16_t PC8250::set_dtr(int16_t on) { return set_modem_bit(HS_DTR_DSR, UART_MCR_DTR, line.dtr, on); }
int16_t PC8250::set_rts(int16_t on) { return set_modem_bit(HS_RTS_CTS, UART_MCR_RTS, line.rts, on); }

const char* PC8250::error_text(int16_t code) {
    if ((code >= -200 && code <= -195) || (code >= -100 && code <= -86) || code >= 0) return RS232::error_text(code);
    if (code == RS232_NO_UART) return "UART not found";
    if (code == RS232_LINE_IN_USE) return "Handshake line in use";
    return "Undefined error";
}
