// The COM lines of the machine: a UART at each COM base whose line is mapped.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "pc/ioports.h"
#include "pc/machine.h"
#include "pc/machine_internal.h"
#include "pc/serial_line.h"
#include "pc/uart16550.h"

namespace {

struct Com {
    std::unique_ptr<SerialLine> line;
    std::unique_ptr<Uart16550> uart;
};

Com coms[4];

void detach(int n) {
    Com& c = coms[n];
    if (c.uart) io_unmap(COM_BASE[n]);
    c.uart.reset();
    if (c.line) c.line->close();
    c.line.reset();
}

void attach(int n, std::unique_ptr<SerialLine> line) {
    detach(n);
    if (!line) return;
    coms[n].line = std::move(line);
    coms[n].uart = std::make_unique<Uart16550>(COM_IRQ[n], coms[n].line.get());
    io_map(COM_BASE[n], 8, coms[n].uart.get());
}

}  // namespace

void machine_attach_line(int com, std::unique_ptr<SerialLine> line) {
    if (com < 0 || com > 3) return;
    attach(com, std::move(line));
}

SerialLine* machine_line(int com) {
    if (com < 0 || com > 3) return nullptr;
    return coms[com].line.get();
}

void lines_start_from_environment() {
    for (int n = 0; n < 4; ++n) {
        char name[] = "MAILTERM_COM1";
        name[12] = static_cast<char>('1' + n);
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string error;
        std::unique_ptr<SerialLine> line = serial_line_open(value, error);
        if (!line) {
            std::fprintf(stderr, "mailterm: %s=%s: %s\n", name, value, error.c_str());
            continue;
        }
        // Where the user's peer finds the line, before the screen covers stderr.
        std::string v = value;
        std::string where = line->host_path();
        if (v.rfind("pty", 0) == 0)
            std::fprintf(stderr, "mailterm: COM%d is %s\n", n + 1, where.c_str());
        else if (v.rfind("listen:", 0) == 0)
            std::fprintf(stderr, "mailterm: COM%d listens on %s\n", n + 1, where.c_str());
        attach(n, std::move(line));
    }
}

void lines_service() {
    for (Com& c : coms)
        if (c.uart) c.uart->service();
}

void lines_sync_pic() {
    for (Com& c : coms)
        if (c.uart) c.uart->sync_pic();
}

void lines_flush() {
    for (Com& c : coms)
        if (c.uart) c.uart->flush_line();
}

int lines_wait_limit_ms(int ms) {
    for (Com& c : coms)
        if (c.uart && c.uart->paced_busy()) return ms < 1 ? ms : 1;
    return ms;
}

void lines_stop() {
    for (Com& c : coms) {
        if (c.uart) c.uart->flush_line();
        if (c.line) c.line->close();
    }
}

void lines_reset() {
    for (int n = 0; n < 4; ++n) detach(n);
    uart_use_test_time(false);
}
