/*
 * Fills and clears the table through which port accesses find their device, each slot remembering
 * its mapping's base.
 */
#include "pc/ioports.h"

using io_detail::IO_SPACE;
using io_detail::Slot;

constinit Slot io_detail::slots[IO_SPACE] = {};
constinit const Slot io_detail::beyond = {};

void io_map(uint16_t base, uint16_t count, IoDevice* device) {
    // Without this, a longer mapping from the same base would keep its tail.
    io_unmap(base);
    for (unsigned p = base; p < static_cast<unsigned>(base) + count && p < IO_SPACE; ++p)
        io_detail::slots[p] = Slot{device, static_cast<uint16_t>(p - base), base};
}

void io_unmap(uint16_t base) {
    Slot* slots = io_detail::slots;
    if (base >= IO_SPACE || !slots[base].device || slots[base].base != base) return;
    IoDevice* device = slots[base].device;
    // Comparing the base too spares an adjacent mapping of the same device.
    for (unsigned p = base; p < IO_SPACE && slots[p].device == device && slots[p].base == base; ++p) slots[p] = Slot{};
}
