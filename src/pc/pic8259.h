#pragma once
// The PC/AT pair of 8259 interrupt controllers: master at 0x20/0x21 (IRQ 0-7,
// vectors 08h+IRQ), slave at 0xA0/0xA1 (IRQ 8-15, vectors 70h..77h) cascaded
// through IRQ 2. Mask registers, request and in-service bits, non-specific EOI
// (0x20) and the set-priority command of OCW2 (0xC0 | lowest).
#include <cstdint>

void pic_init();                       // both controllers as the BIOS leaves them (all masked but 0,1,2)

namespace pic_detail {
struct Controller {
    uint8_t imr = 0xFF;
    uint8_t irr = 0;
    uint8_t isr = 0;
    uint8_t vector_base = 0;
    int count[8] = {};          // devices holding each line high (wired-OR)
    int lowest = 7;             // priority: lowest + 1 is served first
    bool read_isr = false;      // OCW3: the command port reads ISR instead of IRR
    bool rotate_on_eoi = false; // automatic rotation (OCW2 0x80 / 0x00)
    int init_step = 0;          // 0 running; 2..4 the next ICW expected
    bool icw4 = false;
    bool single = false;
};
extern Controller pics[2];
// Whether an interrupt is due, kept until the controllers' state changes:
// it is asked on every call into the machine, state changes far less often.
extern int pending_cache;              // -1 unknown, else the verdict
bool compute_pending();
}  // namespace pic_detail

// The processor's side of the verdict (cpu.cpp): every call into the machine
// tests one flag, `gate`, which says whether the devices must run (outside
// any interrupt routine) or an interrupt may be due (flag set and a verdict
// other than "nothing due").
namespace cpu_detail {
extern bool interrupt_flag;
extern int service_depth;
extern bool gate;
inline void refresh_gate() {
    gate = service_depth == 0 || (interrupt_flag && pic_detail::pending_cache != 0);
}
}  // namespace cpu_detail

namespace pic_detail {
inline void set_cache(int verdict) {
    pending_cache = verdict;
    cpu_detail::refresh_gate();
}
}  // namespace pic_detail

// A device's request line at its controller, found once by a device that
// raises and lowers it over and over.
struct PicLine {
    pic_detail::Controller* controller = nullptr;   // null: no such line
    int line = 0;
    uint8_t bit = 0;
};
inline PicLine pic_line(int irq) {
    if (static_cast<unsigned>(irq) > 15) return {};
    return {&pic_detail::pics[irq >> 3], irq & 7, static_cast<uint8_t>(1u << (irq & 7))};
}

// A device's request line goes high. Inline: a transmitter streaming bytes
// raises and lowers its line once a byte.
inline void pic_raise(const PicLine& l) {
    using namespace pic_detail;
    if (!l.controller) return;
    Controller& c = *l.controller;
    if (c.count[l.line]++ != 0) return;   // already high through another device
    c.irr = static_cast<uint8_t>(c.irr | l.bit);
    // A request on a line in service waits for its EOI: a verdict of
    // "nothing due" stands, so a device that raises its line again while its
    // routine runs costs no new verdict.
    if (pending_cache == 0 && (c.isr & l.bit)) return;
    set_cache(-1);
}
inline void pic_raise(int irq) { pic_raise(pic_line(irq)); }

// And low again (level as the device holds it). A request that drops before
// it is acknowledged is gone, as on the chip; it makes nothing due that was not.
inline void pic_lower(const PicLine& l) {
    using namespace pic_detail;
    if (!l.controller) return;
    Controller& c = *l.controller;
    if (c.count[l.line] == 0 || --c.count[l.line] != 0) return;
    c.irr = static_cast<uint8_t>(c.irr & ~l.bit);
    if (pending_cache != 0) set_cache(-1);
}
inline void pic_lower(int irq) { pic_lower(pic_line(irq)); }

// Whether the line is in service at its controller.
inline bool pic_line_in_service(int irq) {
    return static_cast<unsigned>(irq) <= 15 && ((pic_detail::pics[irq >> 3].isr >> (irq & 7)) & 1u);
}

// Whether the line's request gets past its controller's mask.
inline bool pic_line_unmasked(int irq) {
    return static_cast<unsigned>(irq) <= 15 && !((pic_detail::pics[irq >> 3].imr >> (irq & 7)) & 1u);
}

// An unmasked request not blocked by one in service.
inline bool pic_pending() {
    int c = pic_detail::pending_cache;
    return c >= 0 ? c != 0 : pic_detail::compute_pending();
}
int pic_acknowledge();                 // INTA: the vector of the highest pending request, marked in service; -1 if none
// The controllers' ports, which pic_init() maps on the bus: 0x20, 0x21, 0xA0 or 0xA1.
uint8_t pic_read(uint16_t port);
void pic_write(uint16_t port, uint8_t value);

// For tests and the machine's own checks.
uint8_t pic_mask(int controller);      // 0 master, 1 slave
uint8_t pic_in_service(int controller);
uint8_t pic_requests(int controller);
int pic_lowest_priority(int controller);
