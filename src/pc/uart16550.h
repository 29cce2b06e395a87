#pragma once
// A 16550A UART: registers 0..7 with DLAB, 16-byte FIFOs with the FCR trigger
// levels, IIR priorities, LSR, MSR with delta bits, MCR with loopback and OUT2
// (OUT2 gates the IRQ line, as on the PC), break through LCR bit 6. Its line
// side is a SerialLine. uart_update() derives IIR and the IRQ level from the
// chip's state after every register access and line event.
#include <cstdint>

#include "pc/ioports.h"

class SerialLine;

// Register offsets and bits, named as every UART programmer knows them.
constexpr uint16_t UART_RX = 0;   // in:  receive buffer (DLAB = 0)
constexpr uint16_t UART_TX = 0;   // out: transmit holding (DLAB = 0)
constexpr uint16_t UART_DLL = 0;  // divisor latch low (DLAB = 1)
constexpr uint16_t UART_IER = 1;  // interrupt enable (DLAB = 0)
constexpr uint16_t UART_DLM = 1;  // divisor latch high (DLAB = 1)
constexpr uint16_t UART_IIR = 2;  // in:  interrupt identification
constexpr uint16_t UART_FCR = 2;  // out: FIFO control
constexpr uint16_t UART_LCR = 3;
constexpr uint16_t UART_MCR = 4;
constexpr uint16_t UART_LSR = 5;
constexpr uint16_t UART_MSR = 6;
constexpr uint16_t UART_SCR = 7;

constexpr uint8_t UART_IER_RDI = 0x01;   // received data available
constexpr uint8_t UART_IER_THRI = 0x02;  // transmit holding register empty
constexpr uint8_t UART_IER_RLSI = 0x04;  // receiver line status
constexpr uint8_t UART_IER_MSI = 0x08;   // modem status

constexpr uint8_t UART_IIR_NO_INT = 0x01;
constexpr uint8_t UART_IIR_ID = 0x0E;
constexpr uint8_t UART_IIR_MSI = 0x00;
constexpr uint8_t UART_IIR_THRI = 0x02;
constexpr uint8_t UART_IIR_RDI = 0x04;
constexpr uint8_t UART_IIR_RLSI = 0x06;
constexpr uint8_t UART_IIR_RX_TIMEOUT = 0x0C;
constexpr uint8_t UART_IIR_FIFO_ENABLED = 0xC0;

constexpr uint8_t UART_FCR_ENABLE_FIFO = 0x01;
constexpr uint8_t UART_FCR_CLEAR_RCVR = 0x02;
constexpr uint8_t UART_FCR_CLEAR_XMIT = 0x04;
constexpr uint8_t UART_FCR_TRIGGER_MASK = 0xC0;
constexpr uint8_t UART_FCR_TRIGGER_1 = 0x00;
constexpr uint8_t UART_FCR_TRIGGER_4 = 0x40;
constexpr uint8_t UART_FCR_TRIGGER_8 = 0x80;
constexpr uint8_t UART_FCR_TRIGGER_14 = 0xC0;

constexpr uint8_t UART_LCR_DLAB = 0x80;
constexpr uint8_t UART_LCR_SBC = 0x40;     // set break control
constexpr uint8_t UART_LCR_SPAR = 0x20;    // stick parity
constexpr uint8_t UART_LCR_EPAR = 0x10;    // even parity
constexpr uint8_t UART_LCR_PARITY = 0x08;  // parity enable
constexpr uint8_t UART_LCR_STOP = 0x04;    // 2 stop bits (1.5 for 5 data bits)
constexpr uint8_t UART_LCR_WLEN5 = 0x00;
constexpr uint8_t UART_LCR_WLEN6 = 0x01;
constexpr uint8_t UART_LCR_WLEN7 = 0x02;
constexpr uint8_t UART_LCR_WLEN8 = 0x03;

constexpr uint8_t UART_MCR_DTR = 0x01;
constexpr uint8_t UART_MCR_RTS = 0x02;
constexpr uint8_t UART_MCR_OUT1 = 0x04;
constexpr uint8_t UART_MCR_OUT2 = 0x08;
constexpr uint8_t UART_MCR_LOOP = 0x10;

constexpr uint8_t UART_LSR_DR = 0x01;    // data ready
constexpr uint8_t UART_LSR_OE = 0x02;    // overrun
constexpr uint8_t UART_LSR_PE = 0x04;    // parity error
constexpr uint8_t UART_LSR_FE = 0x08;    // framing error
constexpr uint8_t UART_LSR_BI = 0x10;    // break
constexpr uint8_t UART_LSR_THRE = 0x20;  // transmit holding register empty
constexpr uint8_t UART_LSR_TEMT = 0x40;  // transmitter empty
constexpr uint8_t UART_LSR_FIFOE = 0x80; // error in the receive FIFO

constexpr uint8_t UART_MSR_DCTS = 0x01;
constexpr uint8_t UART_MSR_DDSR = 0x02;
constexpr uint8_t UART_MSR_TERI = 0x04;
constexpr uint8_t UART_MSR_DDCD = 0x08;
constexpr uint8_t UART_MSR_CTS = 0x10;
constexpr uint8_t UART_MSR_DSR = 0x20;
constexpr uint8_t UART_MSR_RI = 0x40;
constexpr uint8_t UART_MSR_DCD = 0x80;

// Paced lines keep time on the host's monotonic clock, or on a test time that
// only the test moves (no test waits for real time).
void uart_use_test_time(bool on);
void uart_advance_test_time(uint32_t microseconds);

class Uart16550 : public IoDevice {
public:
    Uart16550(int irq, SerialLine* line);
    ~Uart16550() override;

    uint8_t io_read(uint16_t offset) override;
    void io_write(uint16_t offset, uint8_t value) override;
    IoReadFunction read_function(uint16_t offset) override;
    IoWriteFunction write_function(uint16_t offset) override;
    void* io_context() override;
    IoWindowUse window(uint16_t offset) override;

    // Called by the machine when it services the devices: moves bytes between
    // the FIFOs and the line, follows the modem lines, updates the IRQ.
    void service();

    // Hands the host side what the transmitter has sent: before the line
    // closes, so that the last bytes of a session go out.
    void flush_line();
    // Tells the 8259 the IRQ line's changes held back while it was in service.
    void sync_pic();

    // A paced line with a character on its way in or out: the machine's idle
    // wait must stay short, or the FIFO would overrun while it sleeps.
    bool paced_busy() const;

    int irq() const { return irq_; }
    SerialLine* line() const { return line_; }

    struct Impl;

private:
    int irq_;
    SerialLine* line_;
    Impl* impl_;
};
