#pragma once
// The 16550A's state, shared by the chip (uart16550.cpp) and its timing
// (uart16550_timing.cpp); nothing outside pc/ includes this.
#include <cstddef>
#include <cstdint>

#include "pc/hw/pic8259.h"
#include "pc/hw/serial_reg.h"

class SerialLine;

constexpr int UART_FIFO_SIZE = 16;

struct UartChip {
    IrqLine irq;              // the IRQ line at its 8259
    SerialLine* line = nullptr;
    bool paced = false;
    bool line_marks = true;   // the line brings error bits with its bytes

    // Registers.
    uint16_t divisor = 12;    // as a BIOS leaves the port: 9600 8N1
    uint8_t ier = 0;
    uint8_t lcr = UART_LCR_WLEN8;
    uint8_t mcr = 0;
    uint8_t scr = 0;
    bool fifo_on = false;
    uint8_t iir_fifo_bits = 0;  // IIR's FIFO bits: set while fifo_on
    int trigger = 1;          // bytes that raise the data interrupt; 1 without the FIFO

    // The interrupt sources the state makes active, whether IER enables them
    // or not (SRC_* at IER's bits), kept where their inputs change.
    unsigned sources = 0;
    bool irq_gate = false;    // OUT2 set and no loopback: the chip drives the PC's IRQ line
    unsigned irq_sources = 0; // the sources that drive it: IER's while irq_gate, else none
    bool irq_level = false;   // the chip's interrupt output after that gate, as the 8259 sees it

    // Receiver: FIFO of bytes with their error bits (one cell without the FIFO).
    uint8_t rx_byte[UART_FIFO_SIZE] = {};
    uint8_t rx_err[UART_FIFO_SIZE] = {};
    unsigned rx_head = 0;
    int rx_count = 0;
    uint8_t lsr_err = 0;        // OE, PE, FE, BI as LSR shows them until read
    // What takes a read of RBR or LSR off its common path, one bit each,
    // kept where its input changes: a byte with an error may be in the FIFO
    // (else every rx_err is 0), LSR holds errors (lsr_err is not 0), the
    // character timeout indication, DLAB set (LCR's bit, kept here too).
    // RBR's common read has them all clear, LSR's the first two.
    static constexpr uint8_t RX_ERR_MAYBE = 0x01, RX_ERR_HELD = 0x02, RX_TIMEOUT = 0x04, RX_DLAB = UART_LCR_DLAB;
    static constexpr uint8_t LSR_RARE = RX_ERR_MAYBE | RX_ERR_HELD;
    uint8_t rx_rare = 0;
    void set_rare(uint8_t bit, bool on) { rx_rare = static_cast<uint8_t>((rx_rare & ~bit) | (on ? bit : 0)); }
    bool rx_err_maybe() const { return rx_rare & RX_ERR_MAYBE; }
    void set_rx_err_maybe(bool on) { set_rare(RX_ERR_MAYBE, on); }
    bool timeout() const { return rx_rare & RX_TIMEOUT; }   // character timeout indication
    void set_timeout(bool on) { set_rare(RX_TIMEOUT, on); }
    bool rx_moved = false;      // a byte came or was read since the device run last looked

    // Transmitter: holding register / FIFO, and the shift register of a paced line.
    uint8_t tx_byte[UART_FIFO_SIZE] = {};
    unsigned tx_head = 0;
    int tx_count = 0;
    bool tsr_busy = false;
    uint8_t lsr_tx = UART_LSR_THRE | UART_LSR_TEMT;   // LSR's THRE and TEMT, from the two above
    uint8_t tsr = 0;
    // Characters on their way to the line, handed over in one block per device run.
    static constexpr size_t OUT_MAX = 4096;
    uint8_t out[OUT_MAX] = {};
    size_t out_count = 0;
    // Of what the line had room for at the last look, not yet used: given by
    // load_thr alone, with THR and the FIFO empty, DLAB off, no loopback or
    // break, and taken back by every LCR or MCR write and every device run,
    // so a THR write that finds room sends its byte on to the line.
    uint32_t out_room = 0;

    // Modem status: input lines (upper nibble) and delta bits (lower nibble).
    uint8_t msr_lines = 0;
    uint8_t msr_delta = 0;

    // What the line was last told.
    uint16_t sent_divisor = 0;
    uint8_t sent_lcr = 0;
    bool params_sent = false;
    bool params_refused = false;   // the host line refused the last settings
    int sent_modem = -1;
    bool watching = false;

    // Device events (a byte moved, an interrupt raised, a modem line changed):
    // the machine tells a waiting program from a working one by them.
    uint32_t events = 0;

    // Timing, in nanoseconds of the machine's clock.
    uint64_t last_ns = 0;
    uint64_t rx_credit = 0;     // paced: line time for bytes due from the cable
    uint64_t rx_lost = 0;       // of that, time the program left the receiver unserved
    bool rx_unserved = false;   // unserved at the last device run
    uint64_t rx_quiet = 0;      // paced: since the last byte received or read, up to the last run
                                // (restarted there when rx_moved says a byte moved since)
    uint64_t rx_mark_ns = 0;    // unpaced: when the last byte came or was read
    uint64_t tx_credit = 0;

    bool loop() const { return mcr & UART_MCR_LOOP; }
    int fifo_capacity() const { return fifo_on ? UART_FIFO_SIZE : 1; }
    uint64_t char_ns() const;

    // The interrupt rule: the sources active and enabled give the
    // identification an IIR read shows (the highest ranked) and, through
    // update() after every register access and line event, the IRQ line.
    void rx_changed();
    void set_thre(bool on);
    void tx_changed();   // after every change of tx_count or tsr_busy
    void lsr_changed();
    void msr_changed();
    uint8_t compute_iir() const;
    bool irq_wanted() const;   // the level update() sets
    void update();
    uint8_t update_then(uint8_t value);
    [[gnu::noinline]] uint8_t edge_then(bool level, uint8_t value);
    void set_irq(bool level);

    // The registers (UART_REGISTERS maps them on the bus).
    bool dlab() const { return lcr & UART_LCR_DLAB; }
    uint8_t read_rbr_dll();
    uint8_t read_rbr();
    uint8_t read_ier_dlm();
    uint8_t read_iir();
    uint8_t read_lcr() { return lcr; }
    uint8_t read_mcr() { return mcr; }
    uint8_t read_lsr();
    uint8_t read_lsr_rare();
    uint8_t read_msr();
    uint8_t read_scr() { return scr; }
    void write_thr_dll(uint8_t value);
    void write_thr_straight(uint8_t value);
    [[gnu::noinline]] void write_thr_slow(uint8_t value);   // write_thr_dll, then update()
    void write_ier_dlm(uint8_t value);
    void write_fcr(uint8_t v);
    void write_lcr(uint8_t value);
    void write_mcr(uint8_t v);
    void write_read_only(uint8_t) {}   // LSR and MSR
    void write_scr(uint8_t value) { scr = value; }

    void service(bool served);
    void flush_line();
    void flush_params();
    void flush_modem();

    // The receiver and transmitter.
    void receive(uint8_t byte, uint8_t errors);
    size_t take_from_line();
    [[gnu::noinline]] size_t take_from_line_apart();
    size_t fill_empty();
    void transmit(uint8_t byte);
    void to_line(uint8_t byte);

    // The timing of a paced line and of the character timeout (uart16550_timing.cpp).
    void service_paced(bool served, uint64_t now);
    void watch_timeout();
    bool receiver_served(bool served) const;
    int64_t next_event_ns(bool served, uint64_t now) const;

private:
    uint8_t take_rx_byte();
    uint8_t take_line_status();
    unsigned tx_status() const;
    void clear_line_errors();
    [[gnu::noinline]] uint8_t fifo_error();
    void clear_rx_errors();
    [[gnu::noinline]] void load_thr(uint8_t byte);   // out of the hot path
    uint8_t tx_pop();
    void set_ier(uint8_t v);
    void set_msr_lines(uint8_t lines);
    uint8_t loop_lines() const;
    void service_unpaced();
};

// The interrupt sources, one bit each, at the bit of IER that enables them:
// received data (the FIFO at its trigger level, or its character timeout),
// THR empty, line status, modem status.
constexpr unsigned SRC_RX = 0x01, SRC_THRI = 0x02, SRC_RLSI = 0x04, SRC_MSI = 0x08;

inline void UartChip::rx_changed() {
    sources = (sources & ~SRC_RX) | static_cast<unsigned>((rx_count >= trigger) | timeout()) * SRC_RX;
}
inline void UartChip::tx_changed() {
    lsr_tx = tx_count > 0 ? 0 : tsr_busy ? UART_LSR_THRE : UART_LSR_THRE | UART_LSR_TEMT;
}
inline void UartChip::set_thre(bool on) { sources = (sources & ~SRC_THRI) | static_cast<unsigned>(on) * SRC_THRI; }
inline void UartChip::lsr_changed() {
    sources = (sources & ~SRC_RLSI) | static_cast<unsigned>(lsr_err != 0) * SRC_RLSI;
    set_rare(RX_ERR_HELD, lsr_err != 0);
}
inline void UartChip::msr_changed() {
    sources = (sources & ~SRC_MSI) | static_cast<unsigned>(msr_delta != 0) * SRC_MSI;
}
