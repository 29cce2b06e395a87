#pragma once
// The 16550A's state, shared by the chip (uart16550.cpp) and its timing on a
// paced line (uart16550_timing.cpp); nothing outside pc/ includes this.
#include <cstdint>

#include "pc/pic8259.h"
#include "pc/serial_reg.h"

class SerialLine;

struct UartChip {
    int irq = 0;
    PicLine pic;              // the IRQ line at its 8259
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
    int trigger = 1;          // bytes that raise the data interrupt; 1 without the FIFO

    // Receiver: FIFO of bytes with their error bits (one cell without the FIFO).
    uint8_t rx_byte[UART_FIFO_SIZE] = {};
    uint8_t rx_err[UART_FIFO_SIZE] = {};
    unsigned rx_head = 0;
    int rx_count = 0;
    uint8_t last_rx = 0;
    uint8_t lsr_err = 0;        // OE, PE, FE, BI as LSR shows them until read
    bool rx_err_maybe = false;  // a byte with an error may be in the FIFO
    bool timeout = false;       // character timeout indication
    int refills_left = 0;       // FIFOs LSR reads may still bring before the next device run

    // Transmitter: holding register / FIFO, and the shift register of a paced line.
    uint8_t tx_byte[UART_FIFO_SIZE] = {};
    unsigned tx_head = 0;
    int tx_count = 0;
    bool tsr_busy = false;
    uint8_t tsr = 0;
    bool thre_pending = false;  // THR empty indication, cleared by an IIR read that shows it or a THR write
    size_t tx_room = 0;         // what the host side had room for at the last look
    bool pushed = false;        // characters handed to the line since it was last kicked
    bool xoff_sent = false;     // the program's last flow-control byte on the line was XOFF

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

    bool irq_level = false;     // the chip's interrupt output after the OUT2 gate, as the 8259 sees it

    // Paced timing, in nanoseconds of the line's time.
    uint64_t last_ns = 0;
    uint64_t rx_credit = 0;     // line time for bytes due from the cable
    uint64_t rx_lost = 0;       // of that, time the program left the receiver unserved
    bool rx_unserved = false;   // unserved at the last device run
    uint64_t rx_quiet = 0;      // since the last byte received or read
    uint64_t tx_credit = 0;

    bool loop() const { return mcr & UART_MCR_LOOP; }
    int fifo_capacity() const { return fifo_on ? UART_FIFO_SIZE : 1; }
    uint64_t char_ns() const;

    // The interrupt rule: the sources the chip's state makes active and IER
    // enables; the identification an IIR read shows is the highest ranked of
    // them, and update(), after every register access and line event, sets
    // the IRQ line from them.
    unsigned active_sources() const;
    uint8_t compute_iir() const;
    void update();
    void set_irq(bool level);

    // The registers as the address decoder selects them (UART_REGISTERS maps
    // them on the bus); with DLAB, offsets 0 and 1 are the divisor latch.
    bool dlab() const { return lcr & UART_LCR_DLAB; }
    uint8_t read_rbr_dll();
    uint8_t read_ier_dlm();
    uint8_t read_iir();
    uint8_t read_lcr() { return lcr; }
    uint8_t read_mcr() { return mcr; }
    uint8_t read_lsr();
    uint8_t read_msr();
    uint8_t read_scr() { return scr; }
    void write_thr_dll(uint8_t value);
    void write_ier_dlm(uint8_t value);
    void write_fcr(uint8_t v);
    void write_lcr(uint8_t value);
    void write_mcr(uint8_t v);
    void write_read_only(uint8_t) {}   // LSR and MSR
    void write_scr(uint8_t value) { scr = value; }

    void service();
    void flush_line();
    void flush_params();
    void flush_modem();

    // The receiver and transmitter.
    void receive(uint8_t byte, uint8_t errors);
    size_t take_from_line();
    void refill();
    void transmit(uint8_t byte);
    void to_line(uint8_t byte);
    bool holding_peer() const;

    // The timing of a paced line (uart16550_timing.cpp).
    void service_paced(uint64_t now);
    bool receiver_served() const;
    int64_t next_event_ns(uint64_t now) const;

private:
    // What those accesses do to the chip: RBR takes the FIFO's top byte, LSR
    // gives the status and clears the held errors, THR takes a byte to send.
    uint8_t take_rx_byte();
    uint8_t take_line_status();
    void load_thr(uint8_t byte);
    uint8_t tx_pop();
    void set_ier(uint8_t v);
    void set_msr_lines(uint8_t lines);
    uint8_t loop_lines() const;
    void service_unpaced();
};

// The clock of paced lines (uart16550_timing.cpp).
uint64_t uart_now_ns();
