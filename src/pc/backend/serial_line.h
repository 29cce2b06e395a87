#pragma once
// What a UART asks of the line behind it, and all it may ask: received bytes
// and how many it may take, room for what it sends and the bytes themselves,
// the rate and framing, the modem lines. The devices (hw/) and the host's
// lines (host/) both include this and nothing of each other's.
// Every call comes from the program thread and none blocks or makes a
// system call per byte.
#include <cstddef>
#include <cstdint>
#include <string>

// The modem lines a line reports (modem_status) and the error bits of a
// received byte, in the places a 16550 keeps them in MSR and LSR, so that
// the UART takes them as they come (uart16550.cpp checks the places).
constexpr uint8_t MODEM_CTS = 0x10;
constexpr uint8_t MODEM_DSR = 0x20;
constexpr uint8_t MODEM_RI = 0x40;
constexpr uint8_t MODEM_DCD = 0x80;
constexpr uint8_t RX_PARITY_ERROR = 0x04;
constexpr uint8_t RX_FRAMING_ERROR = 0x08;
constexpr uint8_t RX_BREAK = 0x10;

enum class LineParity : uint8_t { none, odd, even, mark, space };

// The rate and framing the program set, and whether it holds a break.
struct LineParams {
    uint16_t divisor = 12;     // 115200 / divisor bit/s (0 stands for 65536)
    uint8_t data_bits = 8;     // 5 to 8
    LineParity parity = LineParity::none;
    bool two_stop = false;     // two stop bits (one and a half with 5 data bits)
    bool brk = false;          // the line held at space
    bool operator==(const LineParams&) const = default;
};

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
    // Rate, framing and break; false when the host refused them (the line
    // then keeps what it had).
    virtual bool set_params(const LineParams& settings) = 0;
    virtual void set_modem(bool dtr, bool rts) = 0;
    virtual uint8_t modem_status() = 0;                         // MODEM_CTS | _DSR | _RI | _DCD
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
