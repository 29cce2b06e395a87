#pragma once
// The 8250/16550A's registers and bits, named as every UART programmer knows
// them.
#include <cstdint>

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
