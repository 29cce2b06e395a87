// The device hook: what runs before every call into pc/ outside interrupt routines.
#include "pc/machine_devices.h"

#include <cstdint>

#include "pc/host/clock.h"
#include "pc/host/terminal.h"
#include "pc/host/terminal_input.h"
#include "pc/machine_events.h"
#include "pc/machine_exit.h"
#include "pc/machine_lines.h"

namespace {

constexpr int REFRESH_MS = 30;

uint64_t device_runs = 0;
int64_t last_refresh_ms = 0;

int64_t now_ms() { return static_cast<int64_t>(clock_now_ns() / 1000000); }

}  // namespace

void machine_device_hook() {
    ++device_runs;
    lines_service();
    // The hook runs on every call into the machine, millions of times a
    // second during a transfer; the keyboard and the screen only need a look
    // every few milliseconds, so the clock is read on every 32nd call.
    static unsigned calls = 0;
    if ((++calls & 31) == 0) {
        terminal_input_service();
        int64_t now = now_ms();
        if (now - last_refresh_ms >= REFRESH_MS) {
            last_refresh_ms = now;
            terminal_flush();
        }
    }
    machine_note_devices_ran();
    machine_exit_if_signalled();
}

void machine_devices_reset() { last_refresh_ms = 0; }

uint64_t machine_device_runs() { return device_runs; }
