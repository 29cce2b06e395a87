#pragma once
// The BIOS keyboard services (interrupt 16h), fed by the bytes the host
// terminal sends, decoded into BIOS codes: scan code in the high byte, character
// in the low byte, the US layout. A terminal reports no modifier state, so the
// shift flags describe the key last read (Shift-Up: 0x4800 with flag bit 1).
//
// Ctrl-A is a prefix for terminals that keep keys for themselves:
//   Ctrl-A 1..9, 0      F1..F10
//   Ctrl-A s|c|a digit  Shift-, Ctrl-, Alt-F1..F10
//   Ctrl-A Ctrl-A       Ctrl-A itself
//   Ctrl-A t i d D u n  Shift-Tab, Ins, Del, Shift-Del, PgUp, PgDn
//   Ctrl-A e (or Esc)   Esc
// (the full table is in key_decoder.cpp and the README).
#include <cstddef>
#include <cstdint>

#include "pc/backend/keyboard.h"

// 00h and 01h wait on the host when no key is there: the machine keeps them
// (keyboard_wait.cpp).
bool bios_key_waiting();      // 01h; with no key waiting, waits up to 10 ms on the terminal and the lines
                              // (up to 100 ms when the program called nothing else since its last check)
bool bios_key_ready();        // 01h without the wait and the screen refresh, for a busy program (a transfer)
uint16_t bios_read_key();     // 00h; waits for a key
uint8_t bios_shift_flags();   // 02h

// Keys the buffer has taken so far: device events, by which the machine
// tells a waiting program from a working one.
uint32_t keyboard_events();
// Whether the buffer holds a key, without running the devices.
bool keyboard_has_key();
// Takes the key keyboard_has_key() saw; its flags become the shift flags.
uint16_t keyboard_take();
// The buffer empty and the shift flags cleared (power on).
void keyboard_init();
