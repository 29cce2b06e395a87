#pragma once
// The 8250-family UART port (8250, 16450, 16550A with its FIFO) at a PC port
// address, interrupt driven through two RingBuffer queues, with optional
// RTS/CTS, DTR/DSR and XON/XOFF flow control.
#include <cstdint>

#include "serial/isr.h"
#include "serial/rs232.h"

constexpr int16_t RS232_LINE_IN_USE = -85;   // "Handshake line in use"
constexpr int16_t RS232_NO_UART = -194;      // "UART not found"

// Attaches and detaches a port's interrupt instead of the IRQ table; the
// program never supplies one.
class IrqAgent {
public:
    virtual int16_t attach(int16_t port, UartState* state) = 0;
    virtual void detach(int16_t port) = 0;
protected:
    ~IrqAgent() = default;
};

// The build's port number: entry 0..3 of this table (COM1..COM4).
extern const uint16_t port_index_table[4];

class PC8250 : public RS232 {
public:
    PC8250(UartState* state, int16_t port_index);
    ~PC8250() override;

    UartState* state;
    int16_t irq;
    uint16_t fifo_level;
    IrqAgent* irq_agent;

    void set_notify(NotifyProc notify);
    void open(int16_t port, int32_t rate, int16_t parity, int16_t word_length, int16_t stop_bits,
              int16_t dtr, int16_t rts, int16_t xon_xoff, int16_t rts_cts, int16_t dtr_dsr,
              IrqAgent* agent = nullptr, uint16_t base = 0, int16_t irq_number = -1);
    bool is_open() const { return open_; }

    int16_t read_block(uint8_t* buffer, uint16_t n) override;
    int16_t write_block(const uint8_t* data, uint16_t n) override;
    int16_t read_byte() override;
    int16_t write_byte(uint8_t byte) override;
    int16_t set_line(int32_t rate, int16_t parity, int16_t word_length, int16_t stop_bits) override;
    int16_t tx_free() override;
    int16_t rx_waiting() override;
    int16_t carrier() override;
    int16_t ring() override;
    int16_t cts() override;
    int16_t dsr() override;
    int16_t parity_error(int16_t clear) override;
    int16_t break_received(int16_t clear) override;
    int16_t framing_error(int16_t clear) override;
    int16_t overrun_error(int16_t clear) override;
    int16_t send_break(int32_t ms) override;
    int16_t rx_overflow(int16_t clear) override;
    int16_t xon_xoff(int16_t on) override;
    int16_t rts_cts(int16_t on) override;
    int16_t dtr_dsr(int16_t on) override;
    int16_t set_dtr(int16_t on) override;
    int16_t set_rts(int16_t on) override;
    int16_t rx_free() override;
    int16_t tx_count() override;
    int16_t purge_rx() override;
    int16_t purge_tx() override;
    const char* error_text(int16_t code) override;
    virtual int16_t peek_rx(uint8_t* buffer, uint16_t n);   // slot 30

    int16_t apply_line();
    void read_line(LineSettings& settings);
    // Finds the UART at the base and switches its FIFO on; false (kind 2) when none answers.
    bool detect_uart();

private:
    void close();
    void release_flow();
    void kick();
    uint8_t in(uint16_t reg) const;
    void out(uint16_t reg, uint8_t value) const;
    int16_t line_error(uint16_t bit, int16_t clear);
    int16_t modem_line(uint8_t bit);
    int16_t set_modem_bit(uint16_t handshake_bit, uint8_t mcr_bit, int16_t& field, int16_t on);
    // RTS/CTS or DTR/DSR: our output `mcr_bit` raised and the peer's `msr_bit` obeyed.
    int16_t hardware_handshake(uint16_t handshake_bit, uint8_t mcr_bit, uint8_t msr_bit, int16_t& output,
                               int16_t& field, int16_t on);

    bool open_ = false;
    bool registers_ = false;   // a UART was found at the base: its registers may be written
};
