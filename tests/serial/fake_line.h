#pragma once
// A serial line a test drives by hand: bytes the peer sends (with line error
// bits), what reached the peer, the modem lines the peer shows, and a record
// of what the UART asked the line to do. It stands where the host line of a
// COM port stands, so the real UART, controllers and vectors run under it.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pc/cpu.h"
#include "pc/machine.h"
#include "pc/serial_line.h"

class FakeLine : public SerialLine {
public:
    std::deque<std::pair<uint8_t, uint8_t>> incoming;   // byte, error bits
    std::string sent;                                   // bytes the UART handed to the line
    size_t room = 1 << 20;                              // bytes the line takes now
    uint8_t modem = LINE_CTS | LINE_DSR | LINE_DCD;
    bool dtr = false;
    bool rts = false;
    bool watching = false;
    std::vector<std::pair<uint16_t, uint8_t>> params;   // every set_params call

    bool rx_pop(uint8_t& byte, uint8_t& errors) override {
        if (incoming.empty()) return false;
        byte = incoming.front().first;
        errors = incoming.front().second;
        incoming.pop_front();
        return true;
    }
    size_t rx_ready() override { return incoming.size(); }
    size_t tx_room() override { return room; }
    bool tx_push(uint8_t byte) override {
        if (room == 0) return false;
        sent.push_back(static_cast<char>(byte));
        --room;
        return true;
    }
    void set_params(uint16_t divisor, uint8_t lcr) override { params.emplace_back(divisor, lcr); }
    void set_modem(bool d, bool r) override {
        dtr = d;
        rts = r;
    }
    uint8_t modem_status() override { return modem; }
    void watch_modem(bool on) override { watching = on; }
    bool paced() const override { return false; }
    void close() override {}

    void give(const std::string& bytes, uint8_t errors = 0) {
        for (char c : bytes) incoming.emplace_back(static_cast<uint8_t>(c), errors);
    }
};

// Puts a FakeLine at COM1..COM4 (index 0..3) and returns it; the machine owns it.
inline FakeLine* attach_fake_line(int com) {
    auto line = std::make_unique<FakeLine>();
    FakeLine* raw = line.get();
    machine_attach_line(com, std::move(line));
    return raw;
}

// Lets the machine run its devices and deliver interrupts a number of times,
// as the processor does while a program runs.
inline void run_machine(int passes = 64) {
    for (int i = 0; i < passes; ++i) cpu_service();
}
