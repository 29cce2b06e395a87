#include "pc/ioports.h"

#include "pc/pic8259.h"

namespace {

using io_detail::IO_SPACE;
using io_detail::Slot;

bool is_pic(uint16_t port) { return port == 0x20 || port == 0x21 || port == 0xA0 || port == 0xA1; }

// Functions of an address without a device; `offset` holds the address itself.
uint8_t read_empty(void*, uint16_t port) {
    if (is_pic(port)) return pic_read(port);
    return 0xFF;
}

void write_empty(void*, uint16_t port, uint8_t value) {
    if (is_pic(port)) pic_write(port, value);
}

uint8_t read_device(void* device, uint16_t offset) { return static_cast<IoDevice*>(device)->io_read(offset); }
void write_device(void* device, uint16_t offset, uint8_t value) {
    static_cast<IoDevice*>(device)->io_write(offset, value);
}

constexpr Slot empty_slot(unsigned port) {
    return Slot{read_empty, write_empty, nullptr, nullptr, nullptr, nullptr, nullptr, static_cast<uint16_t>(port), 0,
                IoWindowRead::DATA};
}

constexpr io_detail::Space empty_space() {
    io_detail::Space space{};
    for (unsigned p = 0; p < IO_SPACE; ++p) space.slots[p] = empty_slot(p);
    return space;
}

}  // namespace

constinit io_detail::Space io_detail::space = empty_space();

namespace {
uint8_t read_beyond(void*, uint16_t) { return 0xFF; }
void write_beyond(void*, uint16_t, uint8_t) {}
}  // namespace

constinit const io_detail::Slot io_detail::beyond{
    read_beyond, write_beyond, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, IoWindowRead::DATA};

void io_map(uint16_t base, uint16_t count, IoDevice* device) {
    io_unmap(base);
    for (unsigned p = base; p < static_cast<unsigned>(base) + count && p < IO_SPACE; ++p) {
        if (is_pic(static_cast<uint16_t>(p))) continue;
        uint16_t offset = static_cast<uint16_t>(p - base);
        IoReadFunction r = device->read_function(offset);
        IoWriteFunction w = device->write_function(offset);
        void* context = device->io_context();
        IoWindowUse window = device->window(offset);
        io_detail::space.slots[p] = Slot{r ? r : read_device, w ? w : write_device, r ? context : device,
                                         w ? context : device, device, window.read, window.write, offset, base,
                                         window.read_as};
    }
}

void io_unmap(uint16_t base) {
    Slot* slots = io_detail::space.slots;
    if (base >= IO_SPACE || !slots[base].device || slots[base].base != base) return;
    IoDevice* device = slots[base].device;
    for (unsigned p = base; p < IO_SPACE && slots[p].device == device && slots[p].base == base; ++p)
        slots[p] = empty_slot(p);
}

void io_unmap_all() { io_detail::space = empty_space(); }
