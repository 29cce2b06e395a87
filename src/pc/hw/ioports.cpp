/*
 * Fills and clears the port table that inportb, outportb and IoPort index, whole slots at a time,
 * so existing IoPorts see each change.
 */
#include "pc/hw/ioports.h"

using io_detail::IO_SPACE;
using io_detail::Slot;

uint8_t io_detail::nothing_read(void*) { return 0xFF; }
void io_detail::nothing_write(void*, uint8_t) {}

Slot io_detail::slots[IO_SPACE];
constinit const Slot io_detail::beyond = io_detail::nothing;

void io_reset() {
    for (Slot& s : io_detail::slots) s = io_detail::nothing;
}

void io_map(uint16_t base, uint16_t count, void* device, const IoRegister* registers) {
    // Remapping 8 ports as 2 would otherwise leave the old last 6 answering.
    io_unmap(base);
    for (unsigned p = base; p < static_cast<unsigned>(base) + count && p < IO_SPACE; ++p)
        io_detail::slots[p] = Slot{registers[p - base], device, base};
}

void io_unmap(uint16_t base) {
    Slot* slots = io_detail::slots;
    if (base >= IO_SPACE || !slots[base].device || slots[base].base != base) return;
    void* device = slots[base].device;
    // Comparing the base too stops at an adjacent mapping of the same device.
    for (unsigned p = base; p < IO_SPACE && slots[p].device == device && slots[p].base == base; ++p)
        slots[p] = io_detail::nothing;
}
