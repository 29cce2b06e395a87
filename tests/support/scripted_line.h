#pragma once
// A serial line a test scripts: it queues what the peer sends (with line error
// bits), collects what the program sent, shows the modem lines the test sets,
// and can hang up. Unpaced, single-threaded: everything happens in the test.
// Its peer obeys the program's flow control as a host line's does (UnpacedPeer).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "pc/host/clock.h"
#include "pc/backend/serial_line.h"
#include "pc/host/unpaced_peer.h"
#include "pc/hw/cpu.h"

class ScriptedLine : public SerialLine {
public:
    // The peer's side.
    void peer_sends(const std::string& bytes, uint8_t errors = 0);
    void peer_sends_byte(uint8_t byte, uint8_t errors = 0);
    std::string take_sent();                 // what the program sent since the last take
    const std::string& sent() const { return sent_; }
    void set_modem_status(uint8_t bits) { modem_ = bits; }
    void set_tx_room(size_t room) { room_ = room; }
    // A line that marks no errors, as a host line that is not a tty: the
    // UART then takes its bytes without their error bits.
    void set_marks(bool on) { marks_ = on; }
    // The peer hangs up: the carrier (and CTS, DSR) drop, what it had queued
    // is gone, and what the program sends from now on goes nowhere.
    void hang_up();
    bool hung_up() const { return hung_up_; }

    // What the UART asked of the line.
    const std::vector<LineParams>& params() const { return params_; }
    bool dtr() const { return dtr_; }
    bool rts() const { return rts_; }
    bool watching() const { return watching_; }
    bool closed() const { return closed_; }
    int drops() const { return drops_; }   // times the UART dropped what the line held to send

    // What the peer has queued, and the next of it (taken as the UART would).
    size_t rx_ready() const { return incoming_.size(); }
    bool rx_pop(uint8_t& byte, uint8_t& errors);
    // The program holds the peer (its last flow-control byte XOFF, RTS or DTR low).
    bool held_by_program() const { return peer_.holding(); }

    // SerialLine
    size_t can_receive() override { return paced() ? incoming_.size() : peer_.allowance(incoming_.size()); }
    size_t held() const override { return incoming_.size(); }
    size_t receive(uint8_t* bytes, uint8_t* errors, size_t n) override;
    size_t tx_room() override { return hung_up_ ? 1u << 16 : room_; }
    void transmit(const uint8_t* bytes, size_t n) override;
    void next_run() override { peer_.next_run(tx_room() == 0); }
    bool set_params(const LineParams& settings) override {
        params_.push_back(settings);
        return !refuse_params_;
    }
    // The host refuses every setting from now on, as a tty whose tcsetattr fails.
    void set_refuse_params(bool on) { refuse_params_ = on; }
    void set_modem(bool dtr, bool rts) override {
        peer_.modem(dtr, rts);
        dtr_ = dtr;
        rts_ = rts;
    }
    uint8_t modem_status() override { return modem_; }
    void watch_modem(bool on) override { watching_ = on; }
    bool paced() const override { return false; }
    bool marks_errors() const override { return marks_; }
    void close() override { closed_ = true; }
    void tx_drop() override { ++drops_; }

private:
    std::deque<std::pair<uint8_t, uint8_t>> incoming_;
    std::string sent_;
    size_t room_ = 1u << 16;
    uint8_t modem_ = MODEM_CTS | MODEM_DSR | MODEM_DCD;
    UnpacedPeer peer_;
    bool hung_up_ = false;
    std::vector<LineParams> params_;
    bool dtr_ = false;
    bool rts_ = false;
    bool watching_ = false;
    bool closed_ = false;
    bool marks_ = true;
    bool refuse_params_ = false;
    int drops_ = 0;
};

// Attaches a fresh ScriptedLine, with its UART, at COM1..COM4 (index 0..3);
// the machine owns it.
// Marks: whether the line brings error bits with its bytes, as a tty does.
ScriptedLine* attach_scripted_line(int com, bool marks = true);

// Lets the machine run its devices and deliver interrupts a number of times,
// as the processor does while a program runs. On the machine's test clock
// each pass takes 100 microseconds: the default 64 passes are more than the
// four character times after which bytes below a FIFO's trigger level time
// out at 9600 bit/s and faster.
inline void run_machine(int passes = 64) {
    for (int i = 0; i < passes; ++i) {
        if (clock_test_time()) clock_advance_test_time(100);
        cpu_service();
    }
}
