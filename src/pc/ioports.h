#pragma once
// Port I/O: inportb/outportb dispatch to the device mapped at an address.
// An address with no device reads 0xFF and ignores writes, as on a PC whose
// bus has nothing there. The 8259s are devices on this bus like the UARTs.
#include <cstdint>

#include "pc/cpu.h"

class IoDevice {
public:
    virtual ~IoDevice() = default;
    virtual uint8_t io_read(uint16_t offset) = 0;
    virtual void io_write(uint16_t offset, uint8_t value) = 0;
};

// Maps `count` consecutive addresses from `base` to `device` (offsets 0..count-1).
void io_map(uint16_t base, uint16_t count, IoDevice* device);
void io_unmap(uint16_t base);

namespace io_detail {
// The ISA decodes ten address bits; every device of this machine sits below
// 0x400, so one table entry per address finds the device without a search.
constexpr unsigned IO_SPACE = 0x400;
struct Slot {
    IoDevice* device;   // null: nothing answers
    uint16_t offset;
    uint16_t base;
};
extern Slot slots[IO_SPACE];
extern const Slot beyond;   // above the decoded addresses: nothing answers

inline const Slot& slot(uint16_t port) { return port < IO_SPACE ? slots[port] : beyond; }

inline uint8_t read(const Slot& s) { return s.device ? s.device->io_read(s.offset) : 0xFF; }
inline void write(const Slot& s, uint8_t value) {
    if (s.device) s.device->io_write(s.offset, value);
}
}  // namespace io_detail

inline uint8_t inportb(uint16_t port) {
    cpu_service();
    return io_detail::read(io_detail::slot(port));
}

inline void outportb(uint16_t port, uint8_t value) {
    cpu_service();
    io_detail::write(io_detail::slot(port), value);
}

// A register a routine reads or writes over and over, such as an interrupt
// service's data and status registers: the address is looked up once, as a
// routine keeps a port number in a register. Accesses do what
// inportb/outportb do.
class IoPort {
public:
    explicit IoPort(uint16_t port) : slot_(&io_detail::slot(port)) {}
    uint8_t in() const {
        cpu_service();
        return io_detail::read(*slot_);
    }
    void out(uint8_t value) const {
        cpu_service();
        io_detail::write(*slot_, value);
    }

private:
    const io_detail::Slot* slot_;
};
