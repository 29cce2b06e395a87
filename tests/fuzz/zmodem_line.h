#pragma once
// The ZMODEM targets' bench: one emulated machine with a scripted serial line
// at COM1 under the real UART, the 8250 port open on it at 19200 8N1, the test
// clock stepping so that every time-out ends at once, and an engine that keeps
// its status lines instead of drawing them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pc/dos/dos.h"
#include "pc/host/clock.h"
#include "pc/machine.h"
#include "serial/isr.h"
#include "serial/pc8250.h"
#include "support/scripted_line.h"
#include "ui/window.h"
#include "zmodem/zmodem.h"

#include "fuzz_must.h"

class FuzzZmodem : public Zmodem {
public:
    using Zmodem::Zmodem;
    std::vector<std::string> lines;
    void StatusLine(char* text) override {
        // Status lines are cut to 81 characters.
        FUZZ_MUST(std::strlen(text) <= 81);
        lines.emplace_back(text);
    }
};

struct FuzzBench {
    ScriptedLine* line = nullptr;
    UartState state{};
    PC8250* port = nullptr;
    FuzzZmodem* z = nullptr;
};

inline FuzzBench& fuzz_bench() {
    static FuzzBench bench;
    if (bench.z) return bench;
    machine_reset_for_test();
    // The chip's character time-out and the line's pacing run on the machine's
    // clock: on its test time, the DOS test clock's steps move it, so a few
    // bytes below the FIFO's trigger level reach the engine as time passes.
    clock_use_test_time(true);
    ui_init();
    bench.line = attach_scripted_line(0);
    bench.port = new PC8250(&bench.state, 0);
    bench.port->open(0, 19200, 'N', 8, 1, 1, 1, 0, 0, 0);
    FUZZ_MUST(bench.port->status == 0);
    bench.z = new FuzzZmodem(bench.port);
    dos_use_test_clock(DosDate{2026, 12, 22, 2}, 12 * 3600000, 50);
    return bench;
}

// Starts an input: nothing staged, queued or left in the UART's FIFO from the
// last one, no hold of either side, XON/XOFF handshaking as asked.
inline void fuzz_reset(FuzzBench& b, bool xon_xoff = false) {
    b.port->xon_xoff(0);
    b.port->purge_tx();
    // Status lines take buffers from the window heap; give them all back.
    ui_init();
    b.line->take_sent();
    b.line->set_tx_room(1u << 16);
    // Whatever the peer still had queued drains through the UART and is dropped.
    for (int quiet = 0; quiet < 4;) {
        bool queued = b.line->rx_ready() > 0;
        machine_run_devices();
        b.z->PurgeRx();
        quiet = queued ? 0 : quiet + 1;
    }
    FUZZ_MUST(b.port->rx_waiting() == 0);
    b.z->lines.clear();
    // Keep the clock off midnight, where clock_ms wraps.
    dos_use_test_clock(DosDate{2026, 12, 22, 2}, 12 * 3600000, 50);
    if (xon_xoff) b.port->xon_xoff(1);
}

// The peer's bytes, queued on the line.
inline void fuzz_peer_sends(FuzzBench& b, const void* data, size_t size) {
    b.line->peer_sends(std::string(static_cast<const char*>(data), size));
}

// Whether the engine has taken every byte the peer sent.
inline bool fuzz_drained(FuzzBench& b) { return b.line->rx_ready() == 0 && b.z->RxWaiting() <= 0; }
