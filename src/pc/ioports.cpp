#include "pc/ioports.h"

#include "pc/cpu.h"
#include "pc/pic8259.h"

namespace {

struct Mapping {
    uint16_t base = 0;
    uint16_t count = 0;
    IoDevice* device = nullptr;
};

Mapping mappings[8];

Mapping* find(uint16_t port) {
    for (auto& m : mappings)
        if (m.device && port >= m.base && port < m.base + m.count) return &m;
    return nullptr;
}

bool is_pic(uint16_t port) { return port == 0x20 || port == 0x21 || port == 0xA0 || port == 0xA1; }

}  // namespace

uint8_t inportb(uint16_t port) {
    cpu_service();
    if (is_pic(port)) return pic_read(port);
    if (Mapping* m = find(port)) return m->device->io_read(static_cast<uint16_t>(port - m->base));
    return 0xFF;
}

void outportb(uint16_t port, uint8_t value) {
    cpu_service();
    if (is_pic(port)) {
        pic_write(port, value);
        return;
    }
    if (Mapping* m = find(port)) m->device->io_write(static_cast<uint16_t>(port - m->base), value);
}

void io_map(uint16_t base, uint16_t count, IoDevice* device) {
    io_unmap(base);
    for (auto& m : mappings) {
        if (!m.device) {
            m = Mapping{base, count, device};
            return;
        }
    }
}

void io_unmap(uint16_t base) {
    for (auto& m : mappings)
        if (m.device && m.base == base) m = Mapping{};
}

void io_unmap_all() {
    for (auto& m : mappings) m = Mapping{};
}
