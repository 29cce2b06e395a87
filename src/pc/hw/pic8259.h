#pragma once
// The PC/AT pair of 8259 interrupt controllers: master at 0x20/0x21 (IRQ 0-7,
// vectors 08h+IRQ), slave at 0xA0/0xA1 (IRQ 8-15, vectors 70h..77h) cascaded
// through IRQ 2. Mask registers, request and in-service bits, the EOIs and
// rotations of OCW2, OCW3's read select, the initialisation words.
//
// Plain state and one rule: update(), after every change of that state (a
// request line, a port write, an acknowledge), sets the pair's INT output
// to the processor from it; nothing else decides it.
#include <bit>
#include <cstdint>

class Pic8259Pair;
struct IrqLine;

// One controller. Its request, mask and in-service registers live in the
// pair, beside the other controller's, so that update() reads both at once.
struct Pic8259 {
    Pic8259Pair* pair = nullptr;
    int index = 0;              // 0 master, 1 slave
    uint8_t& irr();
    uint8_t& imr();
    uint8_t& isr();
    uint8_t irr() const;
    uint8_t imr() const;
    uint8_t isr() const;
    uint8_t vector_base = 0;
    uint8_t count[8] = {};      // devices holding each line high (wired-OR)
    int lowest = 7;             // priority: lowest + 1 is served first
    bool read_isr = false;      // OCW3: the command port reads ISR instead of IRR
    bool rotate_on_eoi = false; // automatic rotation (OCW2 0x80 / 0x00)
    int init_step = 0;          // 0 running; 2..4 the next ICW expected
    bool icw4 = false;
    bool single = false;

    // The line it would interrupt for with these requests: the highest
    // unmasked one that ranks above everything in service; -1 if none.
    int candidate(uint8_t requests) const;
    int highest(uint8_t bits) const;
    void eoi(int line);
    void command(uint8_t value);
    void data(uint8_t value);
};

class Pic8259Pair {
public:
    // IRR, IMR and ISR, the master's in the low byte and the slave's in the
    // high one, one bit per IRQ: an edge writes the word that update() reads
    // (a byte written and the word read back at once would cost the
    // processor a stall on every edge).
    uint16_t irr_ = 0;
    uint16_t imr_ = 0xFFFF;
    uint16_t isr_ = 0;
    Pic8259 master, slave;

    Pic8259Pair();
    // Both controllers as the BIOS leaves them (all masked but 0, 1 and 2),
    // mapped on the bus, every hardware vector at its unclaimed routine.
    void reset();

    // A device's request line goes high or low (level as the device holds
    // it; the controllers see the edge, as the PC programs them).
    void raise(int irq);
    void lower(int irq);

    // INTA: the vector of the highest pending request, marked in service; -1 if none.
    int acknowledge();

    // The INT output, as update() last set it.
    bool output() const { return output_; }
    // Inline: a UART streaming bytes raises and lowers its line once a byte,
    // mostly while that line is in service, where nothing can be due. Only a
    // request that is open and not itself in service needs the priorities,
    // out of line.
    void update() {
        if ((irr_ & ~imr_ & ~isr_ & 0xFFFF) != 0) [[unlikely]]
            update_ranked();
        else if (output_) [[unlikely]]
            set_output(false);
    }

    // Inline: the machine asks both for each UART on every device run.
    bool line_unmasked(int irq) const { return static_cast<unsigned>(irq) <= 15 && !((imr_ >> irq) & 1u); }
    bool line_in_service(int irq) const { return static_cast<unsigned>(irq) <= 15 && ((isr_ >> irq) & 1u); }

    Pic8259& of(int irq) { return irq < 8 ? master : slave; }

    // The devices wired to each line, and the one that is there alone.
    uint8_t wired_[16] = {};
    IrqLine* alone_[16] = {};
    // The line's holders are counted from now on.
    void share(int irq);

private:
    bool output_ = false;
    bool ranked_output() const;
    [[gnu::noinline]] void update_ranked();
    [[gnu::noinline]] void set_output(bool level);
    bool slave_output() const { return slave.candidate(slave.irr()) >= 0; }
};

// A device's request line at its controller, found once by a device that
// raises and lowers it over and over. Several devices may hold one line
// (wired-OR: a count per line); a device wired to its line alone (irq_attach)
// skips the count, its own level being the line's: an edge is the IRR bit
// and one update().
struct IrqLine {
    Pic8259Pair* pair = nullptr;
    uint8_t* count = nullptr;
    uint16_t* irr = nullptr;   // the pair's IRR word
    uint16_t bit = 0;          // 1 << the IRQ
    uint8_t number = 0;        // the IRQ
    bool alone = false;   // attached, and no other device is wired to the line
    const bool* level = nullptr;   // where an attached device keeps its level
    void raise() const {
        if (!alone && (*count)++ != 0) return;
        *irr = static_cast<uint16_t>(*irr | bit);
        pair->update();
    }
    void lower() const {
        if (!alone && (*count == 0 || --*count != 0)) return;
        *irr = static_cast<uint16_t>(*irr & ~bit);
        pair->update();
    }
};
// A line beyond IRQ 15 is one of a pair that no processor listens to (all
// masked), so that an edge never tests for a missing line.
IrqLine irq_line(Pic8259Pair& pair, int irq);
// A device wired to a line from now until irq_detach, its line kept at `line`
// and its level at `level` (both must stay where they are; the device raises
// and lowers the line as the level changes): alone on it until a second
// device is wired there or the line is raised by number
// (Pic8259Pair::raise), counted from then on. A device detaches with its
// line low.
void irq_attach(Pic8259Pair& pair, int irq, IrqLine& line, const bool* level);
void irq_detach(IrqLine& line);

// A controller's byte of the pair's words (the master's is the low byte).
static_assert(std::endian::native == std::endian::little);
inline uint8_t& Pic8259::irr() { return reinterpret_cast<uint8_t*>(&pair->irr_)[index]; }
inline uint8_t& Pic8259::imr() { return reinterpret_cast<uint8_t*>(&pair->imr_)[index]; }
inline uint8_t& Pic8259::isr() { return reinterpret_cast<uint8_t*>(&pair->isr_)[index]; }
inline uint8_t Pic8259::irr() const { return reinterpret_cast<const uint8_t*>(&pair->irr_)[index]; }
inline uint8_t Pic8259::imr() const { return reinterpret_cast<const uint8_t*>(&pair->imr_)[index]; }
inline uint8_t Pic8259::isr() const { return reinterpret_cast<const uint8_t*>(&pair->isr_)[index]; }
