#pragma once
// How a key check that finds nothing waits (bios_key_waiting): a program may
// work between its checks, so a check sleeps up to 10 ms; one that comes
// with nothing else of the machine called since the last check found nothing
// only waits for a key, and sleeps up to 100 ms. Keys, the lines and the
// signals end either sleep; the test clock never sleeps.
#include <cstdint>

// Key checks that found nothing and slept the longer wait.
uint32_t keyboard_long_waits();
// No check yet (power on).
void keyboard_wait_reset();
