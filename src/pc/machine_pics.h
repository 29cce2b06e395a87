#pragma once
// The machine's pair of 8259s (machine_pics.cpp): the processor's INTR comes
// from its output, and every device's IRQ goes to it.
#include <cstdint>

#include "pc/hw/pic8259.h"

Pic8259Pair& machine_pics();

// Its registers, for tests and the machine's own checks (0 master, 1 slave).
uint8_t pic_mask(int controller);
uint8_t pic_in_service(int controller);
uint8_t pic_requests(int controller);
int pic_lowest_priority(int controller);
