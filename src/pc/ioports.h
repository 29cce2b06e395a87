#pragma once
// Port I/O: inportb/outportb dispatch to the devices mapped at an address.
// An address with no device reads 0xFF and ignores writes, as on a PC whose
// bus has nothing there.
#include <cstddef>
#include <cstdint>

#include "pc/cpu.h"

// A register's function gets the context its device named for it (the
// device itself unless it says otherwise) and the register's offset.
using IoReadFunction = uint8_t (*)(void* context, uint16_t offset);
using IoWriteFunction = void (*)(void* context, uint16_t offset, uint8_t value);

// Cells a device lets the bus read or write without a call, while `next` is
// below `end`: a data register reads the byte at `next`, or writes its value
// there, and moves it on; a status register reads `status`. A flag register
// reads `status` once after each write through the window (`armed`), as an
// identification register shows "holding register empty" once per byte. The
// device settles what the bus did at its next call, and keeps the window
// shut whenever an access must do more than that.
struct IoWindow {
    uint8_t* next = nullptr;
    uint8_t* end = nullptr;
    // Bytes a status read lets in, `piece` at a time, once those up to `end`
    // are taken: a UART's next FIFO from its line, as its LSR read would.
    uint8_t* more = nullptr;
    uint16_t piece = 0;
    uint8_t status = 0;
    bool armed = false;
};

enum class IoWindowRead : uint8_t { DATA, STATUS, FLAG };

struct IoWindowUse {
    IoWindow* read = nullptr;    // none: reads always call the register's function
    IoWindowRead read_as = IoWindowRead::DATA;
    IoWindow* write = nullptr;   // none: writes always call
};

class IoDevice {
public:
    virtual ~IoDevice() = default;
    virtual uint8_t io_read(uint16_t offset) = 0;
    virtual void io_write(uint16_t offset, uint8_t value) = 0;

    // A device may give the bus a function of its own for a register, which
    // the bus then calls directly instead of io_read/io_write; it must do
    // what io_read/io_write do for that offset.
    // The context handed to those functions; one load less per access than
    // reaching the device's state through the device.
    virtual IoReadFunction read_function(uint16_t) { return nullptr; }
    virtual IoWriteFunction write_function(uint16_t) { return nullptr; }
    virtual void* io_context() { return this; }
    virtual IoWindowUse window(uint16_t) { return {}; }
};

// Maps `count` consecutive addresses from `base` to `device` (offsets 0..count-1).
void io_map(uint16_t base, uint16_t count, IoDevice* device);
void io_unmap(uint16_t base);
void io_unmap_all();

namespace io_detail {
// The ISA decodes ten address bits; every device of this machine sits below
// 0x400, so one table entry per address finds the register's function
// without a search. Every address has functions: those of an address
// without a device reach the 8259s or read 0xFF.
constexpr unsigned IO_SPACE = 0x400;
struct alignas(64) Slot {   // a power of two: one shift finds a port's slot
    IoReadFunction read;
    IoWriteFunction write;
    void* read_context;
    void* write_context;
    IoDevice* device;
    IoWindow* read_window;
    IoWindow* write_window;
    uint16_t offset;
    uint16_t base;
    IoWindowRead read_as;
};
struct Space {
    Slot slots[IO_SPACE];
};
extern Space space;   // constant-initialised: usable before any constructor runs
extern const Slot beyond;   // above the decoded addresses: reads 0xFF, ignores writes

inline const Slot& slot(uint16_t port) { return port < IO_SPACE ? space.slots[port] : beyond; }

// While a window is open it takes nearly every access: its paths are laid
// out as the straight line.
inline uint8_t read(const Slot& s, IoWindow* w, IoWindowRead as) {
    if (w) {
        if (as == IoWindowRead::DATA) {
            uint8_t* p = w->next;
            if (__builtin_expect(p < w->end, 1)) {
                w->next = p + 1;
                return *p;
            }
        } else if (as == IoWindowRead::STATUS) {
            uint8_t* e = w->end;
            if (__builtin_expect(w->next < e, 1)) return w->status;
            if (e < w->more) {
                size_t left = static_cast<size_t>(w->more - e);
                w->end = e + (left < w->piece ? left : w->piece);
                return w->status;
            }
        } else if (w->armed) {
            w->armed = false;
            return w->status;
        }
    }
    return s.read(s.read_context, s.offset);
}

inline uint8_t read(const Slot& s) { return read(s, s.read_window, s.read_as); }

inline void write(const Slot& s, IoWindow* w, uint8_t value) {
    if (w) {
        uint8_t* p = w->next;
        if (__builtin_expect(p < w->end, 1)) {
            *p = value;
            w->next = p + 1;
            w->armed = true;
            return;
        }
    }
    s.write(s.write_context, s.offset, value);
}

inline void write(const Slot& s, uint8_t value) { write(s, s.write_window, value); }
}  // namespace io_detail

// Inlined, so that each place that reads or writes a register calls that
// register's function directly, or uses the device's window without a call:
// the interrupt service's per-byte accesses cost a few instructions each.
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
    explicit IoPort(uint16_t port)
        : slot_(&io_detail::slot(port)), read_window_(slot_->read_window), write_window_(slot_->write_window),
          read_as_(slot_->read_as) {}
    uint8_t in() const {
        cpu_service();
        return io_detail::read(*slot_, read_window_, read_as_);
    }
    void out(uint8_t value) const {
        cpu_service();
        io_detail::write(*slot_, write_window_, value);
    }

private:
    const io_detail::Slot* slot_;
    IoWindow* read_window_;
    IoWindow* write_window_;
    IoWindowRead read_as_;
};
