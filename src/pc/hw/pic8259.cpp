// The PC/AT pair of 8259s as plain state. Requests are edge-triggered, as the
// PC programs them (ICW1 LTIM = 0): a rising request line sets its IRR bit,
// the acknowledge moves it to ISR, and a line that stays high does not ask
// again until it has dropped. That keeps a line nobody serves from
// interrupting in a loop.
#include "pc/hw/pic8259.h"

#include <utility>

#include "pc/hw/cpu.h"
#include "pc/hw/ioports.h"

namespace {

constexpr int CASCADE = 2;
constexpr uint8_t EOI = 0x20;

// Rank of a line in the rotating priority order; 0 is served first.
int rank(const Pic8259& c, int line) { return (line - (c.lowest + 1)) & 7; }

// Hardware vectors nobody claimed: the BIOS's routine, which ends the
// interrupt at the controllers that raised it (through the bus, as any
// routine does) so that an unclaimed line cannot block its controller.
template <int Irq>
void unclaimed_irq() {
    if (Irq >= 8) outportb(0xA0, EOI);
    outportb(0x20, EOI);
}

template <int... I>
void set_default_vectors(std::integer_sequence<int, I...>) {
    ((cpu_set_default_vector(static_cast<uint8_t>(I < 8 ? 0x08 + I : 0x70 + I - 8), unclaimed_irq<I>)), ...);
}

// Each controller's two ports on the bus, on the controller the bus hands in.
uint8_t read_command(void* device) {
    const Pic8259& c = *static_cast<Pic8259*>(device);
    return c.read_isr ? c.isr() : c.irr();
}
uint8_t read_data(void* device) { return static_cast<Pic8259*>(device)->imr(); }
void write_command(void* device, uint8_t value) {
    Pic8259& c = *static_cast<Pic8259*>(device);
    c.command(value);
    c.pair->update();
}
void write_data(void* device, uint8_t value) {
    Pic8259& c = *static_cast<Pic8259*>(device);
    c.data(value);
    c.pair->update();
}
constexpr IoRegister PORTS[2] = {{read_command, write_command}, {read_data, write_data}};

int acknowledge_of(void* pair) { return static_cast<Pic8259Pair*>(pair)->acknowledge(); }

}  // namespace

// The highest-priority line among `bits`, or -1: turning the bits so that
// the line ranked first lands on bit 0 makes it the lowest set bit.
int Pic8259::highest(uint8_t bits) const {
    if (!bits) return -1;
    unsigned first = static_cast<unsigned>(lowest + 1) & 7;
    unsigned turned = ((bits >> first) | (bits << (8 - first))) & 0xFFu;
    return static_cast<int>((static_cast<unsigned>(__builtin_ctz(turned)) + first) & 7);
}

int Pic8259::candidate(uint8_t requests) const {
    uint8_t open = static_cast<uint8_t>(requests & ~imr());
    // A request on a line in service waits for its EOI.
    if (!(open & ~isr())) return -1;
    int line = highest(open);
    if (isr()) {
        int serving = highest(isr());
        if (rank(*this, serving) <= rank(*this, line)) return -1;
    }
    return line;
}

void Pic8259::eoi(int line) {
    if (line < 0) return;
    isr() = static_cast<uint8_t>(isr() & ~(1u << line));
    if (rotate_on_eoi) lowest = line;
}

void Pic8259::command(uint8_t value) {
    if (value & 0x10) {            // ICW1
        imr() = 0;
        isr() = 0;
        irr() = 0;
        lowest = 7;
        read_isr = false;
        rotate_on_eoi = false;
        icw4 = value & 0x01;
        single = value & 0x02;
        init_step = 2;
        return;
    }
    if (value & 0x08) {            // OCW3
        if (value & 0x02) read_isr = value & 0x01;
        return;
    }
    int level = value & 7;         // OCW2
    switch (value & 0xE0) {
    case 0x20: eoi(highest(isr())); break;                                     // non-specific EOI
    case 0x60: isr() = static_cast<uint8_t>(isr() & ~(1u << level)); break;    // specific EOI
    case 0xA0: {                                                               // rotate on non-specific EOI
        int line = highest(isr());
        if (line >= 0) {
            isr() = static_cast<uint8_t>(isr() & ~(1u << line));
            lowest = line;
        }
        break;
    }
    case 0xE0:                                                                 // rotate on specific EOI
        isr() = static_cast<uint8_t>(isr() & ~(1u << level));
        lowest = level;
        break;
    case 0xC0: lowest = level; break;                                      // set priority
    case 0x80: rotate_on_eoi = true; break;
    case 0x00: rotate_on_eoi = false; break;
    default: break;
    }
}

void Pic8259::data(uint8_t value) {
    switch (init_step) {
    case 2:
        vector_base = static_cast<uint8_t>(value & 0xF8);
        init_step = single ? (icw4 ? 4 : 0) : 3;
        return;
    case 3:
        init_step = icw4 ? 4 : 0;
        return;
    case 4:
        init_step = 0;
        return;
    default:
        imr() = value;
    }
}

Pic8259Pair::Pic8259Pair() {
    master.pair = slave.pair = this;
    slave.index = 1;
}

void Pic8259Pair::reset() {
    master = Pic8259{};
    slave = Pic8259{};
    master.pair = slave.pair = this;
    slave.index = 1;
    master.vector_base = 0x08;
    slave.vector_base = 0x70;
    // As the BIOS leaves them: timer, keyboard and the cascade open, the rest
    // (the COM lines among them) masked until a driver claims them.
    irr_ = 0;
    isr_ = 0;
    imr_ = 0xFFF8;
    io_map(0x20, 2, &master, PORTS);
    io_map(0xA0, 2, &slave, PORTS);
    set_default_vectors(std::make_integer_sequence<int, 16>{});
    cpu_connect_interrupt_controller(acknowledge_of, this);
    output_ = false;
    cpu_set_intr(false);
    update();
}

// Some request is open and not itself in service: whether it ranks above
// what is in service decides.
bool Pic8259Pair::ranked_output() const {
    uint8_t requests = master.irr();
    if (slave_output()) requests = static_cast<uint8_t>(requests | (1u << CASCADE));
    return master.candidate(requests) >= 0;
}

void Pic8259Pair::update_ranked() {
    bool level = ranked_output();
    if (level != output_) set_output(level);
}

void Pic8259Pair::set_output(bool level) {
    output_ = level;
    cpu_set_intr(level);
}

IrqLine irq_line(Pic8259Pair& pair, int irq) {
    static Pic8259Pair nowhere;   // its mask registers stay as built: everything masked
    if (static_cast<unsigned>(irq) > 15) return irq_line(nowhere, 0);
    Pic8259& c = pair.of(irq);
    return {&pair, &c.count[irq & 7], &pair.irr_, static_cast<uint16_t>(1u << irq), static_cast<uint8_t>(irq)};
}

void Pic8259Pair::raise(int irq) {
    if (static_cast<unsigned>(irq) <= 15) share(irq);
    irq_line(*this, irq).raise();
}
void Pic8259Pair::lower(int irq) {
    if (static_cast<unsigned>(irq) <= 15) share(irq);
    irq_line(*this, irq).lower();
}

void Pic8259Pair::share(int irq) {
    IrqLine* one = alone_[irq];
    if (!one) return;
    alone_[irq] = nullptr;
    one->alone = false;
    *one->count = *one->level ? 1 : 0;
}

void irq_attach(Pic8259Pair& pair, int irq, IrqLine& line, const bool* level) {
    line = irq_line(pair, irq);
    line.level = level;
    Pic8259Pair& p = *line.pair;
    int n = line.number;
    if (p.wired_[n]++ == 0) {
        p.alone_[n] = &line;
        line.alone = true;
    } else {
        p.share(n);
    }
}

void irq_detach(IrqLine& line) {
    if (!line.pair) return;
    Pic8259Pair& p = *line.pair;
    int n = line.number;
    if (p.alone_[n] == &line) p.alone_[n] = nullptr;
    if (p.wired_[n] > 0) --p.wired_[n];
    line = IrqLine{};
}

int Pic8259Pair::acknowledge() {
    int vector = -1;
    uint8_t requests = master.irr();
    bool cascade = slave_output();
    if (cascade) requests = static_cast<uint8_t>(requests | (1u << CASCADE));
    int line = master.candidate(requests);
    if (line >= 0) {
        master.isr() = static_cast<uint8_t>(master.isr() | (1u << line));
        if (line == CASCADE && cascade) {
            int sl = slave.candidate(slave.irr());
            slave.isr() = static_cast<uint8_t>(slave.isr() | (1u << sl));
            slave.irr() = static_cast<uint8_t>(slave.irr() & ~(1u << sl));
            vector = slave.vector_base + sl;
        } else {
            master.irr() = static_cast<uint8_t>(master.irr() & ~(1u << line));
            vector = master.vector_base + line;
        }
    }
    update();
    return vector;
}

