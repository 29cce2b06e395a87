// The IRQ table: attaching and detaching handlers through the vector table and
// the 8259 masks, the entry routines' end of interrupt, and the break keys.
#include <gtest/gtest.h>

#include <string>

#include "pc/dos/dos.h"
#include "pc/hw/cpu.h"
#include "pc/hw/ioports.h"
#include "pc/hw/pic8259.h"
#include "pc/machine.h"
#include "pc/machine_pics.h"
#include "serial/isr.h"
#include "support/case_names.h"

namespace {

// Attaches and detaches handlers on an emulated PC and checks what that leaves in the vector
// table, both 8259 mask registers, irq_attached and the DOS break flag. The fixture resets the
// machine, the table and the file's globals before each test, since all of them outlive a test.
// Delivery tests raise a request line, let cpu_service() run the entry routine, and read what
// recording_handler stored in seen. The helpers here turn an IRQ into its vector, mask port and
// bit: IRQ 4 gives 0x0C, 0x21 and 0x10, while IRQ 10 gives 0x68 + 10 = 0x72, 0xA1 and 0x04.
uint8_t vector_of(int irq) { return static_cast<uint8_t>(irq < 8 ? 0x08 + irq : 0x68 + irq); }
uint16_t mask_port(int irq) { return irq < 8 ? 0x21 : 0xA1; }
// Each controller has eight lines, so IRQ 10 is bit 10 % 8 = 2 of the second one.
uint8_t mask_bit(int irq) { return static_cast<uint8_t>(1u << (irq % 8)); }

struct Seen {
    int calls = 0;
    void* argument = nullptr;
    bool flag_clear = false;         // the interrupt flag was clear on entry
    uint8_t in_service[2] = {0, 0};  // the controllers' in-service bits while it ran
};
// Global because the handler gets one pointer, and the tests use that pointer to check which
// argument was passed on.
Seen seen;
// At -1 the handler lowers no line.
int raised_irq = -1;   // the request line the handler serves, as a device's ISR clears its cause

// Samples the flag and the in-service bits from inside the interrupt, because the end of interrupt
// sent after it returns clears those bits again.
int recording_handler(void* argument) {
    if (raised_irq >= 0) machine_pics().lower(raised_irq);
    ++seen.calls;
    seen.argument = argument;
    seen.flag_clear = !cpu_interrupts_enabled();
    seen.in_service[0] = pic_in_service(0);
    seen.in_service[1] = pic_in_service(1);
    return 0;
}

// Leaves seen alone, so a call that reached it by mistake would show as a missing count.
int other_handler(void*) { return 0; }

// Serves as a recognisable address to find again in a vector.
void marker_routine() {}

class IrqTable : public ::testing::Test {
protected:
    void SetUp() override {
        machine_reset_for_test();
        isr_init();
        seen = Seen{};
        raised_irq = -1;
    }
};

class IrqLine : public IrqTable, public ::testing::WithParamInterface<int> {};
class IrqDelivery : public IrqTable, public ::testing::WithParamInterface<int> {};

TEST_P(IrqLine, InstallPointsVectorAndUnmasksThenRemoveRestores) {
    int irq = GetParam();
    // A known routine and both mask states found before: each is given back.
    for (bool masked_before : {true, false}) {
        dos_set_vector(vector_of(irq), marker_routine);
        uint8_t mask = inportb(mask_port(irq));
        // The line's bit is forced to the state this pass wants; the other seven bits keep what
        // the machine had.
        mask = masked_before ? (mask | mask_bit(irq)) : (mask & ~mask_bit(irq));
        outportb(mask_port(irq), mask);
        uint8_t other_mask = inportb(irq < 8 ? 0xA1 : 0x21);

        int tag = 0;
        ASSERT_EQ(irq_install(static_cast<int16_t>(irq), &tag, recording_handler), 0);
        EXPECT_NE(dos_get_vector(vector_of(irq)), marker_routine);
        EXPECT_EQ(inportb(mask_port(irq)), static_cast<uint8_t>(mask & ~mask_bit(irq))) << "only the line's bit changes";
        EXPECT_EQ(inportb(irq < 8 ? 0xA1 : 0x21), other_mask) << "the other controller is not touched";
        EXPECT_EQ(irq_attached, 1);

        // 1 means a line was detached; a line that was not attached gives 0.
        EXPECT_EQ(irq_remove(static_cast<int16_t>(irq)), 1);
        EXPECT_EQ(dos_get_vector(vector_of(irq)), marker_routine);
        // The whole byte is compared, so in the second pass the line must stay unmasked: removal
        // gives back the state found and does not simply mask the line.
        EXPECT_EQ(inportb(mask_port(irq)), mask);
        EXPECT_EQ(irq_attached, 0);
    }
}

TEST_P(IrqDelivery, EntryRoutineCallsHandlerThenSendsEndOfInterrupt) {
    int irq = GetParam();
    int tag = 0;
    ASSERT_EQ(irq_install(static_cast<int16_t>(irq), &tag, recording_handler), 0);
    raised_irq = irq;
    machine_pics().raise(irq);
    cpu_service();
    ASSERT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.argument, &tag);
    EXPECT_TRUE(seen.flag_clear);
    // A request on the second controller reaches the CPU through the first one's IRQ 2, so both
    // hold an in-service bit and both need an end of interrupt. A bit left set would block later
    // requests of the same or lower priority.
    if (irq < 8) {
        EXPECT_TRUE(seen.in_service[0] & mask_bit(irq));
    } else {
        EXPECT_TRUE(seen.in_service[1] & mask_bit(irq));
        EXPECT_TRUE(seen.in_service[0] & 0x04) << "cascade through IRQ 2";
    }
    EXPECT_EQ(pic_in_service(0), 0) << "master got its EOI";
    EXPECT_EQ(pic_in_service(1), 0) << "slave got its EOI";
    EXPECT_TRUE(cpu_interrupts_enabled());
    irq_remove(static_cast<int16_t>(irq));
}

TEST_P(IrqDelivery, SecondInstallIsRefusedAndFirstStays) {
    int irq = GetParam();
    // The values do not matter; the two addresses tell which install supplied the argument.
    int first = 1, second = 2;
    ASSERT_EQ(irq_install(static_cast<int16_t>(irq), &first, recording_handler), 0);
    InterruptRoutine vector = dos_get_vector(vector_of(irq));
    uint8_t mask = inportb(mask_port(irq));
    // The refusal must come before anything is changed, as the unchanged count, vector and mask
    // below show.
    EXPECT_EQ(irq_install(static_cast<int16_t>(irq), &second, other_handler), -199);
    EXPECT_EQ(irq_attached, 1);
    EXPECT_EQ(dos_get_vector(vector_of(irq)), vector);
    EXPECT_EQ(inportb(mask_port(irq)), mask);
    raised_irq = irq;
    machine_pics().raise(irq);
    cpu_service();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.argument, &first);
    irq_remove(static_cast<int16_t>(irq));
}

INSTANTIATE_TEST_SUITE_P(Lines, IrqLine, ::testing::Values(2, 3, 4, 5, 7, 10, 11, 15), CaseByPrint{"Irq"});
// IRQ 2 is the cascade input on an AT: no device raises it on the master.
INSTANTIATE_TEST_SUITE_P(Lines, IrqDelivery, ::testing::Values(3, 4, 5, 7, 10, 11, 15), CaseByPrint{"Irq"});

class IrqNotInTable : public IrqTable, public ::testing::WithParamInterface<int> {};

// The numbers lie outside 0 to 15 or name lines the table has no row for. Vector 0x23 and the
// break flag are checked too, because a first successful install would change both.
TEST_P(IrqNotInTable, RefusedWithMinus196AndNothingChanges) {
    int16_t irq = static_cast<int16_t>(GetParam());
    uint8_t masks[2] = {inportb(0x21), inportb(0xA1)};
    InterruptRoutine ctrl_c = dos_get_vector(0x23);
    uint8_t flag = dos_get_break_flag();
    EXPECT_EQ(irq_install(irq, &seen, recording_handler), -196);
    EXPECT_EQ(irq_attached, 0);
    EXPECT_EQ(inportb(0x21), masks[0]);
    EXPECT_EQ(inportb(0xA1), masks[1]);
    EXPECT_EQ(dos_get_vector(0x23), ctrl_c);
    EXPECT_EQ(dos_get_break_flag(), flag);
    EXPECT_EQ(irq_remove(irq), 0);
}

INSTANTIATE_TEST_SUITE_P(Lines, IrqNotInTable, ::testing::Values(-1, 0, 1, 6, 8, 9, 12, 13, 14, 16, 255),
                         CaseByPrint{"Irq"});

TEST_F(IrqTable, RemovingALineNotAttachedDoesNothing) {
    uint8_t mask = inportb(0x21);
    // The count must not drop below zero when there is nothing to detach.
    EXPECT_EQ(irq_remove(3), 0);
    EXPECT_EQ(inportb(0x21), mask);
    EXPECT_EQ(irq_attached, 0);
}

struct BreakCase {
    const char* name;
    uint8_t flag_before;
};
// Lets googletest print the case's name where it would otherwise dump the struct's bytes.
void PrintTo(const BreakCase& c, std::ostream* os) { *os << c.name; }

class BreakKeys : public IrqTable, public ::testing::WithParamInterface<BreakCase> {};

// The first install saves the break vectors and flag, and the removal that brings the count to
// zero puts them back. IRQ 3 goes first here although it was attached first, so the restore
// depends on the count and not on which line did the saving.
TEST_P(BreakKeys, OffWhileAnyLineIsAttached) {
    dos_set_break_flag(GetParam().flag_before);
    dos_set_vector(0x1B, marker_routine);
    InterruptRoutine ctrl_c = dos_get_vector(0x23);

    ASSERT_EQ(irq_install(3, &seen, recording_handler), 0);
    EXPECT_NE(dos_get_vector(0x1B), marker_routine);
    EXPECT_NE(dos_get_vector(0x23), ctrl_c);
    EXPECT_EQ(dos_get_break_flag(), 0);
    InterruptRoutine quiet = dos_get_vector(0x1B);

    ASSERT_EQ(irq_install(4, &seen, other_handler), 0);
    EXPECT_EQ(irq_attached, 2);
    EXPECT_EQ(dos_get_vector(0x1B), quiet) << "the second line keeps what the first saved";

    EXPECT_EQ(irq_remove(3), 1);
    EXPECT_EQ(dos_get_vector(0x1B), quiet) << "still off while IRQ 4 is attached";
    EXPECT_EQ(dos_get_break_flag(), 0);

    EXPECT_EQ(irq_remove(4), 1);
    EXPECT_EQ(dos_get_vector(0x1B), marker_routine);
    EXPECT_EQ(dos_get_vector(0x23), ctrl_c);
    // Running with both 1 and 0 shows that the saved flag returns, not a fixed value.
    EXPECT_EQ(dos_get_break_flag(), GetParam().flag_before);
}

INSTANTIATE_TEST_SUITE_P(Flags, BreakKeys, ::testing::Values(BreakCase{"flag_on", 1}, BreakCase{"flag_off", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IrqTable, QuietBreakRoutinesOnlyReturn) {
    ASSERT_EQ(irq_install(4, &seen, recording_handler), 0);
    // Called as plain functions: they must come back to the caller and leave the device handler
    // alone.
    dos_get_vector(0x1B)();
    dos_get_vector(0x23)();
    EXPECT_EQ(seen.calls, 0);
    irq_remove(4);
}

TEST_F(IrqTable, SetVectorReturnsThePreviousRoutine) {
    dos_set_vector(0x60, marker_routine);
    EXPECT_EQ(set_vector(0x60, cpu_default_routine), marker_routine);
    EXPECT_EQ(dos_get_vector(0x60), cpu_default_routine);
}

TEST_F(IrqTable, InitPutsTheTableBack) {
    ASSERT_EQ(irq_install(5, &seen, recording_handler), 0);
    // Called with IRQ 5 still attached: the count and the handlers are cleared without an
    // irq_remove().
    isr_init();
    EXPECT_EQ(irq_attached, 0);
    const uint16_t lines[8] = {2, 3, 4, 5, 7, 10, 11, 15};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(irq_table[i].irq, lines[i]);
        EXPECT_EQ(irq_table[i].handler, nullptr);
        EXPECT_NE(irq_table[i].entry, nullptr);
        // Comparing with the earlier rows covers each pair once. The entries must differ because
        // an interrupt carries no argument: the routine entered is what tells the line.
        for (int j = 0; j < i; ++j) EXPECT_NE(irq_table[i].entry, irq_table[j].entry) << "one entry routine per line";
    }
}

}  // namespace
