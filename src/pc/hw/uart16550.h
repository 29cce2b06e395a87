#pragma once
// A 16550A UART: registers 0..7 with DLAB, 16-byte FIFOs with the FCR trigger
// levels, IIR priorities, the character timeout, LSR, MSR with delta bits,
// MCR with loopback and OUT2 (OUT2 gates the IRQ line, as on the PC), break
// through LCR bit 6. Its line side is a SerialLine, its IRQ a line of the
// 8259 pair; it keeps time on the machine's clock (backend/clock.h).
#include <cstddef>
#include <cstdint>

#include "pc/hw/ioports.h"
#include "pc/hw/serial_reg.h"

class Pic8259Pair;
class SerialLine;
struct UartChip;

class Uart16550 {
public:
    Uart16550(Pic8259Pair& pics, int irq, SerialLine* line);
    ~Uart16550();
    Uart16550(const Uart16550&) = delete;
    Uart16550& operator=(const Uart16550&) = delete;

    // Puts the eight registers on the bus from `base`.
    void map(uint16_t base);
    // A register access as the bus makes it, for a chip driven without the
    // bus (offsets 0..7).
    uint8_t io_read(uint16_t offset);
    void io_write(uint16_t offset, uint8_t value);

    // A device run: moves bytes between the FIFOs and the line, follows the
    // modem lines, updates the IRQ. `served`: the processor would take this
    // chip's interrupt now (interrupts on, its IRQ unmasked and not in
    // service), which a paced line's receiver needs to know.
    void service(bool served);

    // Hands the host side what the transmitter has sent (after interrupt
    // routines, and before the line closes, so that the last bytes go out).
    void flush_line();

    // Nanoseconds from now until the chip changes what the program can see
    // by time alone (a paced line's FIFO at its trigger level, THR or the
    // transmitter empty; a character timeout); -1 when only the line can
    // bring the next change.
    int64_t next_event_ns(bool served);
    // How many bytes the line must hold before they change what the program
    // sees (below the trigger level only the timeout does), and how long a
    // line that holds fewer may stay quiet before the timeout would come.
    size_t bytes_wanted() const;
    uint64_t quiet_ns() const;

    // The host line refused the rate or framing last programmed: the chip
    // runs on, the host side keeps its old settings.
    bool host_refused_settings() const;

    // Device events so far (bytes moved, interrupts raised, modem lines changed).
    uint32_t events() const;

    int irq() const { return irq_; }
    SerialLine* line() const { return line_; }

private:
    int irq_;
    SerialLine* line_;
    UartChip* chip_;
};
