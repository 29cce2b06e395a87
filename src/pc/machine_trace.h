#pragma once
// The trace a testing aid asks for (MAILTERM_ZMODEM_TRACE=FILE): lines
// appended to a host file, each after the milliseconds since the process's
// first line and its process id. No PC has such a thing; the engine's trace
// writes through it.

// Whether the environment names a trace file that could be opened.
bool machine_trace_on();
// Appends one line (the newline is added); nothing when the trace is off.
void machine_trace(const char* line);
