// The COM lines of the machine: a UART at each COM base whose line is mapped.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "pc/com_host.h"
#include "pc/host/serial_line_open.h"
#include "pc/hw/cpu.h"
#include "pc/hw/ioports.h"
#include "pc/hw/pic8259.h"
#include "pc/hw/uart16550.h"
#include "pc/machine.h"
#include "pc/machine_complaints.h"
#include "pc/machine_line_text.h"
#include "pc/machine_lines.h"
#include "pc/machine_pics.h"

namespace {

// Keeps four COM port slots, each pairing a host line with the UART that presents it to the
// program. Slots are filled from the environment at start, by machine_attach_line or by a
// reconnect, and all three go through attach, so a UART exists exactly when its line does. Device
// runs then service the UARTs, and the idle wait asks them how long it may sleep. The text, value
// and complaint of a slot outlive its line, so a failed port can still be explained or retried.
struct Com {
    std::unique_ptr<SerialLine> line;
    std::unique_ptr<Uart16550> uart;
    std::string text;   // what ComHost::line_text tells
    std::string value;        // MAILTERM_COMn as given
    std::string complaint;    // the complaint about the line that stands, if any
};

Com coms[4];

// Whether the processor would take this UART's interrupt now: the machine's
// answer, handed to the chip (a paced receiver's bytes wait in the cable
// while the program would serve them).
bool served(const Com& c) {
    const Pic8259Pair& pics = machine_pics();
    // Callers check c.uart first; an empty slot has no IRQ to ask about.
    int irq = c.uart->irq();
    return cpu_interrupts_enabled() && pics.line_unmasked(irq) && !pics.line_in_service(irq);
}

// The order matters: the ports are unmapped before the UART behind them is destroyed, and the UART
// goes before the line it holds a plain pointer to. An empty slot passes through unharmed.
void detach(int n) {
    Com& c = coms[n];
    if (c.uart) io_unmap(COM_BASE[n]);
    c.uart.reset();
    if (c.line) c.line->close();
    c.line.reset();
}

// Replaces whatever the slot held; a null line just empties it. The text is cleared here, so
// callers that have a description set it afterwards.
void attach(int n, std::unique_ptr<SerialLine> line) {
    detach(n);
    coms[n].text.clear();
    if (!line) return;
    coms[n].line = std::move(line);
    coms[n].uart = std::make_unique<Uart16550>(machine_pics(), COM_IRQ[n], coms[n].line.get());
    coms[n].uart->map(COM_BASE[n]);
}

// The ports' host ends, as the program may ask about them.
class MachineComHost final : public ComHost {
public:
    // A stored description wins, whether the line opened or failed. Without one, an empty slot is
    // reported as unset (com 0 names MAILTERM_COM1), and a filled one must have come through
    // machine_attach_line.
    std::string line_text(int com) override {
        if (com < 0 || com > 3) return "no such port";
        if (!coms[com].text.empty()) return coms[com].text;
        std::string name = "MAILTERM_COM" + std::to_string(com + 1);
        if (!coms[com].line) return "no line (" + name + " is unset)";
        return "a line attached by the program";
    }

    // Gives -1 when there is nothing to redo (bad port, not a tcp: value, or carrier still
    // present), 0 when the new connection failed, and 1 when it replaced the old line.
    int reconnect(int com) override {
        if (com < 0 || com > 3) return -1;
        Com& c = coms[com];
        std::string v = c.value;
        if (v.rfind("tcp:", 0) != 0) return -1;
        if (c.line && (c.line->modem_status() & MODEM_DCD)) return -1;
        std::string error;
        std::unique_ptr<SerialLine> line = serial_line_open(v, error);
        std::string name = "MAILTERM_COM" + std::to_string(com + 1);
        // The earlier complaint is withdrawn whatever the outcome, so at most one stands for the
        // port.
        if (!c.complaint.empty()) machine_withdraw_complaint(c.complaint);
        c.complaint.clear();
        if (!line) {
            // The old line, if any, stays: its peer has gone, which every wait sees.
            c.complaint = name + "=" + v + ": " + error;
            machine_complain(c.complaint);
            c.text = line_description(v, nullptr) + ": " + line_failure_reason(error);
            return 0;
        }
        // Described before the move, while this function still owns the line, and stored only
        // after attach, which clears the slot's text.
        std::string text = line_description(v, line.get());
        attach(com, std::move(line));
        c.text = text;
        return 1;
    }

    bool refused_settings(uint16_t base) override {
        for (int n = 0; n < 4; ++n)
            if (COM_BASE[n] == base && coms[n].uart) return coms[n].uart->host_refused_settings();
        return false;
    }
};

MachineComHost com_host;

}  // namespace

ComHost& machine_com_host() { return com_host; }

// Takes ownership of the line; null detaches the port. The slot's value stays, so a later
// reconnect still uses what the environment gave.
void machine_attach_line(int com, std::unique_ptr<SerialLine> line) {
    if (com < 0 || com > 3) return;
    attach(com, std::move(line));
}

// The slot keeps ownership: the pointer is good only until the port is detached or given another
// line.
SerialLine* machine_line(int com) {
    if (com < 0 || com > 3) return nullptr;
    return coms[com].line.get();
}

void lines_start_from_environment() {
    for (int n = 0; n < 4; ++n) {
        char name[] = "MAILTERM_COM1";
        // Index 12 is the digit, so n = 3 asks for MAILTERM_COM4.
        name[12] = static_cast<char>('1' + n);
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string error;
        std::unique_ptr<SerialLine> line = serial_line_open(value, error);
        // Kept even if the open failed, so that reconnect can try a tcp: line again later.
        coms[n].value = value;
        if (!line) {
            coms[n].complaint = std::string(name) + "=" + value + ": " + error;
            machine_complain(coms[n].complaint);
            coms[n].text = line_description(value, nullptr) + ": " + line_failure_reason(error);
            continue;
        }
        // Where the user's peer finds the line, before the screen covers stderr.
        std::string v = value;
        std::string where = line->host_path();
        if (v.rfind("pty", 0) == 0)
            std::fprintf(stderr, "mailterm: COM%d is %s\n", n + 1, where.c_str());
        else if (v.rfind("listen:", 0) == 0)
            std::fprintf(stderr, "mailterm: COM%d listens on %s\n", n + 1, where.c_str());
        std::string text = line_description(value, line.get());
        attach(n, std::move(line));
        coms[n].text = text;
    }
}

void lines_service() {
    for (Com& c : coms) {
        if (!c.uart) continue;
        // No check of the line is needed: attach creates a UART only together with its line.
        c.line->next_run();
        c.uart->service(served(c));
    }
}

// Part of the sum in machine_activity, which the idle wait compares for equality to notice that
// something happened.
uint32_t lines_events() {
    uint32_t n = 0;
    for (Com& c : coms)
        if (c.uart) n += c.uart->events();
    return n;
}

void lines_flush() {
    for (Com& c : coms)
        if (c.uart) c.uart->flush_line();
}

int64_t lines_wait_limit_ns(int64_t ns) {
    for (Com& c : coms) {
        if (!c.uart) continue;
        c.line->wake_when(c.uart->bytes_wanted(), c.uart->quiet_ns());
        int64_t next = c.uart->next_event_ns(served(c));
        // A negative answer leaves the limit alone. With ns = 50000000, a UART due in 8000000 cuts
        // the wait to 8 ms.
        if (next >= 0 && next < ns) ns = next;
    }
    return ns;
}

void lines_stop() {
    for (Com& c : coms) {
        // Flushed before the close, or bytes the transmitter had already taken would not reach the
        // host.
        if (c.uart) c.uart->flush_line();
        if (c.line) c.line->close();
    }
}

// Also forgets the values, which detach keeps, so reconnect answers -1 until the environment is
// read again.
void lines_reset() {
    for (int n = 0; n < 4; ++n) {
        detach(n);
        coms[n].text.clear();
        coms[n].value.clear();
        coms[n].complaint.clear();
    }
}
