#pragma once
// The interrupt side of the serial port: the state shared with the interrupt
// service, the table of interrupt lines with their entry routines, and the UART
// interrupt service with its flow-control rules.
#include <cstdint>

#include "pc/hw/cpu.h"
#include "serial/ring.h"

// Same shape as a window procedure: (window, message, value, 32-bit value).
using NotifyProc = int16_t (*)(int w, uint16_t msg, uint16_t p1, uintptr_t p2);

struct UartState {
    uint16_t base;
    uint16_t kind;             // 0 no FIFO, 1 FIFO on, 2 no UART
    uint16_t overflow;
    uint16_t tx_busy;
    uint16_t rx_interrupts;
    uint16_t tx_interrupts;
    uint16_t msr_interrupts;
    uint16_t lsr_interrupts;
    uint16_t line_errors;
    uint16_t handshake;        // bit 0 DTR/DSR, bit 1 RTS/CTS, bit 2 XON/XOFF
    uint16_t holding_peer;
    uint16_t held_by_peer;
    int16_t control_char;      // -1 none, 0x11 XON, 0x13 XOFF
    uint16_t msr;
    NotifyProc notify;
    RingBuffer tx;
    RingBuffer rx;
};

using IrqHandler = int (*)(void* argument);

struct IrqSlot {
    uint16_t irq;
    void* argument;
    IrqHandler handler;
    InterruptRoutine entry;
    InterruptRoutine previous_vector;
    uint16_t previous_mask;
};

extern IrqSlot irq_table[8];
extern uint16_t irq_attached;

int16_t irq_install(int16_t irq, void* argument, IrqHandler handler);
int16_t irq_remove(int16_t irq);
InterruptRoutine set_vector(uint8_t number, InterruptRoutine routine);
void break_keys_off();
void break_keys_on();
int uart_isr(void* state);
void kick_tx(UartState* state);

// Back to start values (tests).
void isr_init();
