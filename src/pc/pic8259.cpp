// The PC/AT pair of 8259s as plain state. Requests are edge-triggered, as the
// PC programs them (ICW1 LTIM = 0): a rising request line sets its IRR bit,
// the acknowledge moves it to ISR, and a line that stays high does not ask
// again until it has dropped. That keeps a line nobody serves from
// interrupting in a loop.
#include "pc/pic8259.h"

#include <utility>

#include "pc/cpu.h"
#include "pc/ioports.h"

namespace {

using pic_detail::Controller;
using pic_detail::pics;

using pic_detail::pending_cache;
using pic_detail::set_cache;

constexpr int CASCADE = 2;

// Rank of a line in the rotating priority order; 0 is served first.
int rank(const Controller& c, int line) { return (line - (c.lowest + 1)) & 7; }

// The highest-priority line among `bits`, or -1: turning the bits so that
// the line ranked first lands on bit 0 makes it the lowest set bit.
int highest(const Controller& c, uint8_t bits) {
    if (!bits) return -1;
    unsigned first = static_cast<unsigned>(c.lowest + 1) & 7;
    unsigned turned = ((bits >> first) | (bits << (8 - first))) & 0xFFu;
    return static_cast<int>((static_cast<unsigned>(__builtin_ctz(turned)) + first) & 7);
}

// The line a controller would interrupt for now: the highest unmasked request
// that ranks above everything in service.
int candidate(const Controller& c, uint8_t requests) {
    int line = highest(c, static_cast<uint8_t>(requests & ~c.imr));
    if (line < 0) return -1;
    int serving = highest(c, c.isr);
    if (serving >= 0 && rank(c, serving) <= rank(c, line)) return -1;
    return line;
}

bool slave_output() { return candidate(pics[1], pics[1].irr) >= 0; }

uint8_t master_requests() {
    uint8_t r = pics[0].irr;
    if (slave_output()) r |= 1u << CASCADE;
    return r;
}

void eoi(Controller& c, int line) {
    if (line < 0) return;
    c.isr = static_cast<uint8_t>(c.isr & ~(1u << line));
    if (c.rotate_on_eoi) c.lowest = line;
}

void command(Controller& c, uint8_t value) {
    if (value & 0x10) {            // ICW1
        c.imr = 0;
        c.isr = 0;
        c.irr = 0;
        c.lowest = 7;
        c.read_isr = false;
        c.rotate_on_eoi = false;
        c.icw4 = value & 0x01;
        c.single = value & 0x02;
        c.init_step = 2;
        return;
    }
    if (value & 0x08) {            // OCW3
        if (value & 0x02) c.read_isr = value & 0x01;
        return;
    }
    int level = value & 7;         // OCW2
    switch (value & 0xE0) {
    case 0x20: eoi(c, highest(c, c.isr)); break;                          // non-specific EOI
    case 0x60: c.isr = static_cast<uint8_t>(c.isr & ~(1u << level)); break; // specific EOI
    case 0xA0: {                                                           // rotate on non-specific EOI
        int line = highest(c, c.isr);
        if (line >= 0) {
            c.isr = static_cast<uint8_t>(c.isr & ~(1u << line));
            c.lowest = line;
        }
        break;
    }
    case 0xE0:                                                             // rotate on specific EOI
        c.isr = static_cast<uint8_t>(c.isr & ~(1u << level));
        c.lowest = level;
        break;
    case 0xC0: c.lowest = level; break;                                    // set priority
    case 0x80: c.rotate_on_eoi = true; break;
    case 0x00: c.rotate_on_eoi = false; break;
    default: break;
    }
}

void data(Controller& c, uint8_t value) {
    switch (c.init_step) {
    case 2:
        c.vector_base = static_cast<uint8_t>(value & 0xF8);
        c.init_step = c.single ? (c.icw4 ? 4 : 0) : 3;
        return;
    case 3:
        c.init_step = c.icw4 ? 4 : 0;
        return;
    case 4:
        c.init_step = 0;
        return;
    default:
        c.imr = value;
    }
}

Controller& of_port(uint16_t port) { return (port & 0x80) ? pics[1] : pics[0]; }

// Hardware vectors nobody claimed: the EOI the controllers need, then return.
template <int Irq>
void default_irq_routine() {
    set_cache(-1);
    if (Irq >= 8) eoi(pics[1], highest(pics[1], pics[1].isr));
    eoi(pics[0], highest(pics[0], pics[0].isr));
}

template <int... I>
void set_default_vectors(std::integer_sequence<int, I...>) {
    ((cpu_set_vector(static_cast<uint8_t>(I < 8 ? 0x08 + I : 0x70 + I - 8), default_irq_routine<I>)), ...);
}

// Each controller's two ports on the bus.
template <uint16_t Port>
uint8_t port_read(void*) {
    return pic_read(Port);
}
template <uint16_t Port>
void port_write(void*, uint8_t value) {
    pic_write(Port, value);
}
constexpr IoRegister MASTER_PORTS[2] = {{port_read<0x20>, port_write<0x20>}, {port_read<0x21>, port_write<0x21>}};
constexpr IoRegister SLAVE_PORTS[2] = {{port_read<0xA0>, port_write<0xA0>}, {port_read<0xA1>, port_write<0xA1>}};

}  // namespace

void pic_init() {
    io_map(0x20, 2, &pics[0], MASTER_PORTS);
    io_map(0xA0, 2, &pics[1], SLAVE_PORTS);
    set_cache(-1);
    for (auto& c : pics) c = Controller{};
    pics[0].vector_base = 0x08;
    pics[1].vector_base = 0x70;
    // As the BIOS leaves them: timer, keyboard and the cascade open, the rest
    // (the COM lines among them) masked until a driver claims them.
    pics[0].imr = 0xF8;
    pics[1].imr = 0xFF;
    set_default_vectors(std::make_integer_sequence<int, 16>{});
}

pic_detail::Controller pic_detail::pics[2];
int pic_detail::pending_cache = -1;

bool pic_detail::compute_pending() {
    // Nothing to rank when every unmasked request is on a line in service
    // (such a request waits for its EOI): the usual case inside an interrupt
    // routine whose device raises its line again.
    const Controller& m = pics[0];
    const Controller& sl = pics[1];
    if (!((m.irr & ~m.imr & ~m.isr) | (sl.irr & ~sl.imr & ~sl.isr)))
        set_cache(0);
    else
        set_cache(candidate(pics[0], master_requests()) >= 0 ? 1 : 0);
    return pending_cache;
}

int pic_acknowledge() {
    set_cache(-1);
    Controller& m = pics[0];
    int line = candidate(m, master_requests());
    if (line < 0) return -1;
    m.isr = static_cast<uint8_t>(m.isr | (1u << line));
    if (line == CASCADE && slave_output()) {
        Controller& s = pics[1];
        int sl = candidate(s, s.irr);
        s.isr = static_cast<uint8_t>(s.isr | (1u << sl));
        s.irr = static_cast<uint8_t>(s.irr & ~(1u << sl));
        return s.vector_base + sl;
    }
    m.irr = static_cast<uint8_t>(m.irr & ~(1u << line));
    return m.vector_base + line;
}

uint8_t pic_read(uint16_t port) {
    Controller& c = of_port(port);
    if (port & 1) return c.imr;
    return c.read_isr ? c.isr : c.irr;
}

void pic_write(uint16_t port, uint8_t value) {
    set_cache(-1);
    Controller& c = of_port(port);
    if (port & 1)
        data(c, value);
    else
        command(c, value);
}

uint8_t pic_mask(int controller) { return pics[controller & 1].imr; }
uint8_t pic_in_service(int controller) { return pics[controller & 1].isr; }
uint8_t pic_requests(int controller) { return pics[controller & 1].irr; }
int pic_lowest_priority(int controller) { return pics[controller & 1].lowest; }
