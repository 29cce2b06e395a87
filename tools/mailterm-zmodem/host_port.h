#pragma once
// A serial port on a pair of host descriptors (the tool's stdin and stdout):
// the RS232 primitives without an emulated UART. Bytes move in host-sized
// blocks: a read takes what the descriptor holds (up to RX_SIZE), queued
// output goes out in writes of many subpackets, and waits sleep in poll on
// both descriptors. The carrier is the descriptors themselves: end of input
// (once what came before it is taken) or a write the peer no longer takes
// (EPIPE, EIO) drops it.
#include <poll.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>

#include "serial/rs232.h"

// The host calls the port makes; tests put in their own to make every call
// fail in a given way.
struct HostCalls {
    ssize_t (*read)(int fd, void* buffer, size_t n);
    ssize_t (*write)(int fd, const void* data, size_t n);
    int (*poll)(pollfd* fds, nfds_t n, int timeout_ms);
};
extern const HostCalls posix_host_calls;

// Why a descriptor cannot be the tool's line (its input, or its output), or
// null when it can: one that is closed, a regular file, a folder, or open
// the wrong way only.
const char* host_no_line(int fd, bool input);

class HostPort : public RS232 {
public:
    // Both buffers stay resident while the tool runs: reads of 16 KiB cost
    // a fast peer's receive a fifth of its rate over a socket, 32 KiB nothing
    // measurable against 64.
    static constexpr size_t RX_SIZE = 32768;
    static constexpr size_t TX_SIZE = 32768;
    // Queued output goes to the host once this much is waiting (or a read
    // finds nothing, or the port idles).
    static constexpr size_t WRITE_AT = 16384;
    // On a terminal (a pty, a serial device) each block the engine hands
    // over (a subpacket as it is framed, a header) goes out at once in a
    // write of its own, of at most this much: the tty hands each write on to
    // its other side as it comes, so the peer reads while we write. Over
    // ptys, writes of a subpacket each ran at the rate of fixed 1 KiB writes
    // that split subpackets, with about a third fewer calls and three
    // quarters of the sender's CPU; what waits behind a full tty goes in
    // writes of this size.
    static constexpr size_t TTY_WRITE = 2048;
    // The longest one idle() sleeps: the timed operations look at their
    // time-outs between two calls.
    static constexpr int IDLE_MS = 10;
    // A streaming sender's look at the reverse channel: once per this many
    // bytes written.
    static constexpr size_t LOOK_EVERY = 16384;

    HostPort(int in_fd, int out_fd, const HostCalls& calls = posix_host_calls);
    ~HostPort() override;

    // Makes the descriptors ready: a terminal raw, a descriptor of our own
    // that does not block for a terminal, fifo or device, the shared one made
    // non-blocking otherwise (its flags come back in restore()). A regular
    // file or a closed descriptor is no line: status becomes negative and
    // why() says which and why.
    int16_t open();
    const char* why() const { return why_; }
    // Gives the descriptors their own settings back; safe to call again.
    void restore();
    // Tells the port the line is gone (a hang-up signal): the carrier drops.
    void hang_up() { hung_up_ = true; }

    // Writes out what is queued, waiting up to ms (0: one try); true when
    // nothing is left.
    bool drain(int32_t ms);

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
    int16_t peek_block(uint8_t* buffer, uint16_t n) override;
    int16_t rx_free() override;
    int16_t tx_count() override;
    int16_t purge_rx() override;
    int16_t purge_tx() override;
    int16_t idle() override;

    bool input_ended() const { return in_eof_; }
    bool output_broken() const { return out_broken_; }
    // What the host calls returned that was no progress (EAGAIN, EINTR), for tests.
    uint64_t empty_calls() const { return empty_calls_; }

private:
    size_t rx_held() const { return rx_end_ - rx_next_; }
    size_t tx_held() const { return tx_end_ - tx_next_; }
    bool fill();   // one read of what the input holds; true when bytes came
    bool push();   // one write of what is queued; true when bytes went
    bool wait(int timeout_ms);   // true when a descriptor was ready

    const HostCalls& calls_;
    int in_;
    int out_;
    int in_own_ = -1;    // descriptors of our own opened for a tty, fifo or device
    int out_own_ = -1;
    int in_flags_ = -1;  // a shared descriptor's flags, put back by restore()
    int out_flags_ = -1;
    bool tty_saved_ = false;
    int tty_fd_ = -1;
    termios tty_{};
    bool in_eof_ = false;
    bool out_broken_ = false;
    bool hung_up_ = false;
    // The host told us it has nothing more for now (a read gave EAGAIN) or no
    // room (a write took less than it was given): the next call of that kind
    // waits for poll to say otherwise, instead of failing again.
    bool in_dry_ = false;
    bool out_full_ = false;
    size_t pushed_ = 0;     // bytes written since rx_waiting last read the input
    size_t write_at_ = WRITE_AT;      // queued bytes that make a write
    size_t write_most_ = TX_SIZE;     // the most one write carries
    const char* why_ = "";
    uint64_t empty_calls_ = 0;

    size_t rx_next_ = 0, rx_end_ = 0;
    size_t tx_next_ = 0, tx_end_ = 0;
    uint8_t* rx_;
    uint8_t* tx_;
};
