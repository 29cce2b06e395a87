#include "pc/ioports.h"

#include "pc/cpu.h"
#include "pc/pic8259.h"

namespace {

// The ISA decodes ten address bits; every device of this machine sits below
// 0x400, so one table entry per address finds the device without a search.
constexpr unsigned IO_SPACE = 0x400;

struct Slot {
    IoDevice* device = nullptr;
    uint16_t base = 0;
};

Slot slots[IO_SPACE];

bool is_pic(uint16_t port) { return port == 0x20 || port == 0x21 || port == 0xA0 || port == 0xA1; }

}  // namespace

uint8_t inportb(uint16_t port) {
    cpu_service();
    if (port >= IO_SPACE) return 0xFF;
    const Slot& s = slots[port];
    if (s.device) return s.device->io_read(static_cast<uint16_t>(port - s.base));
    if (is_pic(port)) return pic_read(port);
    return 0xFF;
}

void outportb(uint16_t port, uint8_t value) {
    cpu_service();
    if (port >= IO_SPACE) return;
    const Slot& s = slots[port];
    if (s.device) {
        s.device->io_write(static_cast<uint16_t>(port - s.base), value);
        return;
    }
    if (is_pic(port)) pic_write(port, value);
}

void io_map(uint16_t base, uint16_t count, IoDevice* device) {
    io_unmap(base);
    for (unsigned p = base; p < static_cast<unsigned>(base) + count && p < IO_SPACE; ++p) {
        if (is_pic(static_cast<uint16_t>(p))) continue;
        slots[p] = Slot{device, base};
    }
}

void io_unmap(uint16_t base) {
    if (base >= IO_SPACE || !slots[base].device || slots[base].base != base) return;
    IoDevice* device = slots[base].device;
    for (unsigned p = base; p < IO_SPACE && slots[p].device == device && slots[p].base == base; ++p) slots[p] = Slot{};
}

void io_unmap_all() {
    for (auto& s : slots) s = Slot{};
}
