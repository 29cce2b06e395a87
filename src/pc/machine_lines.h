#pragma once
// The machine's COM lines (machine_lines.cpp): a UART at each COM base whose
// host line is there, built from MAILTERM_COM1..4, serviced on every device
// run, given back at exit.
#include <cstdint>

void lines_start_from_environment();
void lines_service();
// The UARTs' device events so far (machine_activity counts them).
uint32_t lines_events();
// What the UARTs' transmitters took goes to the host side (after interrupt routines).
void lines_flush();
void lines_stop();
void lines_reset();
// The longest the idle wait may sleep given the lines: `ns`, or less when a
// UART changes what the program sees before then by time alone. Tells each
// line when its bytes are worth a wake-up.
int64_t lines_wait_limit_ns(int64_t ns);
