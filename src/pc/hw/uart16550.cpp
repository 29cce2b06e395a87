// The 16550A as plain state plus one rule: the sources its state makes
// active (kept where their inputs change) and IER enables give both the
// identification an IIR read shows and, through update() after every
// register access and line event, the IRQ line.
#include "pc/hw/uart16550.h"

#include <cstring>

#include "pc/backend/clock.h"
#include "pc/backend/serial_line.h"
#include "pc/hw/pic8259.h"
#include "pc/hw/uart16550_chip.h"

namespace {
constexpr uint8_t RX_ERRORS = UART_LSR_PE | UART_LSR_FE | UART_LSR_BI;

// What the line reports goes into MSR and LSR as it comes.
static_assert(MODEM_CTS == UART_MSR_CTS && MODEM_DSR == UART_MSR_DSR && MODEM_RI == UART_MSR_RI &&
              MODEM_DCD == UART_MSR_DCD);
static_assert(RX_PARITY_ERROR == UART_LSR_PE && RX_FRAMING_ERROR == UART_LSR_FE && RX_BREAK == UART_LSR_BI);

// The rate and framing LCR (DLAB clear) and the divisor stand for.
LineParams settings_of(uint16_t divisor, uint8_t lcr) {
    LineParams s;
    s.divisor = divisor;
    s.data_bits = static_cast<uint8_t>(5 + (lcr & 0x03));
    if (lcr & UART_LCR_PARITY) {
        bool even = lcr & UART_LCR_EPAR;
        // Stick parity: the bit is 1 (mark) when "even" is clear.
        if (lcr & UART_LCR_SPAR)
            s.parity = even ? LineParity::space : LineParity::mark;
        else
            s.parity = even ? LineParity::even : LineParity::odd;
    }
    s.two_stop = lcr & UART_LCR_STOP;
    s.brk = lcr & UART_LCR_SBC;
    return s;
}

// The identification of each set of active sources: the highest ranked shows.
constexpr uint8_t rank_of(unsigned active) {
    return (active & SRC_RLSI)   ? UART_IIR_RLSI
           : (active & SRC_RX)   ? UART_IIR_RDI
           : (active & SRC_THRI) ? UART_IIR_THRI
           : (active & SRC_MSI)  ? UART_IIR_MSI
                                 : UART_IIR_NO_INT;
}

// And what an IIR read leaves of the sources: showing THR empty clears
// that indication.
constexpr auto IIR_OF = [] {
    struct Table {
        uint8_t id[16];
        unsigned keep[16];
    } t{};
    for (unsigned m = 0; m < 16; ++m) {
        t.id[m] = rank_of(m);
        t.keep[m] = rank_of(m) == UART_IIR_THRI ? ~SRC_THRI : ~0u;
    }
    return t;
}();
}  // namespace

uint64_t UartChip::char_ns() const {
    int bits = 1 + 5 + (lcr & 0x03) + ((lcr & UART_LCR_PARITY) ? 1 : 0) + ((lcr & UART_LCR_STOP) ? 2 : 1);
    uint64_t d = divisor ? divisor : 65536u;
    return static_cast<uint64_t>(bits) * d * 1000000000u / 115200u;
}

// Received data shows as the timeout when the FIFO is below its trigger.
inline uint8_t UartChip::compute_iir() const {
    uint8_t id = IIR_OF.id[sources & ier];
    if (id == UART_IIR_RDI && rx_count < trigger) id = UART_IIR_RX_TIMEOUT;
    return static_cast<uint8_t>(id | iir_fifo_bits);
}

// The chip's IRQ output changes: the 8259 sees the edge.
inline void UartChip::set_irq(bool level) {
    irq_level = level;
    if (level) {
        ++events;   // an interrupt is an event the program sees
        irq.raise();
    } else {
        irq.lower();
    }
}

inline bool UartChip::irq_wanted() const { return (sources & irq_sources) != 0; }

inline void UartChip::update() {
    bool level = irq_wanted();
    if (level != irq_level) set_irq(level);
}

// update() after a register read, the value passed through. The edge is
// rare and its call the last thing done, so a read that leaves the level
// as it was needs no register saved for it.
uint8_t UartChip::edge_then(bool level, uint8_t value) {
    set_irq(level);
    return value;
}
inline uint8_t UartChip::update_then(uint8_t value) {
    bool level = irq_wanted();
    if (level != irq_level) [[unlikely]] return edge_then(level, value);
    return value;
}

void UartChip::flush_params() {
    if (lcr & UART_LCR_DLAB) return;
    uint8_t l = static_cast<uint8_t>(lcr & ~UART_LCR_DLAB);
    if (params_sent && !params_refused && sent_divisor == divisor && sent_lcr == l) return;
    params_sent = true;
    sent_divisor = divisor;
    sent_lcr = l;
    params_refused = !line->set_params(settings_of(divisor, l));
}

void UartChip::flush_modem() {
    int m = loop() ? 0 : (mcr & (UART_MCR_DTR | UART_MCR_RTS));
    if (m == sent_modem) return;
    sent_modem = m;
    line->set_modem(m & UART_MCR_DTR, m & UART_MCR_RTS);
}

void UartChip::set_msr_lines(uint8_t lines) {
    lines &= 0xF0;
    uint8_t changed = lines ^ msr_lines;
    if (!changed) return;
    if (changed & UART_MSR_CTS) msr_delta |= UART_MSR_DCTS;
    if (changed & UART_MSR_DSR) msr_delta |= UART_MSR_DDSR;
    if (changed & UART_MSR_DCD) msr_delta |= UART_MSR_DDCD;
    if ((msr_lines & UART_MSR_RI) && !(lines & UART_MSR_RI)) msr_delta |= UART_MSR_TERI;
    msr_lines = lines;
    msr_changed();
    ++events;
}

uint8_t UartChip::loop_lines() const {
    uint8_t v = 0;
    if (mcr & UART_MCR_RTS) v |= UART_MSR_CTS;
    if (mcr & UART_MCR_DTR) v |= UART_MSR_DSR;
    if (mcr & UART_MCR_OUT1) v |= UART_MSR_RI;
    if (mcr & UART_MCR_OUT2) v |= UART_MSR_DCD;
    return v;
}

// A character completes reception.
void UartChip::receive(uint8_t byte, uint8_t errors) {
    errors &= RX_ERRORS;
    if (errors) set_rx_err_maybe(true);
    rx_quiet = 0;
    rx_moved = true;
    if (rx_count >= fifo_capacity()) {
        lsr_err |= UART_LSR_OE;
        if (!fifo_on) {   // without the FIFO the new character overwrites the old
            rx_byte[rx_head] = byte;
            rx_err[rx_head] = errors;
            lsr_err |= errors;
        }
        lsr_changed();
        return;
    }
    unsigned at = (rx_head + static_cast<unsigned>(rx_count)) % UART_FIFO_SIZE;
    rx_byte[at] = byte;
    rx_err[at] = errors;
    if (rx_count++ == 0) lsr_err |= errors;   // errors show when the byte is at the top
    rx_changed();
    lsr_changed();
}

// take_from_line() into an empty FIFO from a line that marks no errors, as
// the interrupt service finds it once a FIFO: one take from the first cell,
// and no byte with an error is left in the cells.
size_t UartChip::fill_empty() {
    size_t k = line->take(rx_byte, nullptr, static_cast<size_t>(fifo_capacity()));
    if (k == 0) return 0;
    if (rx_err_maybe()) clear_rx_errors();
    rx_head = 0;
    rx_count = static_cast<int>(k);
    rx_moved = true;
    rx_changed();
    ++events;   // a byte taken from the line is a device event
    return k;
}

// Fills the FIFO's room from an unpaced line with what the line lets in
// (can_receive), unless the receiver listens to its own transmitter; each
// byte as receive() would take it, the line writing it into the cells itself.
inline size_t UartChip::take_from_line() {
    if (rx_count == 0 && !line_marks && !loop()) [[likely]]
        return fill_empty();
    return take_from_line_apart();
}

size_t UartChip::take_from_line_apart() {
    if (loop() || rx_count >= fifo_capacity()) return 0;
    // An empty FIFO fills from its first cell, in one piece; its head moves
    // there only once a byte came, as the cell before the head holds the
    // byte an RBR read of an empty FIFO shows.
    unsigned head = rx_count == 0 ? 0 : rx_head;
    size_t got = 0;
    while (rx_count < fifo_capacity()) {
        unsigned at = (head + static_cast<unsigned>(rx_count)) % UART_FIFO_SIZE;
        size_t room = static_cast<size_t>(fifo_capacity() - rx_count);
        size_t run = room < UART_FIFO_SIZE - at ? room : UART_FIFO_SIZE - at;
        size_t k;
        if (line_marks) {
            k = line->take(rx_byte + at, rx_err + at, run);
            uint8_t any = 0;
            for (size_t i = 0; i < k; ++i) any |= rx_err[at + i] &= RX_ERRORS;
            if (any) set_rx_err_maybe(true);
        } else {
            k = line->take(rx_byte + at, nullptr, run);
            // Every error cell is clear while no byte with an error may be in the FIFO.
            if (rx_err_maybe()) std::memset(rx_err + at, 0, k);
        }
        if (k == 0) break;
        rx_head = head;
        if (rx_count == 0) lsr_err |= rx_err[rx_head];
        rx_count += static_cast<int>(k);
        got += k;
        if (k < run) break;
    }
    if (got) {
        rx_moved = true;
        rx_changed();
        lsr_changed();
        // A byte taken from the line is a device event: a program polling
        // the clock meanwhile is busy, not idle.
        ++events;
    }
    return got;
}

// A character goes onto the host line: into the block handed over at the
// end of the device run.
inline void UartChip::to_line(uint8_t byte) { out[out_count++] = byte; }

// A character leaves the transmitter onto the wire.
void UartChip::transmit(uint8_t byte) {
    if (loop()) {
        receive(byte, 0);
        return;
    }
    if (lcr & UART_LCR_SBC) return;   // the line is held at space: the character is lost
    if (out_count < OUT_MAX) to_line(byte);
}

inline uint8_t UartChip::take_rx_byte() {
    // An empty FIFO shows the byte read last, still in the cell before the head.
    if (rx_count == 0) return rx_byte[(rx_head + UART_FIFO_SIZE - 1) % UART_FIFO_SIZE];
    uint8_t byte = rx_byte[rx_head];
    rx_head = (rx_head + 1) % UART_FIFO_SIZE;
    --rx_count;
    if (rx_err_maybe() && rx_count > 0) {
        lsr_err |= rx_err[rx_head];
        lsr_changed();
    }
    set_timeout(false);
    rx_moved = true;
    rx_changed();
    return byte;
}

// LSR's transmitter bits, kept where their inputs change: LSR is read
// after every byte received.
inline unsigned UartChip::tx_status() const { return lsr_tx; }

// Reading LSR clears the errors it shows; the line status source is active
// exactly while errors are held.
inline void UartChip::clear_line_errors() {
    if (lsr_err) [[unlikely]] {
        lsr_err = 0;
        sources &= ~SRC_RLSI;
        set_rare(RX_ERR_HELD, false);
    }
}

inline uint8_t UartChip::take_line_status() {
    unsigned v = lsr_err | (rx_count > 0 ? UART_LSR_DR : 0u) | tx_status();
    // LSR is read after every byte, so a clean stream must cost nothing:
    // the FIFO is searched only while a byte with an error may be in it.
    if (rx_err_maybe()) v |= fifo_error();
    clear_line_errors();
    return static_cast<uint8_t>(v);
}

uint8_t UartChip::fifo_error() {
    if (!fifo_on) return 0;
    for (int i = 0; i < rx_count; ++i)
        if (rx_err[(rx_head + static_cast<unsigned>(i)) % UART_FIFO_SIZE] != 0) return UART_LSR_FIFOE;
    clear_rx_errors();
    return 0;
}

// No byte with an error is in the FIFO: its error cells are all cleared, so
// that bytes from a line that marks none need not clear them one by one.
void UartChip::clear_rx_errors() {
    set_rx_err_maybe(false);
    std::memset(rx_err, 0, sizeof rx_err);
}

// Every case of a THR write but the common one of write_thr_dll below.
void UartChip::load_thr(uint8_t byte) {
    if (tx_count == 0) {
        if (paced) {
            if (!tsr_busy) {   // straight on into the shift register
                tsr = byte;
                tsr_busy = true;
                tx_changed();
                tx_credit = 0;
                set_thre(true);
                return;
            }
        } else if (loop() || (lcr & UART_LCR_SBC)) {
            transmit(byte);
            set_thre(true);
            return;
        } else {
            // An unpaced line takes the byte at once while the host side has
            // room: THR is empty again. The room found is kept for the
            // writes that follow.
            if (out_room == 0) {
                size_t room = line->tx_room();
                size_t free = OUT_MAX - out_count;
                room = room > out_count ? room - out_count : 0;
                out_room = static_cast<uint32_t>(room < free ? room : free);
            }
            if (out_room > 0) {
                --out_room;
                to_line(byte);
                set_thre(true);
                return;
            }
        }
    }
    set_thre(false);
    if (tx_count >= fifo_capacity()) return;   // overwritten holding register / full FIFO: lost
    tx_byte[(tx_head + static_cast<unsigned>(tx_count)) % UART_FIFO_SIZE] = byte;
    ++tx_count;
    tx_changed();
}

uint8_t UartChip::tx_pop() {
    uint8_t b = tx_byte[tx_head];
    tx_head = (tx_head + 1) % UART_FIFO_SIZE;
    if (--tx_count == 0) set_thre(true);
    tx_changed();
    return b;
}

void UartChip::write_fcr(uint8_t v) {
    bool on = v & UART_FCR_ENABLE_FIFO;
    int tx_before = tx_count;
    if (on != fifo_on) {
        rx_count = 0;
        tx_count = 0;
        set_timeout(false);
    }
    fifo_on = on;
    iir_fifo_bits = on ? UART_IIR_FIFO_ENABLED : 0;
    if (on) {
        if (v & UART_FCR_CLEAR_RCVR) {
            rx_count = 0;
            set_timeout(false);
        }
        if (v & UART_FCR_CLEAR_XMIT) {
            tx_count = 0;
            // An unpaced line hands bytes to the host as fast as it takes
            // them, so what is still on its way there stands for the FIFO:
            // it goes too.
            if (!paced && !loop()) {
                out_count = 0;
                out_room = 0;
                if (line) line->tx_drop();
            }
        }
        static constexpr int levels[4] = {1, 4, 8, 14};
        trigger = levels[(v & UART_FCR_TRIGGER_MASK) >> 6];
    } else {
        trigger = 1;
    }
    if (rx_count == 0) clear_rx_errors();
    if (tx_before > 0 && tx_count == 0) set_thre(true);
    tx_changed();
    rx_changed();
}

void UartChip::set_ier(uint8_t v) {
    uint8_t old = ier;
    ier = v & 0x0F;
    irq_sources = irq_gate ? ier : 0;
    // Enabling the THR interrupt while THR is empty interrupts at once.
    if (!(old & UART_IER_THRI) && (ier & UART_IER_THRI) && tx_count == 0) set_thre(true);
    bool watch = ier & UART_IER_MSI;
    if (watch != watching) {
        watching = watch;
        line->watch_modem(watch);
    }
}

void UartChip::write_mcr(uint8_t v) {
    mcr = v & 0x1F;
    out_room = 0;   // loopback: the next THR write looks again
    // OUT2 drives the PC's IRQ buffer; in loopback its pin is inactive.
    irq_gate = (mcr & (UART_MCR_OUT2 | UART_MCR_LOOP)) == UART_MCR_OUT2;
    irq_sources = irq_gate ? ier : 0;
    flush_modem();
    set_msr_lines(loop() ? loop_lines() : line->modem_status());
}

// The registers, as the chip's address decoder selects them (DLAB turns
// offsets 0 and 1 into the divisor latch).
inline uint8_t UartChip::read_rbr_dll() { return dlab() ? static_cast<uint8_t>(divisor & 0xFF) : take_rx_byte(); }

// take_rx_byte() with bytes in the FIFO and every bit of rx_rare clear (DLAB
// off, no byte that may have an error, no timeout indication to clear):
// what the interrupt service reads for nearly every byte.
inline uint8_t UartChip::read_rbr() {
    uint8_t byte = rx_byte[rx_head];
    rx_head = (rx_head + 1) % UART_FIFO_SIZE;
    --rx_count;
    rx_moved = true;
    // rx_changed(): one byte fewer and no timeout clears the source once
    // the FIFO is below its trigger level, and changes nothing above it.
    if (rx_count < trigger) sources &= ~SRC_RX;
    return byte;
}
inline uint8_t UartChip::read_ier_dlm() { return dlab() ? static_cast<uint8_t>(divisor >> 8) : ier; }

inline uint8_t UartChip::read_iir() {
    uint8_t v = compute_iir();
    sources &= IIR_OF.keep[sources & ier];
    return v;
}

// An LSR read that finds the receive FIFO empty lets the line go on: an
// unpaced line delivers while the interrupt service drains the FIFO, as far
// as the line lets it in (can_receive).
inline uint8_t UartChip::read_lsr() {
    // take_line_status() with bytes in the FIFO, none that may have an
    // error and no errors held: nothing to clear.
    return static_cast<uint8_t>(UART_LSR_DR | tx_status());
}

inline uint8_t UartChip::read_lsr_rare() {
    if (rx_count == 0 && fifo_on && !paced) take_from_line();
    return take_line_status();
}

inline uint8_t UartChip::read_msr() {
    if (!loop()) set_msr_lines(line->modem_status());
    uint8_t v = static_cast<uint8_t>(msr_lines | msr_delta);
    msr_delta = 0;
    sources &= ~SRC_MSI;
    return v;
}

// Room that load_thr found on an unpaced line and that the writes since
// have not used up (out_room says when there is): the byte goes on.
inline void UartChip::write_thr_straight(uint8_t value) {
    --out_room;
    to_line(value);
    set_thre(true);
}

inline void UartChip::write_thr_dll(uint8_t value) {
    if (out_room > 0)
        write_thr_straight(value);
    else if (dlab())
        divisor = static_cast<uint16_t>((divisor & 0xFF00) | value);
    else
        load_thr(value);
}

void UartChip::write_thr_slow(uint8_t value) {
    write_thr_dll(value);
    update();
}

inline void UartChip::write_ier_dlm(uint8_t value) {
    if (dlab())
        divisor = static_cast<uint16_t>((divisor & 0x00FF) | (value << 8));
    else
        set_ier(value);
}

inline void UartChip::write_lcr(uint8_t value) {
    lcr = value;
    rx_rare = static_cast<uint8_t>((rx_rare & ~RX_DLAB) | (value & UART_LCR_DLAB));
    out_room = 0;   // DLAB or a break: the next THR write looks again
    flush_params();
}

namespace {
// Every access ends in update(): no register decides the IRQ line itself.
template <uint8_t (UartChip::*Reg)()>
uint8_t read_register(void* chip) {
    UartChip& c = *static_cast<UartChip*>(chip);
    return c.update_then((c.*Reg)());
}
template <uint8_t (UartChip::*Reg)()>
[[gnu::noinline]] uint8_t read_register_apart(void* chip) {
    return read_register<Reg>(chip);
}
// RBR and LSR, which the interrupt service reads for every byte received:
// their rare cases (an empty FIFO, or a bit of rx_rare: DLAB set, a byte
// that may have an error, errors held, a timeout indication) are register
// functions apart, so the common read calls nothing and clears nothing.
uint8_t read_rbr_register(void* chip) {
    const UartChip& c = *static_cast<UartChip*>(chip);
    if (c.rx_count == 0 || c.rx_rare) [[unlikely]]
        return read_register_apart<&UartChip::read_rbr_dll>(chip);
    return read_register<&UartChip::read_rbr>(chip);
}
uint8_t read_lsr_register(void* chip) {
    const UartChip& c = *static_cast<UartChip*>(chip);
    if (c.rx_count == 0 || (c.rx_rare & UartChip::LSR_RARE)) [[unlikely]]
        return read_register_apart<&UartChip::read_lsr_rare>(chip);
    return read_register<&UartChip::read_lsr>(chip);
}
// IIR, which a sending routine reads once a byte: the THR-empty indication
// the read clears drops the IRQ every time, so the edge is inline here.
uint8_t read_iir_register(void* chip) {
    UartChip& c = *static_cast<UartChip*>(chip);
    uint8_t v = c.read_iir();
    c.update();
    return v;
}
template <void (UartChip::*Reg)(uint8_t)>
void write_register(void* chip, uint8_t value) {
    UartChip& c = *static_cast<UartChip*>(chip);
    (c.*Reg)(value);
    c.update();
}

// THR, the register a sending routine writes once a byte: the common case
// inline, every other out of line, each ending in update(), so that the
// common one saves no registers.
void write_thr_register(void* chip, uint8_t value) {
    UartChip& c = *static_cast<UartChip*>(chip);
    if (c.out_room > 0) [[likely]] {
        c.write_thr_straight(value);
        c.update();
        return;
    }
    c.write_thr_slow(value);
}

constexpr IoRegister UART_REGISTERS[8] = {
    {read_rbr_register, write_thr_register},
    {read_register<&UartChip::read_ier_dlm>, write_register<&UartChip::write_ier_dlm>},
    {read_iir_register, write_register<&UartChip::write_fcr>},
    {read_register<&UartChip::read_lcr>, write_register<&UartChip::write_lcr>},
    {read_register<&UartChip::read_mcr>, write_register<&UartChip::write_mcr>},
    {read_lsr_register, write_register<&UartChip::write_read_only>},
    {read_register<&UartChip::read_msr>, write_register<&UartChip::write_read_only>},
    {read_register<&UartChip::read_scr>, write_register<&UartChip::write_scr>},
};
}  // namespace

void UartChip::service_unpaced() {
    out_room = 0;   // the host side's room is looked at afresh once a device run
    while (tx_count > 0) {
        if (!loop() && !(lcr & UART_LCR_SBC)) {
            if (out_room == 0) {
                size_t room = line->tx_room();
                size_t free = OUT_MAX - out_count;
                room = room > out_count ? room - out_count : 0;
                out_room = static_cast<uint32_t>(room < free ? room : free);
            }
            if (out_room == 0) break;
            --out_room;
        }
        transmit(tx_pop());
    }
    // What the transmitter took goes out before the line is asked for more:
    // the program's last XOFF is then on the line.
    flush_line();
    take_from_line();
}

void UartChip::flush_line() {
    if (out_count == 0) return;
    line->transmit(out, out_count);
    out_room = 0;
    out_count = 0;
    // Characters sent are a device event, also onto a line whose peer has
    // gone: a program streaming them is busy, not idle.
    ++events;
}

void UartChip::service(bool served) {
    if (!loop()) set_msr_lines(line->modem_status());
    if (paced) {
        service_paced(served, clock_now_ns());
    } else {
        service_unpaced();
        watch_timeout();
    }
    update();
    flush_line();
}

Uart16550::Uart16550(Pic8259Pair& pics, int irq, SerialLine* line) : irq_(irq), line_(line), chip_(new UartChip) {
    UartChip& u = *chip_;
    irq_attach(pics, irq, u.irq, &u.irq_level);
    u.line = line;
    u.paced = line->paced();
    u.line_marks = line->marks_errors();
    u.last_ns = clock_now_ns();
    u.flush_params();
    u.flush_modem();
    u.msr_lines = static_cast<uint8_t>(line->modem_status() & 0xF0);
    u.update();
}

Uart16550::~Uart16550() {
    flush_line();
    if (chip_->irq_level) chip_->irq.lower();
    irq_detach(chip_->irq);
    delete chip_;
}

void Uart16550::map(uint16_t base) { io_map(base, 8, chip_, UART_REGISTERS); }
uint8_t Uart16550::io_read(uint16_t offset) { return UART_REGISTERS[offset & 7].read(chip_); }
void Uart16550::io_write(uint16_t offset, uint8_t value) { UART_REGISTERS[offset & 7].write(chip_, value); }
void Uart16550::service(bool served) { chip_->service(served); }
void Uart16550::flush_line() { chip_->flush_line(); }
bool Uart16550::host_refused_settings() const { return chip_->params_refused; }
int64_t Uart16550::next_event_ns(bool served) { return chip_->next_event_ns(served, clock_now_ns()); }
uint32_t Uart16550::events() const { return chip_->events; }
size_t Uart16550::bytes_wanted() const {
    const UartChip& c = *chip_;
    // A program that polls LSR sees every byte.
    if (c.paced || c.loop() || !c.irq_gate || !(c.ier & UART_IER_RDI)) return 1;
    // Below the trigger level more bytes change nothing the program sees,
    // until the FIFO reaches it (or the character timeout comes).
    int want = c.trigger - c.rx_count;
    return want > 1 ? static_cast<size_t>(want) : 1;
}
uint64_t Uart16550::quiet_ns() const { return 4 * chip_->char_ns(); }
