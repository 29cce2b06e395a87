// The machine: builds the devices, wires them to the host side (terminal,
// lines, the device hook) and gives the host back at the end.
#include "pc/machine.h"

#include <cstdio>
#include <string>

#include "pc/dos/dos.h"
#include "pc/dos/dos_clock_watch.h"
#include "pc/host/serial_line_open.h"
#include "pc/host/terminal.h"
#include "pc/host/terminal_input.h"
#include "pc/hw/cpu.h"
#include "pc/hw/ioports.h"
#include "pc/hw/keyboard.h"
#include "pc/hw/pic8259.h"
#include "pc/hw/video.h"
#include "pc/keyboard_wait.h"
#include "pc/machine_complaints.h"
#include "pc/machine_devices.h"
#include "pc/machine_environment.h"
#include "pc/machine_events.h"
#include "pc/machine_exit.h"
#include "pc/machine_lines.h"
#include "pc/machine_pics.h"

namespace {

bool stopped = true;

// The DOS clock sees the machine's events (the devices' and the host I/O a
// program notes), so that a program at work is not taken for one waiting.
void watch_clock() {
    bool (*wait)(int64_t, uint32_t) = machine_wait_ns;
    dos_clock_watch(machine_activity, wait);
}

void build_devices() {
    io_reset();
    cpu_init();
    machine_pics().reset();
    keyboard_init();
    terminal_input_reset();
    keyboard_wait_reset();
    video_clear();
    cpu_set_device_hook(machine_device_hook);
    cpu_set_after_interrupts_hook(lines_flush);
    machine_forget_signal();
    machine_devices_reset();
    watch_clock();
    // Every line the machine carries wakes its waits, however it was attached.
    serial_line_set_wakeup(machine_wakeup);
    serial_line_set_wakeup_within(machine_wakeup_within);
}

}  // namespace

bool machine_start(const MachineOptions& options) {
    machine_complaints_clear();
    machine_complaints_hold();
    stopped = false;
    machine_exit_watch();
    if (options.host_exit_handlers) {
        machine_exit_register();
        machine_install_signals();
    }
    if (!options.devices) {
        watch_clock();
        machine_complaints_covered(false);
        return true;
    }
    build_devices();
    std::string screen = options.screen;
    if (options.from_environment) {
        machine_read_environment();
        // Before the screen starts, so that what the lines print is seen.
        lines_start_from_environment();
        if (screen.empty()) screen = machine_screen_from_environment();
    }
    terminal_set_wakeup(machine_wakeup);
    std::string error;
    if (!terminal_start(screen, error)) {
        machine_complaints_covered(false);
        std::fprintf(stderr, "mailterm: %s\n", error.c_str());
        return false;
    }
    machine_complaints_covered(screen.empty() || screen == "terminal");
    terminal_flush();
    return true;
}

void machine_stop() {
    if (stopped) return;
    stopped = true;
    terminal_stop();
    lines_stop();
    machine_complaints_retell();
}

void machine_reset_for_test() {
    terminal_stop();
    lines_reset();
    serial_line_use_test_time(false);
    dos_init();
    build_devices();
    machine_exit_reset();
    stopped = true;
}

void machine_run_devices() { machine_device_hook(); }
