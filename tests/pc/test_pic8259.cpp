// The 8259 pair: masks, request and in-service bits, priorities, EOI and the cascade.
#include <gtest/gtest.h>

#include <vector>

#include "pc/hw/cpu.h"
#include "pc/hw/ioports.h"
#include "pc/hw/pic8259.h"
#include "pc/machine.h"
#include "pc/machine_pics.h"

namespace {

// A write on the bus as a routine's OUT makes it, without the processor's
// look at pending interrupts first: the tests acknowledge by hand.
void bus_write(uint16_t port, uint8_t value) { io_detail::write(io_detail::slot(port), value); }

class Pic : public ::testing::Test {
protected:
    void SetUp() override { machine_reset_for_test(); }
    void TearDown() override { machine_reset_for_test(); }

    static void unmask(int irq) {
        uint16_t port = irq < 8 ? 0x21 : 0xA1;
        outportb(port, static_cast<uint8_t>(inportb(port) & ~(1u << (irq & 7))));
    }
    // Acknowledges and ends interrupts one after the other, as a processor
    // running routines that each send their EOI would.
    static std::vector<int> serve_all() {
        std::vector<int> vectors;
        while (machine_pics().output() && vectors.size() < 32) {
            int v = machine_pics().acknowledge();
            vectors.push_back(v);
            if (v >= 0x70) bus_write(0xA0, 0x20);
            bus_write(0x20, 0x20);
        }
        return vectors;
    }
};

TEST_F(Pic, StartsAsTheBiosLeavesIt) {
    EXPECT_EQ(pic_mask(0), 0xF8);   // IRQ 3 and 4 (the COM lines) masked
    EXPECT_EQ(pic_mask(1), 0xFF);
    EXPECT_EQ(inportb(0x21), 0xF8);
    EXPECT_EQ(inportb(0xA1), 0xFF);
    EXPECT_EQ(pic_in_service(0), 0);
    EXPECT_EQ(pic_requests(0), 0);
    EXPECT_EQ(pic_lowest_priority(0), 7);
    EXPECT_FALSE(machine_pics().output());
}

TEST_F(Pic, MaskedRequestWaitsUntilUnmasked) {
    machine_pics().raise(4);
    EXPECT_EQ(pic_requests(0), 0x10);
    EXPECT_FALSE(machine_pics().output());
    unmask(4);
    EXPECT_TRUE(machine_pics().output());
    EXPECT_EQ(machine_pics().acknowledge(), 0x0C);
    EXPECT_EQ(pic_in_service(0), 0x10);
    EXPECT_EQ(pic_requests(0), 0x00);
}

struct PriorityCase {
    const char* name;
    int set_priority;            // -1: none, else the OCW2 0xC0 | lowest written to 0x20
    std::vector<int> raised;
    std::vector<int> expected;   // vectors in the order they are served
};
void PrintTo(const PriorityCase& c, std::ostream* os) { *os << c.name; }

class PicPriority : public Pic, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(PicPriority, ServesInPriorityOrder) {
    const PriorityCase& c = GetParam();
    outportb(0x21, 0x00);
    outportb(0xA1, 0x00);
    if (c.set_priority >= 0) outportb(0x20, static_cast<uint8_t>(0xC0 | c.set_priority));
    for (int irq : c.raised) machine_pics().raise(irq);
    EXPECT_EQ(serve_all(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, PicPriority,
    ::testing::Values(
        PriorityCase{"Fixed", -1, {4, 3, 1}, {0x09, 0x0B, 0x0C}},
        // 0xC2: IRQ 2 lowest, so IRQ 3 first, then 4..7, then 0 and 1.
        PriorityCase{"ComLinesFirst", 2, {0, 1, 4, 3, 7}, {0x0B, 0x0C, 0x0F, 0x08, 0x09}},
        PriorityCase{"FourLowest", 4, {3, 4, 5}, {0x0D, 0x0B, 0x0C}},
        // The slave's lines take the place of IRQ 2 in the master's order.
        PriorityCase{"SlaveAtTwo", -1, {3, 10, 1}, {0x09, 0x72, 0x0B}},
        PriorityCase{"SlaveOrder", -1, {15, 10, 11}, {0x72, 0x73, 0x77}},
        PriorityCase{"SlaveLastWithC2", 2, {1, 11, 4}, {0x0C, 0x09, 0x73}}),
    [](const ::testing::TestParamInfo<PriorityCase>& i) { return std::string(i.param.name); });

TEST_F(Pic, InServiceBlocksEqualAndLowerButNotHigher) {
    outportb(0x21, 0x00);
    machine_pics().raise(4);
    ASSERT_EQ(machine_pics().acknowledge(), 0x0C);
    machine_pics().raise(5);
    EXPECT_FALSE(machine_pics().output()) << "IRQ 5 ranks below IRQ 4 in service";
    machine_pics().raise(3);
    EXPECT_TRUE(machine_pics().output()) << "IRQ 3 ranks above";
    EXPECT_EQ(machine_pics().acknowledge(), 0x0B);
    EXPECT_EQ(pic_in_service(0), 0x18);
    // A non-specific EOI ends the highest-priority one in service: IRQ 3.
    outportb(0x20, 0x20);
    EXPECT_EQ(pic_in_service(0), 0x10);
    EXPECT_FALSE(machine_pics().output());
    outportb(0x20, 0x20);
    EXPECT_EQ(pic_in_service(0), 0x00);
    EXPECT_EQ(machine_pics().acknowledge(), 0x0D);
}

// A device that drops and raises its line while its routine runs (a
// transmitter taking one byte after another) is not due meanwhile, on either
// controller, but its new edge asks again after the EOI; a line that
// outranks it is due at once.
TEST_F(Pic, ALineInServiceRisingAgainWaitsForItsEoi) {
    struct Case {
        int irq;
        int above;   // a line that outranks it (for a slave line, a master line above the cascade)
        std::vector<int> vectors;
    };
    for (const Case& c : {Case{4, 3, {0x0C}}, Case{11, 1, {0x73}}}) {
        machine_reset_for_test();
        outportb(0x21, 0x00);
        outportb(0xA1, 0x00);
        machine_pics().raise(c.irq);
        ASSERT_GE(machine_pics().acknowledge(), 0) << "IRQ " << c.irq;
        for (int i = 0; i < 3; ++i) {
            machine_pics().lower(c.irq);
            EXPECT_FALSE(machine_pics().output()) << "IRQ " << c.irq;
            machine_pics().raise(c.irq);
            EXPECT_FALSE(machine_pics().output()) << "IRQ " << c.irq << " is in service";
        }
        machine_pics().raise(c.above);
        EXPECT_TRUE(machine_pics().output()) << "IRQ " << c.above << " outranks IRQ " << c.irq;
        machine_pics().lower(c.above);
        EXPECT_FALSE(machine_pics().output());
        if (c.irq >= 8) bus_write(0xA0, 0x20);
        bus_write(0x20, 0x20);
        EXPECT_EQ(serve_all(), c.vectors) << "the edge seen in service asks once after the EOI";
    }
}

TEST_F(Pic, EoiFollowsTheRotatedPriority) {
    outportb(0x21, 0x00);
    outportb(0x20, 0xC2);
    machine_pics().raise(1);
    ASSERT_EQ(machine_pics().acknowledge(), 0x09);
    machine_pics().raise(3);
    ASSERT_EQ(machine_pics().acknowledge(), 0x0B);   // IRQ 3 outranks IRQ 1 after 0xC2
    outportb(0x20, 0x20);
    EXPECT_EQ(pic_in_service(0), 0x02) << "the EOI ends IRQ 3, the highest in service";
}

TEST_F(Pic, ALineHeldHighAsksOnce) {
    outportb(0x21, 0x00);
    machine_pics().raise(4);
    EXPECT_EQ(serve_all(), std::vector<int>{0x0C});
    EXPECT_FALSE(machine_pics().output()) << "no new edge";
    machine_pics().lower(4);
    machine_pics().raise(4);
    EXPECT_EQ(serve_all(), std::vector<int>{0x0C});
}

TEST_F(Pic, ARequestThatDropsBeforeTheAcknowledgeIsGone) {
    outportb(0x21, 0x00);
    machine_pics().raise(3);
    machine_pics().lower(3);
    EXPECT_FALSE(machine_pics().output());
    EXPECT_EQ(machine_pics().acknowledge(), -1);
}

TEST_F(Pic, TwoDevicesOnOneLine) {
    outportb(0x21, 0x00);
    machine_pics().raise(4);
    machine_pics().raise(4);
    machine_pics().lower(4);
    EXPECT_EQ(pic_requests(0), 0x10) << "the other device still holds the line";
    machine_pics().lower(4);
    EXPECT_EQ(pic_requests(0), 0x00);
}

// A device wired to a line, as a UART is: it raises and lowers the line as
// its level changes.
struct Device {
    IrqLine line;
    bool level = false;
    void attach(int irq) { irq_attach(machine_pics(), irq, line, &level); }
    void set(bool on) {
        if (on == level) return;
        level = on;
        if (on)
            line.raise();
        else
            line.lower();
    }
    ~Device() {
        set(false);
        irq_detach(line);
    }
};

TEST_F(Pic, ADeviceAloneOnItsLineAsksOncePerEdge) {
    outportb(0x21, 0x00);
    Device a;
    a.attach(4);
    a.set(true);
    EXPECT_EQ(serve_all(), std::vector<int>{0x0C});
    EXPECT_FALSE(machine_pics().output()) << "no new edge";
    a.set(false);
    EXPECT_EQ(pic_requests(0), 0x00);
    a.set(true);
    a.set(false);
    EXPECT_EQ(pic_requests(0), 0x00) << "a request that drops before the acknowledge is gone";
    a.set(true);
    EXPECT_EQ(serve_all(), std::vector<int>{0x0C});
}

// Whichever device comes second, and whether the first holds the line then,
// the line stays requested while either holds it.
TEST_F(Pic, DevicesWiredToOneLineHoldItTogether) {
    struct Case {
        const char* name;
        bool first_high_when_second_comes;
        bool by_number;   // the second holder raises the line by its number
    };
    const Case cases[] = {{"second_device_while_the_first_is_low", false, false},
                          {"second_device_while_the_first_holds_it", true, false},
                          {"raised_by_number_while_the_device_holds_it", true, true},
                          {"raised_by_number_while_the_device_is_low", false, true}};
    for (const Case& c : cases) {
        machine_reset_for_test();
        outportb(0x21, 0x00);
        Device a;
        a.attach(4);
        Device b;
        a.set(c.first_high_when_second_comes);
        if (c.by_number)
            machine_pics().raise(4);
        else
            b.attach(4), b.set(true);
        a.set(true);
        EXPECT_EQ(pic_requests(0), 0x10) << c.name;
        a.set(false);
        EXPECT_EQ(pic_requests(0), 0x10) << c.name << ": the other still holds the line";
        a.set(true);
        if (c.by_number)
            machine_pics().lower(4);
        else
            b.set(false);
        EXPECT_EQ(pic_requests(0), 0x10) << c.name << ": the first holds it again";
        a.set(false);
        EXPECT_EQ(pic_requests(0), 0x00) << c.name << ": nobody holds it";
    }
}

TEST_F(Pic, ALineLeftByItsOtherDevicesIsOneDevicesAgainOnlyWhenWiredAnew) {
    outportb(0x21, 0x00);
    {
        Device a;
        a.attach(3);
        {
            Device b;
            b.attach(3);
            b.set(true);
        }
        a.set(true);
        EXPECT_EQ(pic_requests(0), 0x08) << "counted as before";
        a.set(false);
        EXPECT_EQ(pic_requests(0), 0x00);
    }
    Device c;
    c.attach(3);
    EXPECT_TRUE(c.line.alone);
    c.set(true);
    EXPECT_EQ(serve_all(), std::vector<int>{0x0B});
}

TEST_F(Pic, ALineBeyondFifteenReachesNeitherController) {
    outportb(0x21, 0x00);
    outportb(0xA1, 0x00);
    for (int irq : {16, 23, 255}) {
        machine_pics().raise(irq);
        EXPECT_EQ(pic_requests(0), 0x00) << irq;
        EXPECT_EQ(pic_requests(1), 0x00) << irq;
        EXPECT_FALSE(machine_pics().output()) << irq;
        machine_pics().lower(irq);
    }
    machine_pics().raise(4);   // the pair goes on as before
    EXPECT_EQ(serve_all(), std::vector<int>{0x0C});
}

TEST_F(Pic, CascadeNeedsIrqTwoOpen) {
    outportb(0xA1, 0x00);
    outportb(0x21, 0xFC | 0x00);   // IRQ 2 masked
    machine_pics().raise(10);
    EXPECT_FALSE(machine_pics().output());
    outportb(0x21, 0xF8);
    ASSERT_TRUE(machine_pics().output());
    EXPECT_EQ(machine_pics().acknowledge(), 0x72);
    EXPECT_EQ(pic_in_service(0), 0x04);
    EXPECT_EQ(pic_in_service(1), 0x04);
    outportb(0xA0, 0x20);
    outportb(0x20, 0x20);
    EXPECT_EQ(pic_in_service(0), 0x00);
    EXPECT_EQ(pic_in_service(1), 0x00);
}

struct ReadCase {
    uint8_t ocw3;
    uint8_t expected;   // with IRQ 4 in service and IRQ 5 requested
};

TEST_F(Pic, CommandPortReadsIrrOrIsr) {
    const ReadCase cases[] = {{0x0A, 0x20}, {0x0B, 0x10}, {0x0A, 0x20}};
    outportb(0x21, 0x00);
    machine_pics().raise(4);
    machine_pics().acknowledge();
    machine_pics().raise(5);
    for (const ReadCase& c : cases) {
        outportb(0x20, c.ocw3);
        EXPECT_EQ(inportb(0x20), c.expected) << "OCW3 " << int(c.ocw3);
    }
}

std::vector<int> delivered;
template <int V>
void record() {
    delivered.push_back(V);
    outportb(0x20, 0x20);
}

TEST_F(Pic, TheProcessorDeliversOnlyWithInterruptsEnabled) {
    delivered.clear();
    cpu_set_vector(0x0B, record<0x0B>);
    cpu_set_vector(0x0C, record<0x0C>);
    outportb(0x21, 0xE0);
    cpu_disable();
    machine_pics().raise(4);
    machine_pics().raise(3);
    cpu_service();
    EXPECT_TRUE(delivered.empty());
    cpu_enable();
    EXPECT_EQ(delivered, (std::vector<int>{0x0B, 0x0C}));
    EXPECT_TRUE(cpu_interrupts_enabled());
}

TEST_F(Pic, UnclaimedLinesDoNotBlockTheController) {
    // Every hardware vector starts at a routine that ends its interrupt.
    const int irqs[] = {0, 1, 3, 4, 5, 7, 8, 10, 11, 15};
    outportb(0x21, 0x00);
    outportb(0xA1, 0x00);
    for (int irq : irqs) {
        machine_pics().raise(irq);
        cpu_service();
        EXPECT_EQ(pic_in_service(0), 0) << "IRQ " << irq;
        EXPECT_EQ(pic_in_service(1), 0) << "IRQ " << irq;
        machine_pics().lower(irq);
    }
    // Also a vector a program reset to nothing.
    cpu_set_vector(0x0C, nullptr);
    machine_pics().raise(4);
    cpu_service();
    EXPECT_EQ(pic_in_service(0), 0);
}

TEST_F(Pic, InitialisationWordsSetTheVectorBase) {
    outportb(0x20, 0x11);   // ICW1: edge, cascade, ICW4 follows
    outportb(0x21, 0x50);   // ICW2
    outportb(0x21, 0x04);   // ICW3
    outportb(0x21, 0x01);   // ICW4
    outportb(0x21, 0xEF);   // then OCW1: the mask
    EXPECT_EQ(pic_mask(0), 0xEF);
    machine_pics().raise(4);
    EXPECT_EQ(machine_pics().acknowledge(), 0x54);
}

}  // namespace
