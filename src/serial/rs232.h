/*
 * Sets the contract between a serial driver and the code that waits on it. A driver derives from
 * RS232 and fills in the primitives, which answer with a value or a negative code; the timed
 * operations call them repeatedly and let idle run in between. Both sides share status and count,
 * so the figures of one operation must be read before the next one starts on the same port.
 */
#pragma once
// The abstract serial port: non-blocking virtual primitives, the timed
// operations on top of them, the error codes and their texts, and the
// LineSettings record.
#include <cstdint>

constexpr int16_t RS232_SUCCESS = 0;
// Failure codes are all negative, so a result can carry either data or an error and callers test
// for < 0.
constexpr int16_t RS232_WARNING = -100;
constexpr int16_t RS232_NOT_SUPPORTED = -99;
// From a primitive this means "nothing possible just now" and makes most timed operations try
// again; from a timed operation it means the time ran out.
constexpr int16_t RS232_TIMEOUT = -98;
constexpr int16_t RS232_BAD_BAUD = -97;
constexpr int16_t RS232_BAD_PARITY = -96;
constexpr int16_t RS232_BAD_WORD_LENGTH = -95;
constexpr int16_t RS232_BAD_STOP_BITS = -94;
constexpr int16_t RS232_BAD_LINE_NUMBER = -93;
constexpr int16_t RS232_NO_MODEM_RESPONSE = -92;
constexpr int16_t RS232_NO_TERMINATOR = -91;
constexpr int16_t RS232_NO_DTR_CONTROL = -90;
constexpr int16_t RS232_NO_RTS_CONTROL = -89;
constexpr int16_t RS232_NO_RTS_CTS = -88;
constexpr int16_t RS232_NO_DTR_DSR = -87;
constexpr int16_t RS232_NO_XON_XOFF = -86;
constexpr int16_t RS232_ERROR = -200;
constexpr int16_t RS232_IRQ_IN_USE = -199;
constexpr int16_t RS232_PORT_NOT_FOUND = -198;
constexpr int16_t RS232_PORT_IN_USE = -197;
constexpr int16_t RS232_BAD_IRQ = -196;
constexpr int16_t RS232_NO_MEMORY = -195;

// In the numeric fields -1 stands for unknown, and merge_line takes the same value as "leave
// unchanged".
struct LineSettings {
    int32_t rate;
    char parity;            // 'N', 'O', 'E', 'M', 'S'; -1 unknown / unchanged
    int16_t word_length;
    int16_t stop_bits;
    int16_t dtr;
    int16_t rts;
    int16_t xon_xoff;
    int16_t rts_cts;
    int16_t dtr_dsr;
};

// First part of every port object: three function entries no operation calls.
struct PORT {
    int32_t (*control)(PORT* port, int16_t command, int16_t ignored, int32_t (*function)());
    int32_t (*hook_a)();
    int32_t (*hook_b)();
};
int32_t port_control(PORT* port, int16_t command, int16_t ignored, int32_t (*function)());
int32_t port_return_zero();

class RS232 : public PORT {
public:
    explicit RS232(int16_t port_index = -1);

    // 0 to 3 stand for COM1 to COM4 in the shell; the default -1 names no port.
    int16_t port_index;
    LineSettings saved_line;
    LineSettings line;
    // While negative, each timed operation returns this value at once instead of trying the
    // hardware.
    int16_t status;
    // Bytes moved by the last operation. Implementations of read_block and write_block must set it
    // on each call, even when they return an error, because the timed loops advance their pointers
    // by it.
    uint16_t count;
    // Milliseconds the last timed operation took, in steps of 10 because the DOS clock counts
    // hundredths.
    int32_t elapsed;

    // Slots 0..29 in this order.
    virtual int16_t read_block(uint8_t* buffer, uint16_t n) = 0;
    virtual int16_t write_block(const uint8_t* data, uint16_t n) = 0;
    // Returns the byte as 0 to 255, or a negative code when there is none.
    virtual int16_t read_byte() = 0;
    virtual int16_t write_byte(uint8_t byte) = 0;
    virtual int16_t set_line(int32_t rate, int16_t parity, int16_t word_length, int16_t stop_bits) = 0;
    virtual int16_t tx_free() = 0;
    virtual int16_t rx_waiting() = 0;
    virtual int16_t carrier() = 0;
    virtual int16_t ring() = 0;
    virtual int16_t cts() = 0;
    virtual int16_t dsr() = 0;
    virtual int16_t parity_error(int16_t clear) = 0;
    virtual int16_t break_received(int16_t clear) = 0;
    virtual int16_t framing_error(int16_t clear) = 0;
    virtual int16_t overrun_error(int16_t clear) = 0;
    // Virtual, so deleting through an RS232 pointer runs the driver's own cleanup.
    virtual ~RS232();
    virtual int16_t send_break(int32_t ms);
    virtual int16_t rx_overflow(int16_t clear);
    virtual int16_t xon_xoff(int16_t on);
    virtual int16_t rts_cts(int16_t on);
    virtual int16_t dtr_dsr(int16_t on);
    virtual int16_t set_dtr(int16_t on);
    virtual int16_t set_rts(int16_t on);
    // PC8250 leaves this at "not supported" and offers peek_rx in a slot of its own.
    virtual int16_t peek_block(uint8_t* buffer, uint16_t n);
    virtual int16_t rx_free();
    virtual int16_t tx_count();
    virtual int16_t purge_rx();
    virtual int16_t purge_tx();
    virtual const char* error_text(int16_t code);
    // Runs after each incomplete attempt that has time left; a negative result aborts the
    // operation.
    virtual int16_t idle();

    // Timed operations (timeouts in ms, -1 = no limit).
    int16_t read_byte_timed(int32_t timeout);
    int16_t write_byte_timed(uint8_t byte, int32_t timeout);
    // The optional second string is sent straight after data and shares its timeout and count.
    int16_t write_block_timed(const uint8_t* data, uint16_t length, int32_t timeout, const char* second = nullptr);
    int16_t read_block_timed(uint8_t* buffer, uint16_t n, int32_t timeout);
    int16_t read_until(char* buffer, uint16_t limit, int32_t timeout, const char* terminator);

    static void merge_line(LineSettings& settings, int32_t rate, int16_t parity, int16_t word_length,
                           int16_t stop_bits, int16_t dtr, int16_t rts, int16_t xon_xoff, int16_t rts_cts,
                           int16_t dtr_dsr);

private:
    // The loop every timed operation runs (rs232.cpp).
    template <typename Attempt>
    int16_t run_timed(int32_t timeout, Attempt attempt);
};
