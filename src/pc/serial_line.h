#pragma once
// The host end of a COM port, chosen at run time by MAILTERM_COM1..4.
//
//   /dev/ttyUSB0 (any path)   a tty device, raw, termios from the UART's divisor and LCR
//   pty  |  pty:LINK          a new pseudo-terminal (path printed on stderr, symlinked at LINK)
//   tcp:HOST:PORT             an outgoing TCP connection
//   listen:[ADDR:]PORT        the first incoming connection (ADDR defaults to 127.0.0.1)
//   exec:COMMAND              COMMAND run by /bin/sh -c with stdin/stdout on the line
//   stdio                     the process's own stdin and stdout
//   ...,paced                 bytes move at the programmed rate
//
// Host I/O runs in a thread of its own that moves bytes between the descriptor
// and two lock-free byte queues; the program thread only touches the queues.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Modem status bits as the UART's MSR holds them.
constexpr uint8_t LINE_CTS = 0x10;
constexpr uint8_t LINE_DSR = 0x20;
constexpr uint8_t LINE_RI = 0x40;
constexpr uint8_t LINE_DCD = 0x80;

// Error bits of a received byte, as the UART's LSR holds them.
constexpr uint8_t LINE_OVERRUN = 0x02;
constexpr uint8_t LINE_PARITY = 0x04;
constexpr uint8_t LINE_FRAMING = 0x08;
constexpr uint8_t LINE_BREAK = 0x10;

class SerialLine {
public:
    virtual ~SerialLine() = default;

    // Program thread; none of these blocks or makes a system call per byte.
    virtual bool rx_pop(uint8_t& byte, uint8_t& errors) = 0;   // next received byte and its error bits
    // Up to n received bytes with their error bits at once; how many were
    // taken. errors may be null on a line that marks none (marks_errors()).
    virtual size_t rx_take(uint8_t* bytes, uint8_t* errors, size_t n) {
        size_t k = 0;
        uint8_t e;
        while (k < n && rx_pop(bytes[k], errors ? errors[k] : e)) ++k;
        return k;
    }
    // Whether received bytes can come with error bits (parity, framing, break).
    virtual bool marks_errors() const { return true; }
    virtual size_t rx_ready() = 0;                              // bytes the host side holds for us
    virtual size_t tx_room() = 0;                               // bytes the line takes now
    virtual bool tx_push(uint8_t byte) = 0;
    // Up to n bytes at once, in order; how many the line took.
    virtual size_t tx_push_block(const uint8_t* bytes, size_t n) {
        size_t k = 0;
        while (k < n && tx_push(bytes[k])) ++k;
        return k;
    }
    // Bytes pushed since the last call are there to be sent: a line whose host
    // side sleeps is woken here once per burst rather than once per byte.
    virtual void tx_kick() {}
    // Rate 115200/divisor, framing, LCR bit 6 = break; false when the host
    // refused them (the line then keeps what it had).
    virtual bool set_params(uint16_t divisor, uint8_t lcr) = 0;
    virtual void set_modem(bool dtr, bool rts) = 0;
    virtual uint8_t modem_status() = 0;                         // LINE_CTS | LINE_DSR | LINE_RI | LINE_DCD
    virtual void watch_modem(bool on) = 0;                      // modem-status interrupts enabled: poll the lines
    virtual bool paced() const = 0;

    // Where the host end is, for the user: a pty's slave path, a listening
    // address; empty when there is nothing to tell.
    virtual std::string host_path() const { return std::string(); }

    // Puts the host descriptor back as it was found (tty settings) and stops the thread.
    virtual void close() = 0;
};

// Opens the line a MAILTERM_COMn value names; null and a one-line reason in `error` when it cannot.
std::unique_ptr<SerialLine> serial_line_open(const std::string& value, std::string& error);

// Wakes the program thread's waits (set by the machine; the I/O threads call it when bytes arrive).
void serial_line_set_wakeup(void (*wakeup)());

// The I/O threads keep time on the host's monotonic clock, or on a test time
// (from 0, switched on before the lines open) that only the test moves, so
// that no test waits for real time to pass. Their waits still end at a real
// time-out, to look again, but no time passes in them unless the test moves it.
void serial_line_use_test_time(bool on);
// Moves the test time on and wakes every thread that waits; returns once
// each of them waits again, having seen the new time.
void serial_line_advance_test_time(uint32_t microseconds);
// The same, once a line's thread waits for its host to take bytes: a host
// that kept the thread waiting so long. False when no thread came to wait so
// (within seconds: only a broken line gets there).
bool serial_line_advance_test_time_while_writing(uint32_t microseconds);
