#pragma once
// A 16550A UART: registers 0..7 with DLAB, 16-byte FIFOs with the FCR trigger
// levels, IIR priorities, LSR, MSR with delta bits, MCR with loopback and OUT2
// (OUT2 gates the IRQ line, as on the PC), break through LCR bit 6. Its line
// side is a SerialLine.
#include <cstdint>

#include "pc/ioports.h"
#include "pc/serial_reg.h"

class SerialLine;
struct UartChip;

// Paced lines keep time on the host's monotonic clock, or on a test time that
// only the test moves (no test waits for real time).
void uart_use_test_time(bool on);
void uart_advance_test_time(uint32_t microseconds);

class Uart16550 {
public:
    Uart16550(int irq, SerialLine* line);
    ~Uart16550();
    Uart16550(const Uart16550&) = delete;
    Uart16550& operator=(const Uart16550&) = delete;

    // Puts the eight registers on the bus from `base`.
    void map(uint16_t base);
    // A register access as the bus makes it, for a chip driven without the
    // bus (offsets 0..7).
    uint8_t io_read(uint16_t offset);
    void io_write(uint16_t offset, uint8_t value);

    // Called by the machine when it services the devices: moves bytes between
    // the FIFOs and the line, follows the modem lines, updates the IRQ.
    void service();

    // Hands the host side what the transmitter has sent: before the line
    // closes, so that the last bytes of a session go out.
    void flush_line();

    // Nanoseconds from now until a paced line next changes what the program
    // can see (a FIFO at its trigger level, a timeout, THR or the transmitter
    // empty); -1 when only the host side can bring the next change.
    int64_t paced_next_event_ns();

    // The host line refused the rate or framing last programmed: the chip
    // runs on, the host side keeps its old settings.
    bool host_refused_settings() const;

    int irq() const { return irq_; }
    SerialLine* line() const { return line_; }

private:
    int irq_;
    SerialLine* line_;
    UartChip* chip_;
};
