#pragma once
// The terminal's input: what the host terminal sends, read without waiting,
// decoded into keys for the BIOS buffer; a lone Esc becomes the Esc key once
// the escape delay has passed without another byte.
#include <cstddef>
#include <cstdint>

// Reads the terminal if the last read is more than a few milliseconds ago
// (the device hook calls it on every 32nd run).
void terminal_input_service();
// Reads the terminal now.
void terminal_input_read();
// The longest the idle wait may sleep given the input: `ns`, or less when the
// escape delay of an incomplete key sequence ends before then.
int64_t terminal_input_wait_limit_ns(int64_t ns);
// Nothing pending, nothing read yet (power on).
void terminal_input_reset();
// Feeds bytes as if the terminal had sent them, then ends the escape delay (tests).
void keyboard_feed_for_test(const uint8_t* bytes, size_t n);
