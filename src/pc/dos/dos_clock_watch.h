#pragma once
// What the DOS clock needs of the machine to tell a program that waits on it
// from one that works (dos_clock.cpp): the count of device events so far, and
// a wait of up to `ns` nanoseconds that an event after `seen` ends. The
// machine gives both as it builds the devices; without them no device ever
// acts and a waiting read sleeps on the host.
#include <cstdint>

void dos_clock_watch(uint32_t (*activity)(), bool (*wait_ns)(int64_t ns, uint32_t seen));
