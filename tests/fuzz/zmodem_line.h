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
#include "pc/hw/ioports.h"
#include "pc/hw/serial_reg.h"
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

// Whether the engine has taken every byte the peer sent: none is left on the
// line, in the UART's receive FIFO, in the port or staged. With XON/XOFF on,
// each flow-control byte ends a pass of the interrupt service, so the bytes
// behind it can wait in the FIFO, below its trigger level, for the character
// timeout: the test clock moves on until they have reached the port (or were
// flow-control bytes too). The FIFO is seen as the program sees it, by LSR's
// data-ready bit, and only while the line is empty, so that the read brings
// no byte in.
inline bool fuzz_drained(FuzzBench& b) {
    const uint16_t lsr = static_cast<uint16_t>(b.state.base + UART_LSR);
    // Sixteen character timeouts at the slowest rate the targets set, 2400
    // bit/s, are under 300 ms; the FIFO empties long before this bound.
    for (int passes = 0; passes < 4000; ++passes) {
        if (b.line->rx_ready() > 0 || b.z->RxWaiting() > 0) return false;
        if (!(inportb(lsr) & UART_LSR_DR)) return true;
        run_machine(1);
    }
    FUZZ_MUST(!"the bytes in the UART's FIFO reach the port at the character timeout");
    return false;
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
    // Whatever the peer still had queued drains through the UART and is
    // dropped, down to the FIFO's last bytes.
    while (!fuzz_drained(b)) {
        machine_run_devices();
        b.z->PurgeRx();
    }
    b.z->lines.clear();
    // Keep the clock off midnight, where clock_ms wraps.
    dos_use_test_clock(DosDate{2026, 12, 22, 2}, 12 * 3600000, 50);
    if (xon_xoff) b.port->xon_xoff(1);
}

// The peer's bytes, queued on the line.
inline void fuzz_peer_sends(FuzzBench& b, const void* data, size_t size) {
    b.line->peer_sends(std::string(static_cast<const char*>(data), size));
}
