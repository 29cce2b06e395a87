#pragma once
// Port I/O: inportb/outportb reach the register a device decodes at an
// address. An address with no device reads 0xFF and ignores writes, as on a
// PC whose bus has nothing there. The 8259s are devices on this bus like the
// UARTs.
#include <cstdint>

#include "pc/hw/cpu.h"

// One register as a device's address decoder selects it: what reading and
// writing it do, as functions of the device's own state. An access is one
// call of that function: no search, no switch on the address.
struct IoRegister {
    uint8_t (*read)(void* device);
    void (*write)(void* device, uint8_t value);
};

// An empty bus: every address answers nothing (reads 0xFF). The machine
// calls it as it builds its devices, before any is mapped and any port is
// read.
void io_reset();
// Maps `count` consecutive addresses from `base` to `registers[0..count-1]`
// of `device`.
void io_map(uint16_t base, uint16_t count, void* device, const IoRegister* registers);
void io_unmap(uint16_t base);

namespace io_detail {
// The ISA decodes ten address bits; every device of this machine sits below
// 0x400, so one table entry per address finds the register without a search.
constexpr unsigned IO_SPACE = 0x400;
uint8_t nothing_read(void*);
void nothing_write(void*, uint8_t);
struct Slot {
    IoRegister reg;
    void* device;
    uint16_t base;
};
// Where nothing answers. The table is all zero until io_reset() fills it with
// this: a table of function pointers filled at compile time would be
// relocated, and so written, at every start of a position-independent
// program, whether it runs the machine or not.
constexpr Slot nothing{{nothing_read, nothing_write}, nullptr, 0};
extern Slot slots[IO_SPACE];
extern const Slot beyond;   // above the decoded addresses: nothing answers

inline const Slot& slot(uint16_t port) { return port < IO_SPACE ? slots[port] : beyond; }

inline uint8_t read(const Slot& s) { return s.reg.read(s.device); }
inline void write(const Slot& s, uint8_t value) { s.reg.write(s.device, value); }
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
