#pragma once
#include <termios.h>

#include <cstdint>

#include "pc/backend/serial_line.h"

// The termios the line's settings stand for, applied on top of `base`. With
// `marks`, errors and breaks are marked in the input (a real tty); without,
// the input stays plain (the slave side of a pty, read by a program).
termios line_termios(const termios& base, const LineParams& settings, bool marks);

// The standard speed nearest to `rate` bits per second.
speed_t line_speed(uint32_t rate);
uint32_t line_speed_rate(speed_t speed);
