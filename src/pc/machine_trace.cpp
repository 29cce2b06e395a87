// The trace file of MAILTERM_ZMODEM_TRACE.
#include "pc/machine_trace.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pc/host/clock.h"

namespace {

FILE* trace_file = nullptr;
int trace_state = -1;   // -1: not looked at yet, 0: off, 1: on
uint64_t first_ns = 0;

}  // namespace

bool machine_trace_on() {
    if (trace_state < 0) {
        const char* path = std::getenv("MAILTERM_ZMODEM_TRACE");
        trace_file = path && *path ? std::fopen(path, "a") : nullptr;
        trace_state = trace_file ? 1 : 0;
    }
    return trace_state == 1;
}

void machine_trace(const char* line) {
    if (!machine_trace_on()) return;
    // Real time, also under a test clock: the trace says when things happened.
    uint64_t now = clock_host_ns();
    if (first_ns == 0) first_ns = now;
    long ms = static_cast<long>((now - first_ns) / 1000000);
    std::fprintf(trace_file, "%8ld %d %s\n", ms, static_cast<int>(getpid()), line);
    std::fflush(trace_file);
}
