#pragma once
// The PC/AT pair of 8259 interrupt controllers: master at 0x20/0x21 (IRQ 0-7,
// vectors 08h+IRQ), slave at 0xA0/0xA1 (IRQ 8-15, vectors 70h..77h) cascaded
// through IRQ 2. Mask registers, request and in-service bits, non-specific EOI
// (0x20) and the set-priority command of OCW2 (0xC0 | lowest).
#include <cstdint>

void pic_init();                       // both controllers as the BIOS leaves them (all masked but 0,1,2)
void pic_raise(int irq);               // a device's request line goes high
void pic_lower(int irq);               // and low again (level as the device holds it)
// An unmasked request not blocked by one in service. Asked on every call into
// the machine: the verdict is kept until the controllers' state changes.
namespace pic_detail {
extern int pending_cache;              // -1 unknown, else the verdict
bool compute_pending();
}  // namespace pic_detail
inline bool pic_pending() {
    int c = pic_detail::pending_cache;
    return c >= 0 ? c != 0 : pic_detail::compute_pending();
}
int pic_acknowledge();                 // INTA: the vector of the highest pending request, marked in service; -1 if none
uint8_t pic_read(uint16_t port);       // port 0x20, 0x21, 0xA0 or 0xA1
void pic_write(uint16_t port, uint8_t value);

// For tests and the machine's own checks.
uint8_t pic_mask(int controller);      // 0 master, 1 slave
uint8_t pic_in_service(int controller);
uint8_t pic_requests(int controller);
int pic_lowest_priority(int controller);
