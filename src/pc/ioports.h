#pragma once
// Port I/O: inportb/outportb dispatch to the devices mapped at an address.
// An address with no device reads 0xFF and ignores writes, as on a PC whose
// bus has nothing there.
#include <cstdint>

uint8_t inportb(uint16_t port);
void outportb(uint16_t port, uint8_t value);

class IoDevice {
public:
    virtual ~IoDevice() = default;
    virtual uint8_t io_read(uint16_t offset) = 0;
    virtual void io_write(uint16_t offset, uint8_t value) = 0;
};

// Maps `count` consecutive addresses from `base` to `device` (offsets 0..count-1).
void io_map(uint16_t base, uint16_t count, IoDevice* device);
void io_unmap(uint16_t base);
void io_unmap_all();
