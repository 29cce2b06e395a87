#pragma once
// Test fixtures for the ZMODEM engine: a scripted peer behind an RS232 port
// (bytes released when the engine's output shows a trigger), an engine that
// keeps its status lines, and an encoder/decoder pair built on the engine's
// own frame layer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pc/dos/dos.h"
#include "serial/ring.h"
#include "serial/rs232.h"
#include "support/temp_drive.h"
#include "zmodem/crc.h"
#include "zmodem/zmodem.h"

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class FakePort : public RS232 {
public:
    struct Step {
        Bytes trigger;   // empty: released at once when it is the next step
        Bytes reply;
        bool purge_first = false;
    };

    std::deque<uint8_t> in;
    Bytes out;
    std::vector<Step> steps;
    size_t next_step = 0;
    size_t search_from = 0;
    std::vector<int32_t> write_times;   // clock_ms at each byte written
    std::vector<int32_t> breaks;        // clock_ms when each break started
    std::function<void(FakePort&)> on_idle;
    int purges = 0;

    FakePort() : RS232(0) { line.rate = 19200; }

    void feed(const Bytes& b) { in.insert(in.end(), b.begin(), b.end()); }
    void when(const Bytes& trigger, const Bytes& reply) { steps.push_back({trigger, reply}); }
    void when(const std::string& trigger, const Bytes& reply) { when(bytes_of(trigger), reply); }

    void check_steps() {
        while (next_step < steps.size()) {
            const Step& s = steps[next_step];
            if (!s.trigger.empty()) {
                auto it = std::search(out.begin() + static_cast<long>(search_from), out.end(), s.trigger.begin(),
                                      s.trigger.end());
                if (it == out.end()) return;
                search_from = static_cast<size_t>(it - out.begin()) + s.trigger.size();
            }
            feed(s.reply);
            ++next_step;
        }
    }

    void put(uint8_t b) {
        out.push_back(b);
        write_times.push_back(clock_ms());
        if (carrier_drops_after >= 0 && out.size() >= static_cast<size_t>(carrier_drops_after)) carrier_on = 0;
    }
    long carrier_drops_after = -1;   // the peer goes once this many bytes were written

    int16_t read_block(uint8_t* buffer, uint16_t n) override {
        uint16_t taken = 0;
        while (taken < n && !in.empty()) {
            buffer[taken++] = in.front();
            in.pop_front();
        }
        buffer[taken] = 0;
        count = taken;
        return taken == n ? 0 : RS232_TIMEOUT;
    }
    // Once this many bytes were written the line is held (an XOFF without
    // its XON): nothing more leaves.
    long held_after = -1;
    bool held() const { return held_after >= 0 && out.size() >= static_cast<size_t>(held_after); }
    // A slow line: one byte leaves at every this many writes (0: no limit).
    int trickle = 0;
    int writes = 0;
    // A transmit queue in front of the line (0: none): writes wait there, and
    // each idle call lets `leave_per_idle` bytes of it out; purge_tx drops it.
    size_t queue_limit = 0;
    size_t leave_per_idle = 64;
    std::deque<uint8_t> queued;
    size_t dropped = 0;   // bytes purge_tx took from the queue
    int16_t write_block(const uint8_t* data, uint16_t n) override {
        if (queue_limit > 0) {
            uint16_t k = 0;
            while (k < n && queued.size() < queue_limit) queued.push_back(data[k++]);
            count = k;
            return k == n ? 0 : RS232_TIMEOUT;
        }
        uint16_t i = 0;
        bool turn = trickle == 0 || ++writes % trickle == 0;
        for (; turn && i < n && !held() && (trickle == 0 || i < 1); ++i) put(data[i]);
        count = i;
        check_steps();
        return i == n ? 0 : RS232_TIMEOUT;
    }
    int16_t read_byte() override {
        if (in.empty()) return RS232_TIMEOUT;
        uint8_t b = in.front();
        in.pop_front();
        return b;
    }
    int16_t write_byte(uint8_t byte) override {
        if (queue_limit > 0) return write_block(&byte, 1);
        if (held()) return RS232_TIMEOUT;
        put(byte);
        check_steps();
        return 0;
    }
    int16_t set_line(int32_t rate, int16_t, int16_t, int16_t) override {
        if (rate != -1) line.rate = rate;
        return 0;
    }
    int16_t tx_free() override { return 1023; }
    int16_t rx_waiting() override {
        check_steps();
        return static_cast<int16_t>(in.size() > 32767 ? 32767 : in.size());
    }
    int16_t carrier_on = 1;
    int16_t carrier() override { return carrier_on; }
    int16_t ring() override { return 0; }
    int16_t cts() override { return 1; }
    int16_t dsr() override { return 1; }
    int16_t parity_error(int16_t) override { return 0; }
    int16_t break_received(int16_t) override { return 0; }
    int16_t framing_error(int16_t) override { return 0; }
    int16_t overrun_error(int16_t) override { return 0; }
    int16_t send_break(int32_t ms) override {
        int32_t start = clock_ms();
        breaks.push_back(start);
        while (clock_since(start) < ms) idle();
        return 0;
    }
    int16_t tx_stuck = 0;   // bytes that never leave (a transmitter held by the peer)
    int16_t tx_count() override { return static_cast<int16_t>(tx_stuck + static_cast<int16_t>(queued.size())); }
    int16_t purge_tx() override {
        dropped += queued.size();
        queued.clear();
        return 0;
    }
    int16_t purge_rx() override {
        ++purges;
        in.clear();
        check_steps();
        return 0;
    }
    int16_t idle() override {
        for (size_t k = 0; k < leave_per_idle && !queued.empty(); ++k) {
            put(queued.front());
            queued.pop_front();
        }
        check_steps();
        if (on_idle) on_idle(*this);
        return 0;
    }
};

// An engine whose status lines are kept as strings.
class TestZmodem : public Zmodem {
public:
    explicit TestZmodem(RS232* p) : Zmodem(p) {}
    std::vector<std::string> lines;
    void StatusLine(char* text) override { lines.emplace_back(text); }
    // A file's outcome is kept with the status lines; its progress is not.
    void ProgressLine(char* text, bool final) override {
        if (final) lines.emplace_back(text);
    }
    bool has_line(const std::string& s) const {
        for (auto& l : lines)
            if (l == s) return true;
        return false;
    }
    std::string all_lines() const {
        std::string r;
        for (auto& l : lines) r += l + "\n";
        return r;
    }
};

// An engine that also keeps its progress lines, apart from the status and
// outcome lines.
class WatchedZmodem : public TestZmodem {
public:
    using TestZmodem::TestZmodem;
    std::vector<std::string> progress;
    std::vector<std::string> outcomes;
    void ProgressLine(char* text, bool final) override {
        (final ? outcomes : progress).emplace_back(text);
        if (final) lines.emplace_back(text);
    }
};

// Builds the line bytes of headers and subpackets with the engine's own writers.
struct Encoder {
    FakePort port;
    TestZmodem z{&port};
    explicit Encoder(bool crc32 = false) { z.crc32_tx = crc32 ? 1 : 0; }
    Bytes take() {
        z.FlushTx();
        Bytes b = port.out;
        port.out.clear();
        return b;
    }
    Bytes hex(int16_t type, int32_t pos = 0, uint8_t zf0 = 0) {
        z.PutHeaderPos(pos);
        if (zf0) z.tx_header[ZF0] = zf0;
        z.SendHexHeader(type, z.tx_header);
        return take();
    }
    Bytes bin(int16_t type, int32_t pos = 0) {
        z.PutHeaderPos(pos);
        z.SendBinaryHeader(type, z.tx_header);
        return take();
    }
    Bytes data(const Bytes& d, uint8_t end) {
        z.SendData(d.data(), static_cast<uint16_t>(d.size()), end);
        return take();
    }
};

// One event of a decoded stream: a header (type, position) or a subpacket
// (frame end, length).
struct Event {
    bool header;
    int16_t code;
    int32_t value;
    bool operator==(const Event&) const = default;
};

// Reads a byte stream with the engine's readers, header by header.
inline std::vector<Event> decode(const Bytes& stream, Bytes* data = nullptr) {
    FakePort port;
    port.feed(stream);
    TestZmodem z(&port);
    // The stream is all there: a read past its end ends at once instead of
    // waiting out a time-out on the test clock, which the engine decoded
    // for shares.
    z.halted = HALT_USER;
    std::vector<Event> events;
    for (;;) {
        if (z.RxWaiting() <= 0) break;
        int16_t h = z.ReadHeader(z.rx_header);
        if (h < 0) break;
        events.push_back({true, h, z.rx_pos});
        if (h == ZDATA || h == ZFILE || h == ZSINIT) {
            for (;;) {
                int16_t r = z.ReadData(z.buffer, 1024);
                if (r < GOT_ZCRCE || r > GOT_ZCRCW) {
                    events.push_back({false, r, 0});
                    return events;
                }
                events.push_back({false, static_cast<int16_t>(r & 0xFF), z.rx_count});
                if (data && h == ZDATA) data->insert(data->end(), z.buffer, z.buffer + z.rx_count);
                if (r == GOT_ZCRCE || r == GOT_ZCRCW) break;
            }
        }
    }
    return events;
}

inline void use_test_clock() {
    DosDate d{2026, 12, 22, 2};
    dos_use_test_clock(d, 12 * 3600000, 10);
}

// Reproducible bytes for a test file: one seed, one sequence.
inline Bytes pattern(size_t n, unsigned seed = 1) {
    Bytes d(n);
    uint32_t x = seed * 2654435761u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        d[i] = static_cast<uint8_t>(x >> 24);
    }
    return d;
}

// A file header's subpacket: the name, NUL, then "length date mode ...".
inline Bytes info(const std::string& name, const std::string& rest = "") {
    Bytes b = bytes_of(name);
    b.push_back(0);
    return b + bytes_of(rest);
}

// A drive C: on a TempDrive of its own for each test, holding `folder`
// (made with its parents), selected, on the test clock.
struct TestDrive {
    std::unique_ptr<TempDrive> drive;
    std::filesystem::path root;
    bool make(std::string tag, const std::filesystem::path& folder) {
        dos_init();
        use_test_clock();
        while (!tag.empty() && tag.back() == '_') tag.pop_back();
        drive = std::make_unique<TempDrive>(tag);
        root = drive->root;
        std::filesystem::create_directories(root / folder);
        return drive->map();
    }
    void remove() {
        dos_use_host_clock();
        dos_init();
        drive.reset();
    }
};
