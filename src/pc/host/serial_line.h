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
// SerialLine is all a UART asks of its line: received bytes and how many it
// may take, room for what it sends and the bytes themselves, the rate and
// framing, the modem lines. Modem bits are MSR's (UART_MSR_CTS, _DSR, _RI,
// _DCD), a received byte's error bits LSR's (UART_LSR_PE, _FE, _BI).
// Every call comes from the program thread and none blocks or makes a
// system call per byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "pc/hw/serial_reg.h"

class SerialLine {
public:
    virtual ~SerialLine() = default;

    // How many received bytes the line delivers now. A paced line counts all
    // it holds (the UART keeps the cable's time); an unpaced one only what a
    // peer that obeys the program's flow control at once would have sent by
    // now (UnpacedPeer).
    virtual size_t can_receive() = 0;
    // Takes up to n received bytes (no more than can_receive() said) with
    // their error bits; how many. `errors` may be null on a line that marks
    // none (marks_errors()).
    virtual size_t receive(uint8_t* bytes, uint8_t* errors, size_t n) = 0;
    // Both at once, for an unpaced UART filling its FIFO: up to n of what
    // can_receive() allows, taken. A line whose queue can tell gives it in
    // one call. (Out of line, so that a caller does not guess this one.)
    virtual size_t take(uint8_t* bytes, uint8_t* errors, size_t n);
    // Whether received bytes can come with error bits (parity, framing, break).
    virtual bool marks_errors() const { return true; }
    // All the received bytes the line holds, whatever its flow control lets in.
    virtual size_t held() const = 0;
    // While the program sleeps, received bytes wake it once the line holds
    // `bytes` of them, or holds some and has had nothing new for `quiet_ns`
    // (fewer change nothing the program sees before the UART's character
    // timeout). A line that cannot tell wakes it for every byte.
    virtual void wake_when(size_t bytes, uint64_t quiet_ns) {
        (void)bytes;
        (void)quiet_ns;
    }

    // How many bytes the line takes now.
    virtual size_t tx_room() = 0;
    // What the transmitter sent since the last call, in order, at most
    // tx_room(): one block, and one wake-up of the host side, per device run.
    virtual void transmit(const uint8_t* bytes, size_t n) = 0;
    // Drops every byte transmitted so far that the host has not taken yet, and
    // what a tty's own driver still holds to send: the UART's transmit FIFO
    // was reset, and on a line as fast as the host that queue stands for it.
    // Bytes transmitted after the call are kept.
    virtual void tx_drop() {}
    // Rate 115200/divisor, framing, LCR bit 6 = break; false when the host
    // refused them (the line then keeps what it had).
    virtual bool set_params(uint16_t divisor, uint8_t lcr) = 0;
    virtual void set_modem(bool dtr, bool rts) = 0;
    virtual uint8_t modem_status() = 0;                         // UART_MSR_CTS | _DSR | _RI | _DCD
    virtual void watch_modem(bool on) = 0;                      // modem-status interrupts enabled: poll the lines
    virtual bool paced() const = 0;

    // A device run begins: an unpaced line's peer has had time to send again.
    virtual void next_run() {}

    // Where the host end is, for the user: a pty's slave path, a listening
    // address; empty when there is nothing to tell.
    virtual std::string host_path() const { return std::string(); }

    // Puts the host descriptor back as it was found (tty settings) and stops the thread.
    virtual void close() = 0;
};

// The peer of an unpaced line, as the program's flow control governs it.
// The host queue holds what the peer sent long ago; a real peer would have
// stopped when the program sent XOFF or dropped RTS or DTR, and would have
// sent only so much between two looks of the program. So the line lets in
// nothing while the program holds the peer, and otherwise at most BURST
// bytes a device run: the FIFO the run fills and as many again as the
// interrupt service's LSR reads bring, a bound that keeps one pass of the
// service short. While the line has no room for what the program sends (an
// XOFF could be waiting in the UART), one FIFO's worth a run.
class UnpacedPeer {
public:
    static constexpr size_t FIFO = 16;
    static constexpr size_t BURST = FIFO * 9;

    // Of `held` bytes, how many the peer has sent by now.
    size_t allowance(size_t held) const {
        if (xoff_ || !dtr_ || !rts_) return 0;
        return held < left_ ? held : left_;
    }
    void took(size_t n) { left_ = n < left_ ? left_ - n : 0; }
    // The program's bytes on their way to the peer: its last XON or XOFF counts.
    void sent(const uint8_t* bytes, size_t n) {
        auto at = [&](int c) { return reinterpret_cast<uintptr_t>(memrchr(bytes, c, n)); };
        uintptr_t off = at(0x13), on = at(0x11);
        if (off | on) xoff_ = off > on;
    }
    void modem(bool dtr, bool rts) {
        dtr_ = dtr;
        rts_ = rts;
    }
    void next_run(bool backed_up) { left_ = backed_up ? FIFO : BURST; }
    bool holding() const { return xoff_ || !dtr_ || !rts_; }

private:
    size_t left_ = BURST;
    bool xoff_ = false;
    bool dtr_ = false;
    bool rts_ = false;
};

// Opens the line a MAILTERM_COMn value names; null and a one-line reason in `error` when it cannot.
std::unique_ptr<SerialLine> serial_line_open(const std::string& value, std::string& error);

// Wakes the program thread's waits (set by the machine; the I/O threads call it when bytes arrive).
void serial_line_set_wakeup(void (*wakeup)());
// The same for bytes the program needs within `ns`: a wait of the program's
// that ends by then anyway is left to end (set by the machine; without it,
// the wake-up above).
void serial_line_set_wakeup_within(void (*wakeup)(uint64_t ns));

// The I/O threads keep time on the machine's clock (pc/clock.h). Under test
// time their waits still end at a real time-out, to look again, but no time
// passes in them unless the test moves it.
void serial_line_use_test_time(bool on);
// Moves the test time on and wakes every thread that waits; returns once
// each of them waits again, having seen the new time.
void serial_line_advance_test_time(uint32_t microseconds);
// The same, once a line's thread waits for its host to take bytes: a host
// that kept the thread waiting so long. False when no thread came to wait so
// (within seconds: only a broken line gets there).
bool serial_line_advance_test_time_while_writing(uint32_t microseconds);
