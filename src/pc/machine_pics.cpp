// The machine's one pair of 8259s.
#include "pc/machine_pics.h"

namespace {

// Owns the one pair of interrupt controllers, shared by reference, and reads single registers out
// of either half.
Pic8259Pair the_pics;

// Only the low bit counts, so 2 picks the master just as 0 does.
const Pic8259& controller_of(int controller) { return controller & 1 ? the_pics.slave : the_pics.master; }

}  // namespace

Pic8259Pair& machine_pics() { return the_pics; }

uint8_t pic_mask(int controller) { return controller_of(controller).imr(); }
uint8_t pic_in_service(int controller) { return controller_of(controller).isr(); }
uint8_t pic_requests(int controller) { return controller_of(controller).irr(); }
int pic_lowest_priority(int controller) { return controller_of(controller).lowest; }
