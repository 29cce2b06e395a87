// The 8250 port on the emulated 16550A, 8259s and vector table, with a line
// the test drives: open and close, line settings, queues, the interrupt
// service's four causes and its flow-control rules.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pc/dos/dos.h"
#include "pc/host/clock.h"
#include "pc/hw/cpu.h"
#include "pc/hw/ioports.h"
#include "pc/hw/pic8259.h"
#include "pc/hw/uart16550.h"
#include "pc/machine.h"
#include "pc/machine_pics.h"
#include "serial/pc8250.h"
#include "support/case_names.h"
#include "support/scripted_line.h"

namespace {

// Runs PC8250 against an emulated UART, checking it from four sides: its return values, the
// UartState it shares with the interrupt service, the chip's registers, and what the scripted line
// saw. The fixture prepares machine, clock, line and a zeroed state, then builds a port that is
// still closed. A test opens it, feeds bytes or modem-line changes through the line, and gives the
// machine time with run_machine() or settle() so that the interrupts are served before it looks.
// Tables of cases repeat one test over many settings.
constexpr uint16_t COM1 = 0x3F8;

// Goes through the port, so a read has the chip's own side effects; reading LSR, for one, gives up
// its error bits.
uint8_t reg(uint16_t offset, uint16_t base = COM1) { return inportb(static_cast<uint16_t>(base + offset)); }
void set_reg(uint16_t offset, uint8_t value, uint16_t base = COM1) { outportb(static_cast<uint16_t>(base + offset), value); }

// The two latch bytes share their addresses with the data and interrupt-enable registers and
// appear there while DLAB is set. LCR is therefore put back afterwards, or later reads of those
// registers would hit the latch. A divisor of 384 reads as DLL 0x80 and DLM 0x01.
uint16_t divisor(uint16_t base = COM1) {
    uint8_t lcr = reg(UART_LCR, base);
    set_reg(UART_LCR, lcr | UART_LCR_DLAB, base);
    uint16_t d = static_cast<uint16_t>(reg(UART_DLL, base) | (reg(UART_DLM, base) << 8));
    set_reg(UART_LCR, lcr, base);
    return d;
}

// DLAB has to be set before the divisor bytes are written. The LCR write that follows sets the
// framing and, with bit 7 clear in lcr, brings the data and interrupt-enable registers back.
void program_uart(uint16_t div, uint8_t lcr, uint8_t mcr, uint16_t base = COM1) {
    set_reg(UART_LCR, UART_LCR_DLAB, base);
    set_reg(UART_DLL, static_cast<uint8_t>(div & 0xFF), base);
    set_reg(UART_DLM, static_cast<uint8_t>(div >> 8), base);
    set_reg(UART_LCR, lcr, base);
    set_reg(UART_MCR, mcr, base);
}

// The window and the last value start at -1 and 1, so the zeros a notification is expected to
// bring cannot be mistaken for untouched fields.
struct Notified {
    int calls = 0;
    int window = -1;
    uint16_t msg = 0;
    uint16_t value = 0;
    uintptr_t value32 = 1;
};
Notified notified;

int16_t record_notify(int w, uint16_t msg, uint16_t p1, uintptr_t p2) {
    ++notified.calls;
    notified.window = w;
    notified.msg = msg;
    notified.value = p1;
    notified.value32 = p2;
    return 0;
}

// Occupies an IRQ so that the port finds it taken.
int busy_handler(void*) { return 0; }

class Port : public ::testing::Test {
protected:
    // The state is zeroed before the port is built on it, so the memset cannot wipe anything the
    // constructor puts there. The line is attached first as well, because a COM port without one
    // is not found on open.
    void SetUp() override {
        machine_reset_for_test();
        isr_init();
        // The DOS clock's steps move the UART's time too: bytes below the
        // FIFO's trigger time out as a program waits for them.
        clock_use_test_time(true);
        // 12 * 3600000 ms is noon, far from the midnight wrap that the break test sets up for
        // itself.
        dos_use_test_clock(DosDate{2026, 12, 22, 2}, 12 * 3600000, 1);
        line = attach_scripted_line(0);
        std::memset(&state, 0, sizeof state);
        port = std::make_unique<PC8250>(&state, -1);
        notified = Notified{};
    }
    // The port goes first: its destructor closes the UART and must still find the state, the line
    // and the test clock in place.
    void TearDown() override {
        port.reset();
        dos_use_host_clock();
    }
    // Opens at 19200 8N1 with DTR and RTS raised, then lets the interrupts that opening causes be
    // served. A failed ASSERT here returns from this helper and not from the calling test.
    void open_default(int16_t xon = 0, int16_t rtscts = 0, int16_t dtrdsr = 0) {
        port->open(0, 19200, 'N', 8, 1, 1, 1, xon, rtscts, dtrdsr);
        ASSERT_EQ(port->status, 0);
        run_machine();
    }
    // Bytes come back as 0 to 255 and failures as negative codes, so the 16-bit result keeps a
    // 0xFF byte apart from the end of the queue.
    std::string take_all() {
        std::string out;
        for (int16_t b; (b = port->read_byte()) >= 0;) out.push_back(static_cast<char>(b));
        return out;
    }
    // Lets the machine run until the receive queue stops growing.
    void settle() {
        // The ring holds at most 1023 bytes, so a flood ends this loop too. Two equal counts do
        // not prove the FIFO is empty: a tail below the trigger level may still be waiting for its
        // timeout.
        uint16_t before;
        do {
            before = ring_used(&state.rx);
            run_machine(8);
        } while (ring_used(&state.rx) != before);
    }

    // The port is declared after the state it points to and is therefore destroyed before it.
    ScriptedLine* line = nullptr;
    UartState state;
    std::unique_ptr<PC8250> port;
};

// ---- open and close

TEST_F(Port, OpenFindsTheFifoAttachesIrq4AndEnablesInterrupts) {
    uint8_t mask_before = inportb(0x21);
    InterruptRoutine vector_before = dos_get_vector(0x0C);
    open_default();
    EXPECT_EQ(state.kind, 1);
    // 14 is the highest receive trigger of the 16-byte FIFO; two more bytes fit while the
    // interrupt waits to be served.
    EXPECT_EQ(port->fifo_level, 14);
    EXPECT_EQ(port->irq, 4);
    EXPECT_EQ(port->port_index, 0);
    EXPECT_EQ(state.base, COM1);
    EXPECT_EQ(reg(UART_IIR) & UART_IIR_FIFO_ENABLED, UART_IIR_FIFO_ENABLED);
    // The four low bits enable received data, transmitter empty, line status and modem status.
    EXPECT_EQ(reg(UART_IER), 0x0F);
    // On a PC, OUT2 gates the UART's interrupt onto the IRQ line, so without it no handler would
    // run. Loopback has to be off for bytes to reach the line.
    EXPECT_EQ(reg(UART_MCR) & (UART_MCR_OUT2 | UART_MCR_LOOP | UART_MCR_DTR | UART_MCR_RTS),
              UART_MCR_OUT2 | UART_MCR_DTR | UART_MCR_RTS);
    EXPECT_EQ(inportb(0x21) & 0x10, 0) << "IRQ 4 unmasked";
    // Setting bit 0x10 on both sides takes IRQ 4 out of the comparison and leaves the other seven
    // bits.
    EXPECT_EQ(inportb(0x21) | 0x10, mask_before | 0x10) << "no other mask bit changes";
    EXPECT_NE(dos_get_vector(0x0C), vector_before);
    EXPECT_EQ(pic_lowest_priority(0), 2) << "IRQ 3 is the highest";
    // 115200 / 19200 = 6.
    EXPECT_EQ(divisor(), 6);
    EXPECT_EQ(reg(UART_LCR), UART_LCR_WLEN8);
    EXPECT_TRUE(line->dtr());
    EXPECT_TRUE(line->rts());
    // The port attached through the IRQ table, which turns break checking off while a line is
    // attached.
    EXPECT_EQ(dos_get_break_flag(), 0);
}

struct RoundTripCase {
    const char* name;
    // The rate expected in saved_line is 115200 divided by this: 48 gives 2400 and 384 gives 300.
    uint16_t divisor;
    // Bits 0 and 1 are the word length less 5, bit 2 a second stop bit, bits 3 to 5 the parity.
    // 0x1A is 7 bits, one stop bit, even; 0x39 is 6 bits, one stop bit, space.
    uint8_t lcr;
    uint8_t mcr;
    int32_t expect_rate;
    char expect_parity;
    int16_t expect_word, expect_stop;
};
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class OpenClose : public Port, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(OpenClose, CloseRestoresWhatOpenFound) {
    const RoundTripCase& c = GetParam();
    // Settings unlike those of open_default(), so that restoring them can be told from leaving the
    // port as opened.
    program_uart(c.divisor, c.lcr, c.mcr);
    dos_set_break_flag(1);
    uint8_t mask_before = inportb(0x21);
    InterruptRoutine vector_before = dos_get_vector(0x0C);
    InterruptRoutine ctrl_c_before = dos_get_vector(0x23);

    open_default();
    // Open reads the chip's settings back into saved_line before it programs its own; closing
    // works from what was saved.
    EXPECT_EQ(port->saved_line.rate, c.expect_rate);
    EXPECT_EQ(port->saved_line.parity, c.expect_parity);
    EXPECT_EQ(port->saved_line.word_length, c.expect_word);
    EXPECT_EQ(port->saved_line.stop_bits, c.expect_stop);
    // Bit 0 of MCR is DTR and bit 1 is RTS.
    EXPECT_EQ(port->saved_line.dtr, (c.mcr & 1) ? 1 : 0);
    EXPECT_EQ(port->saved_line.rts, (c.mcr & 2) ? 1 : 0);
    EXPECT_EQ(divisor(), 6);
    EXPECT_EQ(reg(UART_LCR), 0x03);

    port.reset();   // the destructor closes
    EXPECT_EQ(divisor(), c.divisor);
    // 0x3F keeps word length, stop bits and parity, and leaves out the break and DLAB bits.
    EXPECT_EQ(reg(UART_LCR), c.lcr & 0x3F);
    EXPECT_EQ(reg(UART_MCR) & (UART_MCR_DTR | UART_MCR_RTS), c.mcr & (UART_MCR_DTR | UART_MCR_RTS));
    EXPECT_EQ(reg(UART_MCR) & UART_MCR_OUT2, 0) << "OUT2 dropped";
    EXPECT_EQ(reg(UART_IER), 0);
    EXPECT_EQ(inportb(0x21), mask_before);
    // 0x0C is the vector of IRQ 4, 0x08 + 4.
    EXPECT_EQ(dos_get_vector(0x0C), vector_before);
    EXPECT_EQ(dos_get_vector(0x23), ctrl_c_before);
    EXPECT_EQ(dos_get_break_flag(), 1);
    EXPECT_EQ(irq_attached, 0);
    EXPECT_EQ(line->dtr(), (c.mcr & 1) != 0);
    EXPECT_EQ(line->rts(), (c.mcr & 2) != 0);
}

INSTANTIATE_TEST_SUITE_P(
    Hardware, OpenClose,
    ::testing::Values(RoundTripCase{"b2400_7e1_rts", 48, 0x1A, 0x02, 2400, 'E', 7, 1},
                      RoundTripCase{"b9600_8n2_dtr", 12, 0x07, 0x01, 9600, 'N', 8, 2},
                      RoundTripCase{"b115200_5o1_none", 1, 0x08, 0x00, 115200, 'O', 5, 1},
                      RoundTripCase{"b300_6s1_both", 384, 0x39, 0x03, 300, 'S', 6, 1},
                      RoundTripCase{"b1200_7m2_both", 96, 0x2E, 0x03, 1200, 'M', 7, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Port, OpenWithRateMinusOneOnAZeroDivisorSets9600) {
    // A divisor of zero stands for no rate, so there is nothing for the -1 arguments to keep.
    program_uart(0, 0x03, 0);
    port->open(0, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    ASSERT_EQ(port->status, 0);
    // The saved rate stays -1 as a mark that none was found, while the line in use falls back to
    // 9600, divisor 115200 / 9600 = 12.
    EXPECT_EQ(port->saved_line.rate, -1);
    EXPECT_EQ(port->line.rate, 9600);
    EXPECT_EQ(divisor(), 12);
}

TEST_F(Port, ComPortWithoutALineIsNotFound) {
    uint8_t mask = inportb(0x21);
    // 0x0B is the vector of IRQ 3, the default line of COM2.
    InterruptRoutine vector = dos_get_vector(0x0B);
    // A state of its own, since the fixture's port already uses the other one. The inner block
    // ends com2's life early, so the last check sees what its destructor did.
    UartState other;
    std::memset(&other, 0, sizeof other);
    {
        PC8250 com2(&other, -1);
        com2.open(1, 19200, 'N', 8, 1, 1, 1, 0, 0, 0);
        EXPECT_EQ(com2.status, RS232_PORT_NOT_FOUND);
        EXPECT_STREQ(com2.error_text(com2.status), "Port not found");
        EXPECT_EQ(other.kind, 2);
        // Once an open has failed, reads, writes and line queries answer with the status and do
        // not wait or queue.
        EXPECT_EQ(com2.read_byte_timed(1000), RS232_PORT_NOT_FOUND);
        EXPECT_EQ(com2.write_byte('x'), RS232_PORT_NOT_FOUND);
        EXPECT_EQ(com2.carrier(), RS232_PORT_NOT_FOUND);
        EXPECT_EQ(com2.set_line(9600, -1, -1, -1), 0) << "set_line does not look at status";
        EXPECT_EQ(inportb(0x21), mask);
        EXPECT_EQ(dos_get_vector(0x0B), vector);
        EXPECT_EQ(irq_attached, 0);
    }
    EXPECT_EQ(inportb(0x21), mask) << "a port that never opened is not touched when destroyed";
}

struct OpenFailCase {
    const char* name;
    int16_t port;
    uint16_t base;
    // -1 here and 0 as the base ask for the port number's defaults. A number that has no defaults
    // needs both given, as the two port_4 cases show.
    int16_t irq;
    bool take_irq4_first;
    int16_t status;
};
void PrintTo(const OpenFailCase& c, std::ostream* os) { *os << c.name; }

class OpenFails : public Port, public ::testing::WithParamInterface<OpenFailCase> {};

TEST_P(OpenFails, Status) {
    const OpenFailCase& c = GetParam();
    if (c.take_irq4_first) {
        ASSERT_EQ(irq_install(4, nullptr, busy_handler), 0);
    }
    // Both lines are raised beforehand, so a zero MCR afterwards shows that the failed attach
    // cleared it.
    set_reg(UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
    port->open(c.port, 19200, 'N', 8, 1, 1, 1, 0, 0, 0, nullptr, c.base, c.irq);
    EXPECT_EQ(port->status, c.status);
    // These two failures come after the port was found, so the UART has been touched and must be
    // left quiet. The not-found cases set no expectation on the registers.
    const bool attach_failed = c.status == RS232_BAD_IRQ || c.status == RS232_IRQ_IN_USE;
    if (attach_failed) {
        EXPECT_EQ(reg(UART_MCR), 0);
        EXPECT_EQ(reg(UART_IER), 0);
    }
    // A failed open neither adds to the count nor frees the line that busy_handler holds.
    EXPECT_EQ(irq_attached, c.take_irq4_first ? 1 : 0);
    EXPECT_EQ(port->read_byte(), c.status);
    if (c.take_irq4_first) irq_remove(4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFails,
    ::testing::Values(OpenFailCase{"port_number_4", 4, 0, -1, false, RS232_PORT_NOT_FOUND},
                      OpenFailCase{"port_number_negative", -2, 0, -1, false, RS232_PORT_NOT_FOUND},
                      OpenFailCase{"port_4_without_base", 4, 0, 4, false, RS232_PORT_NOT_FOUND},
                      OpenFailCase{"port_4_without_irq", 4, COM1, -1, false, RS232_PORT_NOT_FOUND},
                      OpenFailCase{"irq_9", 0, 0, 9, false, RS232_BAD_IRQ},
                      OpenFailCase{"irq_in_use", 0, 0, -1, true, RS232_IRQ_IN_USE}),
    [](const auto& info) { return std::string(info.param.name); });

// Takes the place of the IRQ table for a port: it counts the calls and answers attach() with a
// result the test chooses.
class RecordingAgent : public IrqAgent {
public:
    int16_t result = 0;
    int attaches = 0, detaches = 0;
    // No case uses -100, so a match shows that the port number was really passed on.
    int16_t port = -100;
    UartState* state = nullptr;
    int16_t attach(int16_t p, UartState* s) override {
        ++attaches;
        port = p;
        state = s;
        return result;
    }
    void detach(int16_t p) override {
        ++detaches;
        port = p;
    }
};

struct AgentCase {
    const char* name;
    int16_t port;
    int16_t irq;
    int16_t result;
};
void PrintTo(const AgentCase& c, std::ostream* os) { *os << c.name; }

class WithAgent : public Port, public ::testing::WithParamInterface<AgentCase> {};

// With an agent given, the port leaves the vector table and the masks alone. The agent's result
// becomes the port's status, so -42 arrives unchanged, and neither the port number nor the IRQ is
// checked against a table.
TEST_P(WithAgent, AttachesAndDetachesInsteadOfTheTable) {
    const AgentCase& c = GetParam();
    RecordingAgent agent;
    agent.result = c.result;
    uint8_t mask = inportb(0x21);
    port->open(c.port, 19200, 'N', 8, 1, 1, 1, 0, 0, 0, &agent, COM1, c.irq);
    EXPECT_EQ(port->status, c.result);
    EXPECT_EQ(port->irq, c.irq) << "an agent's IRQ is taken as given";
    EXPECT_EQ(agent.attaches, 1);
    EXPECT_EQ(agent.port, c.port);
    EXPECT_EQ(agent.state, &state);
    EXPECT_EQ(irq_attached, 0);
    EXPECT_EQ(inportb(0x21), mask);
    // The port keeps a pointer to the agent, a local of this test. It must be destroyed here,
    // because in TearDown() its detach would reach an object that no longer exists.
    port.reset();
    // An attach that was refused is not followed by a detach.
    EXPECT_EQ(agent.detaches, c.result == 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, WithAgent,
                         ::testing::Values(AgentCase{"attached", 0, -1, 0}, AgentCase{"any_port_number", 7, 12, 0},
                                           AgentCase{"refused", 0, 4, -42}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Port, PortNumberOutsideTheTableOpensWithBaseAndIrqGiven) {
    // 9 has no defaults of its own; the base and IRQ given are enough to open it, and the number
    // is kept as it is.
    port->open(9, 19200, 'N', 8, 1, 1, 1, 0, 0, 0, nullptr, COM1, 4);
    EXPECT_EQ(port->status, 0);
    EXPECT_EQ(port->port_index, 9);
    line->peer_sends("hi");
    run_machine();
    EXPECT_EQ(take_all(), "hi");
}

TEST_F(Port, PortNumberOnAnotherComPortUsesItsDefaults) {
    ScriptedLine* com4 = attach_scripted_line(3);
    // Two ports run at once here, each with its own state for its interrupt service to work on.
    UartState st4;
    std::memset(&st4, 0, sizeof st4);
    PC8250 p4(&st4, -1);
    p4.open(3, 9600, 'N', 8, 1, 1, 1, 0, 0, 0);
    ASSERT_EQ(p4.status, 0);
    // The fourth port's defaults are base 0x2E8 and IRQ 3, against 0x3F8 and IRQ 4 for the first.
    EXPECT_EQ(st4.base, 0x2E8);
    EXPECT_EQ(p4.irq, 3);
    EXPECT_EQ(divisor(0x2E8), 12);
    com4->peer_sends("four");
    run_machine();
    uint8_t buffer[8];
    EXPECT_EQ(p4.read_block_timed(buffer, 4, 100), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "four");
}

// ---- line settings

struct LineCase {
    const char* name;
    int32_t rate;
    // -1 keeps the current setting. Parity is held in 16 bits so that a byte such as 0xC5 stays
    // positive and is refused as a bad parity, not taken as a wish to keep the old one.
    int16_t parity, word, stop;
    // One code is returned however many settings were corrected: the last in the order rate,
    // parity, word length, stop bits. With word 9 and stop 3 it is the stop-bit warning.
    int16_t warning;
    // What the port holds afterwards, corrections included; a lower-case parity letter is stored
    // as a capital.
    int32_t line_rate;
    char line_parity;
    int16_t line_word, line_stop;
    // The expected values are 115200 / rate, rounded down. 110 gives 1047, which divides back to
    // 110, so there is no warning; 56000 gives 2, which means 57600, so there is one. Rate 1 would
    // need 115200, too large for the 16-bit latch, and becomes 9600.
    uint16_t divisor;
    // 0x1E is 0x02 for 7 bits, 0x04 for two stop bits and 0x18 for even parity.
    uint8_t lcr;
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// From 19200 8N1.
const LineCase line_cases[] = {
    {"rate_76800_rounds_to_115200", 76800, -1, -1, -1, RS232_BAD_BAUD, 115200, 'N', 8, 1, 1, 0x03},
    {"rate_0_becomes_9600", 0, -1, -1, -1, RS232_BAD_BAUD, 9600, 'N', 8, 1, 12, 0x03},
    {"rate_1_does_not_fit_the_latch", 1, -1, -1, -1, RS232_BAD_BAUD, 9600, 'N', 8, 1, 12, 0x03},
    {"rate_negative", -300, -1, -1, -1, RS232_BAD_BAUD, 9600, 'N', 8, 1, 12, 0x03},
    {"rate_above_115200", 230400, -1, -1, -1, RS232_BAD_BAUD, 9600, 'N', 8, 1, 12, 0x03},
    {"rate_19200_exact", 19200, -1, -1, -1, 0, 19200, 'N', 8, 1, 6, 0x03},
    {"rate_38400_exact", 38400, -1, -1, -1, 0, 38400, 'N', 8, 1, 3, 0x03},
    {"rate_9600_exact", 9600, -1, -1, -1, 0, 9600, 'N', 8, 1, 12, 0x03},
    {"rate_2_smallest_that_fits", 2, -1, -1, -1, 0, 2, 'N', 8, 1, 57600, 0x03},
    {"rate_110_old_teletype", 110, -1, -1, -1, 0, 110, 'N', 8, 1, 1047, 0x03},
    {"rate_14400_inexact", 14400, -1, -1, -1, 0, 14400, 'N', 8, 1, 8, 0x03},
    {"rate_56000_inexact", 56000, -1, -1, -1, RS232_BAD_BAUD, 57600, 'N', 8, 1, 2, 0x03},
    {"parity_x_becomes_none", -1, 'x', -1, -1, RS232_BAD_PARITY, 19200, 'N', 8, 1, 6, 0x03},
    {"parity_nul_becomes_none", -1, 0, -1, -1, RS232_BAD_PARITY, 19200, 'N', 8, 1, 6, 0x03},
    {"parity_e_lower_case", -1, 'e', -1, -1, 0, 19200, 'E', 8, 1, 6, 0x1B},
    {"parity_odd", -1, 'O', -1, -1, 0, 19200, 'O', 8, 1, 6, 0x0B},
    {"parity_mark", -1, 'm', -1, -1, 0, 19200, 'M', 8, 1, 6, 0x2B},
    {"parity_space", -1, 'S', -1, -1, 0, 19200, 'S', 8, 1, 6, 0x3B},
    {"parity_byte_above_127", -1, 0xC5, -1, -1, RS232_BAD_PARITY, 19200, 'N', 8, 1, 6, 0x03},
    {"word_5", -1, -1, 5, -1, 0, 19200, 'N', 5, 1, 6, 0x00},
    {"word_6", -1, -1, 6, -1, 0, 19200, 'N', 6, 1, 6, 0x01},
    {"word_7", -1, -1, 7, -1, 0, 19200, 'N', 7, 1, 6, 0x02},
    {"word_9_becomes_8", -1, -1, 9, -1, RS232_BAD_WORD_LENGTH, 19200, 'N', 8, 1, 6, 0x03},
    {"word_4_becomes_8", -1, -1, 4, -1, RS232_BAD_WORD_LENGTH, 19200, 'N', 8, 1, 6, 0x03},
    {"stop_2", -1, -1, -1, 2, 0, 19200, 'N', 8, 2, 6, 0x07},
    {"stop_3_becomes_1", -1, -1, -1, 3, RS232_BAD_STOP_BITS, 19200, 'N', 8, 1, 6, 0x03},
    {"stop_0_becomes_1", -1, -1, -1, 0, RS232_BAD_STOP_BITS, 19200, 'N', 8, 1, 6, 0x03},
    {"word_9_stop_3_stop_warning_last", -1, -1, 9, 3, RS232_BAD_STOP_BITS, 19200, 'N', 8, 1, 6, 0x03},
    {"rate_0_parity_x_parity_wins", 0, 'x', -1, -1, RS232_BAD_PARITY, 9600, 'N', 8, 1, 12, 0x03},
    {"parity_x_word_9_word_wins", -1, 'x', 9, -1, RS232_BAD_WORD_LENGTH, 19200, 'N', 8, 1, 6, 0x03},
    {"all_kept", -1, -1, -1, -1, 0, 19200, 'N', 8, 1, 6, 0x03},
    {"all_at_once", 2400, 'e', 7, 2, 0, 2400, 'E', 7, 2, 48, 0x1E},
};

class SetLineOpen : public Port, public ::testing::WithParamInterface<LineCase> {};

TEST_P(SetLineOpen, ProgramsTheUart) {
    const LineCase& c = GetParam();
    open_default();
    EXPECT_EQ(port->set_line(c.rate, c.parity, c.word, c.stop), c.warning);
    EXPECT_EQ(port->line.rate, c.line_rate);
    EXPECT_EQ(port->line.parity, c.line_parity);
    EXPECT_EQ(port->line.word_length, c.line_word);
    EXPECT_EQ(port->line.stop_bits, c.line_stop);
    EXPECT_EQ(divisor(), c.divisor);
    EXPECT_EQ(reg(UART_LCR), c.lcr);
    // Stops the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(line->params().empty());
    EXPECT_EQ(line->params().back().divisor, c.divisor) << "the host line follows";
}

INSTANTIATE_TEST_SUITE_P(Cases, SetLineOpen, ::testing::ValuesIn(line_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class SetLineClosed : public Port, public ::testing::WithParamInterface<LineCase> {};

// A port that was not opened checks, corrects and remembers settings just as an open one does,
// starting from the same 19200 8N1, but leaves the chip alone.
TEST_P(SetLineClosed, SameVerdictButNoRegisterWritten) {
    const LineCase& c = GetParam();
    program_uart(48, 0x1A, 0x01);
    size_t params_before = line->params().size();
    EXPECT_EQ(port->set_line(c.rate, c.parity, c.word, c.stop), c.warning);
    EXPECT_EQ(port->line.rate, c.line_rate);
    EXPECT_EQ(port->line.parity, c.line_parity);
    EXPECT_EQ(port->line.word_length, c.line_word);
    EXPECT_EQ(port->line.stop_bits, c.line_stop);
    // Catches a write even where it would not change the divisor: 2400 in the last case is the 48
    // already programmed.
    EXPECT_EQ(line->params().size(), params_before);
    EXPECT_EQ(divisor(), 48);
    EXPECT_EQ(reg(UART_LCR), 0x1A);
    EXPECT_EQ(reg(UART_MCR) & 0x03, 0x01);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetLineClosed, ::testing::ValuesIn(line_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Port, SetLineAfterAFailedOpenWritesNothing) {
    ASSERT_EQ(irq_install(4, nullptr, busy_handler), 0);
    port->open(0, 19200, 'N', 8, 1, 1, 1, 0, 0, 0);
    ASSERT_EQ(port->status, RS232_IRQ_IN_USE);
    // Programmed after the failed open, because that clears MCR and would spoil the comparison.
    program_uart(48, 0x1A, 0x01);
    size_t params_before = line->params().size();
    EXPECT_EQ(port->set_line(9600, 'O', 7, 2), 0);
    // The setters report the level asked for, though MCR below still has DTR up and RTS down.
    EXPECT_EQ(port->set_dtr(0), 0);
    EXPECT_EQ(port->set_rts(1), 1);
    EXPECT_EQ(line->params().size(), params_before);
    EXPECT_EQ(divisor(), 48);
    EXPECT_EQ(reg(UART_LCR), 0x1A);
    EXPECT_EQ(reg(UART_MCR), 0x01);
    irq_remove(4);
}

// A host line that refuses the rate or framing (a tty whose settings call
// fails) makes set_line say so; once the host takes them again it succeeds.
TEST_F(Port, SetLineReportsSettingsTheHostRefused) {
    open_default();
    struct Case {
        bool refuse;
        int32_t rate;
        int16_t result;
    };
    // Two refusals in a row must both be reported, and neither may stick once the host accepts
    // again. The repeated 4800 shows that setting an unchanged rate still succeeds.
    const Case cases[] = {{true, 9600, RS232_ERROR}, {true, 2400, RS232_ERROR}, {false, 4800, 0}, {false, 4800, 0}};
    for (const Case& c : cases) {
        line->set_refuse_params(c.refuse);
        EXPECT_EQ(port->set_line(c.rate, 'N', 8, 1), c.result) << c.rate << (c.refuse ? " refused" : "");
        // The UART is programmed even when the host refuses, so the divisor is 115200 / 2400 = 48
        // in the second case.
        EXPECT_EQ(divisor(), 115200 / c.rate) << "the UART holds what was programmed";
    }
}

TEST_F(Port, ApplyLineKeepsTheBreakBit) {
    open_default();
    // Bit 6 starts a break. Setting the line rewrites LCR, and losing the bit there would end the
    // break early; 0x1A with it is 0x5A.
    set_reg(UART_LCR, reg(UART_LCR) | UART_LCR_SBC);
    EXPECT_EQ(port->set_line(9600, 'E', 7, 1), 0);
    EXPECT_EQ(reg(UART_LCR), 0x1A | UART_LCR_SBC);
}

TEST_F(Port, OpenCorrectsSilently) {
    port->open(0, 76800, 'q', 9, 3, 1, 1, 0, 0, 0);
    // The same corrections make set_line() return a warning, but after an open the status stays 0
    // and the port is usable.
    ASSERT_EQ(port->status, 0);
    EXPECT_EQ(port->line.rate, 115200);
    EXPECT_EQ(port->line.parity, 'N');
    EXPECT_EQ(port->line.word_length, 8);
    EXPECT_EQ(port->line.stop_bits, 1);
    EXPECT_EQ(divisor(), 1);
    EXPECT_EQ(reg(UART_LCR), 0x03);
}

// ---- error texts

struct TextCase {
    int16_t code;
    const char* text;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.code << ": " << c.text; }

class PortErrorText : public Port, public ::testing::WithParamInterface<TextCase> {};

// Needs no open port; the text depends on the code alone. The cases include the neighbours of
// known codes, such as -84, -101 and -201, and a positive number, which gets its own answer.
TEST_P(PortErrorText, Text) { EXPECT_STREQ(port->error_text(GetParam().code), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Codes, PortErrorText,
    ::testing::Values(TextCase{-85, "Handshake line in use"}, TextCase{-194, "UART not found"},
                      TextCase{-150, "Undefined error"}, TextCase{-99, "Function not supported"},
                      TextCase{-98, "Timeout"}, TextCase{-97, "Illegal baud rate"}, TextCase{-86, "XON/XOFF handshaking not supported"},
                      TextCase{-100, "General Warning"}, TextCase{-200, "General Error"},
                      TextCase{-198, "Port not found"}, TextCase{-195, "Memory allocation error"},
                      TextCase{0, "Success"}, TextCase{5, "???"}, TextCase{-84, "Undefined error"},
                      TextCase{-101, "Undefined error"}, TextCase{-193, "Undefined error"},
                      TextCase{-201, "Undefined error"}, TextCase{-32768, "Undefined error"}),
    [](const auto& i) { return "Code" + case_number(i.param.code); });

// ---- queues

TEST_F(Port, BytesMoveBothWays) {
    open_default();
    line->peer_sends("hello, world");
    run_machine();
    uint8_t buffer[32];
    EXPECT_EQ(port->read_block_timed(buffer, 12, 100), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "hello, world");
    // A count of 0 sends the text up to its NUL, four bytes here.
    EXPECT_EQ(port->write_block_timed(reinterpret_cast<const uint8_t*>("OK\r\n"), 0, 100, nullptr), 0);
    run_machine();
    EXPECT_EQ(line->sent(), "OK\r\n");
    // The flag falls once the queue has run dry, so the next write knows it has to start the
    // transmitter again.
    EXPECT_EQ(state.tx_busy, 0);
    EXPECT_GT(state.rx_interrupts, 0);
    EXPECT_GT(state.tx_interrupts, 0);
}

TEST_F(Port, AllByteValuesPassUntouchedWithoutXonXoff) {
    open_default();
    std::string all;
    // Includes NUL, 0x11 and 0x13, which have to pass as plain data while XON/XOFF is off.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    line->peer_sends(all);
    uint8_t buffer[300];
    EXPECT_EQ(port->read_block_timed(buffer, 256, 1000), 0);
    // Compared by length, as the very first byte is zero and would end a C string comparison at
    // once.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 256), all);
    // Sent after the reading: a cable whose peer obeys flow control at once
    // would stop on the 0x13 among them.
    EXPECT_EQ(port->write_block_timed(reinterpret_cast<const uint8_t*>(all.data()), 256, 1000, nullptr), 0);
    run_machine();
    EXPECT_EQ(line->sent(), all);
}

TEST_F(Port, ReadBlockTakesWhatIsWaiting) {
    open_default();
    line->peer_sends("abcd");
    run_machine();
    uint8_t buffer[16];
    // The filling makes the NUL that the read puts behind the last byte visible. A caller's buffer
    // therefore needs room for one byte more than it asks for.
    std::memset(buffer, 'z', sizeof buffer);
    // A short read is reported as a timeout, yet the bytes that were there are delivered and
    // counted in count.
    EXPECT_EQ(port->read_block(buffer, 10), RS232_TIMEOUT);
    EXPECT_EQ(port->count, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), std::string("abcd\0", 5));
}

TEST_F(Port, WriteIntoAFullQueueIsRefused) {
    open_default(1);
    line->peer_sends("\x13");   // the peer holds us: nothing leaves the queue
    run_machine();
    // One cell of the 1024 stays free, as a full ring would otherwise look like an empty one; 1023
    // bytes fill it.
    std::string block(1023, 'q');
    EXPECT_EQ(port->write_block(reinterpret_cast<const uint8_t*>(block.data()), 1023), 0);
    run_machine();
    EXPECT_EQ(port->tx_count(), 1023);
    EXPECT_EQ(port->tx_free(), 0);
    EXPECT_EQ(port->write_byte('x'), RS232_TIMEOUT);
    EXPECT_EQ(port->write_block(reinterpret_cast<const uint8_t*>("xy"), 2), RS232_TIMEOUT);
    // With no room at all nothing is taken in part, and the queue keeps its old contents.
    EXPECT_EQ(port->count, 0);
    EXPECT_EQ(port->tx_count(), 1023);
    EXPECT_EQ(line->sent(), "");
}

TEST_F(Port, OverflowAtThe1024thByte) {
    open_default();
    std::string flood;
    // The period of 26 makes a lost, doubled or shifted byte show in the comparison.
    for (int i = 0; i < 1100; ++i) flood.push_back(static_cast<char>('A' + i % 26));
    line->peer_sends(flood);
    settle();
    EXPECT_EQ(port->rx_waiting(), 1023);
    EXPECT_EQ(port->rx_free(), 0);
    // Asking with 0 leaves the flag standing, which is why the next call still finds it.
    EXPECT_EQ(port->rx_overflow(0), 1);
    EXPECT_EQ(port->rx_overflow(-1), 1) << "asking with -1 clears too";
    EXPECT_EQ(port->rx_overflow(0), 0);
    EXPECT_EQ(take_all(), flood.substr(0, 1023)) << "the first 1023 bytes are kept in order";
    line->peer_sends("more");
    run_machine();
    EXPECT_EQ(take_all(), "more") << "the driver runs on";
}

// The interrupt service fills the ring up to its end and on from its first
// cell: wherever the ring stands when a flood comes, it keeps the first 1023
// bytes in order and loses the rest.
TEST_F(Port, OverflowAtThe1024thByteWhereverTheRingStands) {
    // Sending and draining this many bytes moves the ring's read and write positions along and
    // leaves it empty, so each round's flood wraps at a different place.
    for (int before : {1, 500, 1000, 1022, 1023}) {
        open_default();
        line->peer_sends(std::string(static_cast<size_t>(before), '.'));
        settle();
        run_machine();   // the last few, below the trigger level, time out
        ASSERT_EQ(take_all(), std::string(static_cast<size_t>(before), '.'));
        std::string flood;
        for (int i = 0; i < 1100; ++i) flood.push_back(static_cast<char>('A' + i % 26));
        line->peer_sends(flood);
        settle();
        EXPECT_EQ(port->rx_waiting(), 1023) << before << " bytes before";
        EXPECT_EQ(port->rx_overflow(0), 1) << before << " bytes before";
        EXPECT_EQ(take_all(), flood.substr(0, 1023)) << before << " bytes before";
    }
}

TEST_F(Port, PurgeAndPeek) {
    open_default();
    line->peer_sends("peekaboo");
    run_machine();
    uint8_t buffer[16];
    EXPECT_EQ(port->peek_rx(buffer, 4), 0);
    EXPECT_EQ(port->count, 4);
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "peek");
    // Peeking copies from the front of the queue and moves nothing: the eight bytes are still
    // there.
    EXPECT_EQ(port->rx_waiting(), 8);
    EXPECT_EQ(port->peek_block(buffer, 4), RS232_NOT_SUPPORTED);
    EXPECT_EQ(port->purge_rx(), 0);
    EXPECT_EQ(port->rx_waiting(), 0);

    // Opens the same port again, now with XON/XOFF, so that an XOFF can keep the next write in the
    // ring for the purge to drop.
    open_default(1);
    line->peer_sends("\x13");
    run_machine();
    port->write_block(reinterpret_cast<const uint8_t*>("gone"), 4);
    EXPECT_EQ(port->tx_count(), 4);
    EXPECT_EQ(port->purge_tx(), 0);
    EXPECT_EQ(port->tx_count(), 0);
    // The XON frees the transmitter; anything the purge had missed would go out now.
    line->peer_sends("\x11");
    run_machine();
    EXPECT_EQ(line->sent(), "");
}

// A cancel's flush: neither the ring nor what the UART's FIFO holds goes
// out, so the next byte sent is the first the peer gets.
TEST_F(Port, PurgeTxDropsTheRingAndTheFifo) {
    open_default();
    line->set_tx_room(0);   // the host takes nothing: the FIFO fills, the rest waits in the ring
    const char text[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // 36 bytes without the NUL, more than the 16-byte FIFO can take, so both places hold something
    // to drop.
    port->write_block(reinterpret_cast<const uint8_t*>(text), sizeof text - 1);
    run_machine();
    EXPECT_GT(port->tx_count(), 0);
    EXPECT_LT(port->tx_count(), static_cast<int16_t>(sizeof text - 1)) << "the FIFO took its share";
    EXPECT_EQ(port->purge_tx(), 0);
    EXPECT_EQ(port->tx_count(), 0);
    // Emptying the ring alone would still let the bytes in the chip go out ahead of the next ones.
    EXPECT_EQ(line->drops(), 1) << "the transmit FIFO reset reaches the line";
    line->set_tx_room(1u << 16);
    port->write_block(reinterpret_cast<const uint8_t*>("Z"), 1);
    run_machine();
    EXPECT_EQ(line->sent(), "Z");
    EXPECT_EQ(port->tx_count(), 0);
}

// ---- line status and modem status causes

struct ErrorCase {
    const char* name;
    uint8_t error;
    // A pointer to the query under test, so one body serves parity, framing and break.
    int16_t (PC8250::*op)(int16_t);
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class LineErrors : public Port, public ::testing::WithParamInterface<ErrorCase> {};

// Asking with 0 or -1 leaves the flag as it is; 1 returns the old value and clears it. This
// differs from rx_overflow(), where -1 clears.
TEST_P(LineErrors, ReportedAndClearedOnRequest) {
    const ErrorCase& c = GetParam();
    open_default();
    line->peer_sends("e", c.error);
    run_machine();
    // The error may be picked up by the line-status cause or by the receive loop, so either
    // counter will do.
    EXPECT_GT(state.lsr_interrupts + state.rx_interrupts, 0);
    EXPECT_EQ((port.get()->*c.op)(0), 1);
    EXPECT_EQ((port.get()->*c.op)(-1), 1) << "-1 only asks";
    EXPECT_EQ((port.get()->*c.op)(1), 1);
    EXPECT_EQ((port.get()->*c.op)(0), 0);
    // The other three stay clear.
    int16_t (PC8250::*all[])(int16_t) = {&PC8250::parity_error, &PC8250::framing_error, &PC8250::break_received,
                                          &PC8250::overrun_error};
    for (auto op : all) EXPECT_EQ((port.get()->*op)(0), 0);
}

// A byte with an error behind others in the FIFO: the receive loop's LSR
// read is the one that shows its error bits (and clears them in the chip).
TEST_P(LineErrors, SeenBehindOtherBytesOfTheSameFifo) {
    const ErrorCase& c = GetParam();
    open_default();
    // Six bytes in all stay below the trigger of 14, so they gather in the FIFO and are fetched in
    // one go after its timeout.
    line->peer_sends("abc");
    line->peer_sends("e", c.error);
    line->peer_sends("fg");
    run_machine();
    EXPECT_EQ((port.get()->*c.op)(0), 1);
}

INSTANTIATE_TEST_SUITE_P(Errors, LineErrors,
                         ::testing::Values(ErrorCase{"parity", UART_LSR_PE, &PC8250::parity_error},
                                           ErrorCase{"framing", UART_LSR_FE, &PC8250::framing_error},
                                           ErrorCase{"break", UART_LSR_BI, &PC8250::break_received}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ModemCase {
    const char* name;
    // The MSR level bits the line presents; the four fields below are the answers expected from
    // the port's queries.
    uint8_t lines;
    int16_t carrier, ring, cts, dsr;
};
void PrintTo(const ModemCase& c, std::ostream* os) { *os << c.name; }

class ModemStatus : public Port, public ::testing::WithParamInterface<ModemCase> {};

TEST_P(ModemStatus, FollowedThroughTheInterruptAndNotified) {
    const ModemCase& c = GetParam();
    port->set_notify(record_notify);
    // Starts with all lines low, so that raising them counts as a change and brings the interrupt.
    line->set_modem_status(0);
    open_default();
    // Drops any notification from opening; the checks below are about this one change.
    notified = Notified{};
    line->set_modem_status(c.lines);
    run_machine();
    EXPECT_EQ(port->carrier(), c.carrier);
    EXPECT_EQ(port->ring(), c.ring);
    EXPECT_EQ(port->cts(), c.cts);
    EXPECT_EQ(port->dsr(), c.dsr);
    EXPECT_GT(state.msr_interrupts, 0);
    ASSERT_GT(notified.calls, 0);
    EXPECT_EQ(notified.window, 0);
    EXPECT_EQ(notified.msg, 1024);
    // The high half of MSR holds the line levels and the low half the change flags, which are not
    // compared here.
    EXPECT_EQ(notified.value & 0xF0, c.lines);
    EXPECT_EQ(notified.value32, 0u);
}

// Ring appears only together with the others: on this chip a rising RI sets no change flag, so
// alone it would bring no interrupt.
INSTANTIATE_TEST_SUITE_P(Lines, ModemStatus,
                         ::testing::Values(ModemCase{"carrier", UART_MSR_DCD, 1, 0, 0, 0},
                                           ModemCase{"cts", UART_MSR_CTS, 0, 0, 1, 0},
                                           ModemCase{"dsr", UART_MSR_DSR, 0, 0, 0, 1},
                                           ModemCase{"all", UART_MSR_DCD | UART_MSR_CTS | UART_MSR_DSR | UART_MSR_RI, 1, 1, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Port, EachModemLineReadLetsTheDueInterruptInFirst) {
    // A program that asks once, with no other call into the machine since the
    // line changed (the Zmodem window's line-state row), sees the change.
    struct Reader {
        const char* name;
        int16_t (PC8250::*read)();
    };
    const Reader readers[] = {{"carrier", &PC8250::carrier},
                              {"ring", &PC8250::ring},
                              {"cts", &PC8250::cts},
                              {"dsr", &PC8250::dsr}};
    line->set_modem_status(0);
    open_default();
    for (const Reader& r : readers) {
        // No run_machine() follows, so the answer is right only if the query itself lets the
        // pending modem-status interrupt be served first.
        line->set_modem_status(UART_MSR_DCD | UART_MSR_CTS | UART_MSR_DSR | UART_MSR_RI);
        EXPECT_EQ((port.get()->*r.read)(), 1) << r.name << " up";
        line->set_modem_status(0);
        EXPECT_EQ((port.get()->*r.read)(), 0) << r.name << " down";
    }
}

TEST_F(Port, APeerThatGoesAwayLeavesAQuietLine) {
    port->set_notify(record_notify);
    open_default();
    ASSERT_EQ(port->carrier(), 1);
    line->peer_sends("last");
    run_machine();
    line->set_modem_status(0);   // hang-up: carrier, CTS and DSR drop
    run_machine();
    EXPECT_EQ(port->carrier(), 0);
    EXPECT_GT(notified.calls, 0);
    EXPECT_EQ(notified.value & UART_MSR_DCD, 0);
    EXPECT_EQ(take_all(), "last") << "what came before the hang-up is kept";
    // Nothing arrives, so this ends by the clock; the steps of the test clock make the 200 ms
    // pass.
    EXPECT_EQ(port->read_byte_timed(200), RS232_TIMEOUT);
    // No handshake is on, so the missing CTS and DSR do not hold the bytes back.
    EXPECT_EQ(port->write_block_timed(reinterpret_cast<const uint8_t*>("anyone?"), 0, 200, nullptr), 0);
    EXPECT_EQ(port->status, 0);
}

TEST_F(Port, NotifyNullPutsTheQuietFunctionBack) {
    port->set_notify(record_notify);
    port->set_notify(nullptr);
    open_default();
    line->set_modem_status(0);
    run_machine();
    // Shows that the change was served, so the missing call is not due to a missing interrupt.
    EXPECT_GT(state.msr_interrupts, 0);
    EXPECT_EQ(notified.calls, 0);
}

// ---- DTR and RTS

TEST_F(Port, SetDtrAndRtsDriveTheModemLines) {
    open_default();
    EXPECT_EQ(port->set_dtr(0), 0);
    EXPECT_EQ(reg(UART_MCR) & UART_MCR_DTR, 0);
    EXPECT_FALSE(line->dtr());
    EXPECT_EQ(port->set_rts(0), 0);
    EXPECT_FALSE(line->rts());
    // -1 only asks, and reports DTR as it was last set.
    EXPECT_EQ(port->set_dtr(-1), 0);
    EXPECT_EQ(port->set_rts(1), 1);
    EXPECT_TRUE(line->rts());
    // Changing RTS must keep OUT2, or the UART's interrupts would no longer reach the controller.
    EXPECT_EQ(reg(UART_MCR) & (UART_MCR_RTS | UART_MCR_OUT2), UART_MCR_RTS | UART_MCR_OUT2);
}

// Pairs the handshake that takes over a modem line with the setter it locks out and the MCR bit
// both would drive.
struct OwnedLineCase {
    const char* name;
    int16_t (PC8250::*flow)(int16_t);
    int16_t (PC8250::*setter)(int16_t);
    uint8_t bit;
};
void PrintTo(const OwnedLineCase& c, std::ostream* os) { *os << c.name; }

class OwnedLine : public Port, public ::testing::WithParamInterface<OwnedLineCase> {};

// While the handshake runs, the line tells the peer whether to send, and a manual change would
// give a false signal. Both levels are refused, even the one the line already has.
TEST_P(OwnedLine, RefusedWhileHandshakeOwnsIt) {
    const OwnedLineCase& c = GetParam();
    open_default();
    EXPECT_EQ((port.get()->*c.flow)(1), 1);
    uint8_t mcr = reg(UART_MCR);
    EXPECT_EQ((port.get()->*c.setter)(0), RS232_LINE_IN_USE);
    EXPECT_EQ((port.get()->*c.setter)(1), RS232_LINE_IN_USE);
    EXPECT_EQ(reg(UART_MCR), mcr);
    EXPECT_EQ((port.get()->*c.flow)(-1), 1) << "-1 only asks";
    // After switching off, the line is up whatever the handshake had done with it, and the setter
    // works again.
    EXPECT_EQ((port.get()->*c.flow)(0), 0);
    EXPECT_TRUE(reg(UART_MCR) & c.bit) << "switching off raises the line";
    EXPECT_EQ((port.get()->*c.setter)(0), 0);
    EXPECT_FALSE(reg(UART_MCR) & c.bit);
}

INSTANTIATE_TEST_SUITE_P(Lines, OwnedLine,
                         ::testing::Values(OwnedLineCase{"rts", &PC8250::rts_cts, &PC8250::set_rts, UART_MCR_RTS},
                                           OwnedLineCase{"dtr", &PC8250::dtr_dsr, &PC8250::set_dtr, UART_MCR_DTR}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- XON/XOFF

TEST_F(Port, XoffFromThePeerStopsAfterTheByteInProgressAndXonRestarts) {
    open_default(1);
    line->set_tx_room(0);   // the first byte stays in the transmitter
    // With a handshake on, a single byte is handed to the chip at a time. Bytes in its FIFO cannot
    // be held back, so filling it would let more than the "a" out after an XOFF.
    port->write_block(reinterpret_cast<const uint8_t*>("abcdef"), 6);
    run_machine();
    line->peer_sends("\x13");
    run_machine();
    // Bit 0x04 of the hold masks stands for XON/XOFF, 0x02 for RTS/CTS and 0x01 for DTR/DSR.
    EXPECT_EQ(state.held_by_peer & 0x04, 0x04);
    line->set_tx_room(1 << 20);
    run_machine();
    EXPECT_EQ(line->sent(), "a") << "only the byte in progress";
    // The transmitter is idle although "bcdef" is still queued, so the XON has to start it again.
    EXPECT_EQ(state.tx_busy, 0);
    line->peer_sends("\x11");
    run_machine();
    EXPECT_EQ(line->sent(), "abcdef");
    EXPECT_EQ(port->rx_waiting(), 0) << "neither XON nor XOFF is queued";
}

// XON and XOFF among data bytes of one FIFO end the service of that cause;
// the bytes before them are queued, those after them come with the next pass.
TEST_F(Port, XonAndXoffAmongDataLeaveTheDataInOrder) {
    open_default(1);
    // The literal is split because a hex escape would take the "cd" and "ef" that follow as more
    // digits. The passes deliver "ab" and the XOFF, "cd" and the XON, then "ef".
    line->peer_sends("ab\x13" "cd\x11" "ef");
    // Each flow-control byte ends that pass of the service; what is left in
    // the FIFO times out again four character times after the last read.
    run_machine(256);
    EXPECT_EQ(take_all(), "abcdef");
    EXPECT_EQ(state.held_by_peer & 0x04, 0) << "the XON came last";
}

TEST_F(Port, XonXoffOffMakesThemData) {
    open_default(0);
    line->peer_sends("\x13x\x11");
    run_machine();
    // Sending still works after the 0x13, so it was not taken as an order to stop.
    port->write_byte('w');
    run_machine();
    EXPECT_EQ(line->sent(), "w");
    EXPECT_EQ(take_all(), "\x13x\x11");
}

TEST_F(Port, SwitchingXonXoffOffReleasesAHeldTransmitter) {
    open_default(1);
    line->peer_sends("\x13");
    run_machine();
    port->write_block(reinterpret_cast<const uint8_t*>("go"), 2);
    run_machine();
    EXPECT_EQ(line->sent(), "");
    // No XON will be heeded from here on, so switching off has to drop the hold and restart the
    // transmitter itself.
    EXPECT_EQ(port->xon_xoff(0), 0);
    run_machine();
    EXPECT_EQ(line->sent(), "go");
    EXPECT_EQ(port->line.xon_xoff, 0);
}

// Digits contain neither 0x11 nor 0x13, so the filler cannot act as flow control, and their order
// shows a lost byte.
std::string filler(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + i % 10));
    return s;
}

// The marks are three quarters and one quarter of the 1024-byte ring: the peer is stopped above
// 768 and released at 256. The gap keeps one byte more or less from sending XOFF and XON in turn.
TEST_F(Port, XoffGoesAheadOfQueuedDataAboveTheHighMarkAndXonBelowTheLow) {
    open_default(1);
    line->set_tx_room(0);
    port->write_block(reinterpret_cast<const uint8_t*>("data"), 4);   // 'd' in the transmitter, "ata" queued
    run_machine();
    line->peer_sends(filler(768));
    settle();
    EXPECT_EQ(state.holding_peer, 0) << "768 held is not above the mark";
    // -1 means that no XON or XOFF is waiting for the transmitter.
    EXPECT_EQ(state.control_char, -1);
    line->peer_sends(filler(32));
    settle();
    EXPECT_GT(port->rx_waiting(), 768);
    EXPECT_EQ(state.holding_peer & 0x04, 0x04);
    line->set_tx_room(1 << 20);
    run_machine();
    // The XOFF overtakes the "ata" still queued but not the "d" already in the transmitter. Behind
    // the data it would come too late to stop a full ring.
    EXPECT_EQ(line->sent(), "d\x13" "ata");
    // Draining: the XON goes out when 256 remain, not before.
    while (port->rx_waiting() > 257) port->read_byte();
    run_machine();
    EXPECT_EQ(line->sent().find('\x11'), std::string::npos);
    // This read takes the count from 257 to 256, which makes the XON due.
    port->read_byte();
    run_machine();
    EXPECT_EQ(line->sent(), "d\x13" "ata\x11");
    EXPECT_EQ(state.holding_peer, 0);
    EXPECT_EQ(take_all().size(), 256u);
    EXPECT_EQ(port->rx_overflow(1), 0);
}

TEST_F(Port, XoffAndXonBothDueBeforeTheTransmitterTakesThemCancel) {
    open_default(1);
    line->set_tx_room(0);
    port->write_block(reinterpret_cast<const uint8_t*>("data"), 4);
    run_machine();
    // 800 bytes pass the mark of 768, but the blocked transmitter cannot take the XOFF, so it
    // stays in control_char.
    line->peer_sends(filler(800));
    settle();
    ASSERT_EQ(state.holding_peer & 0x04, 0x04);
    EXPECT_EQ(state.control_char, 0x13);
    while (port->rx_waiting() > 256) port->read_byte();
    // The peer was never told to stop, so the waiting XOFF is withdrawn and no XON follows it.
    EXPECT_EQ(state.control_char, -1);
    line->set_tx_room(1 << 20);
    run_machine();
    EXPECT_EQ(line->sent(), "data");
}

// ---- RTS/CTS and DTR/DSR

struct HardwareFlowCase {
    const char* name;
    int16_t rtscts, dtrdsr;
    uint8_t mcr_bit;
    // The bit expected in holding_peer while this handshake is stopping the peer.
    uint16_t holding_bit;
};
void PrintTo(const HardwareFlowCase& c, std::ostream* os) { *os << c.name; }

class HardwareFlow : public Port, public ::testing::WithParamInterface<HardwareFlowCase> {};

TEST_P(HardwareFlow, DropsAboveTheHighMarkRaisesAtTheLow) {
    const HardwareFlowCase& c = GetParam();
    open_default(0, c.rtscts, c.dtrdsr);
    ASSERT_TRUE(reg(UART_MCR) & c.mcr_bit);
    // 1000 bytes fit the ring's 1023, so nothing would be lost even if the sender ignored the
    // dropped line.
    std::string data = filler(1000);
    line->peer_sends(data.substr(0, 768));
    settle();
    EXPECT_EQ(port->rx_waiting(), 768);
    EXPECT_TRUE(reg(UART_MCR) & c.mcr_bit) << "768 held is not above the mark";
    EXPECT_EQ(state.holding_peer, 0);
    line->peer_sends(data.substr(768));
    settle();
    EXPECT_GT(port->rx_waiting(), 768);
    EXPECT_FALSE(reg(UART_MCR) & c.mcr_bit) << "line dropped at 769";
    EXPECT_EQ(state.holding_peer, c.holding_bit);
    std::string got;
    while (port->rx_waiting() > 257) got.push_back(static_cast<char>(port->read_byte()));
    EXPECT_FALSE(reg(UART_MCR) & c.mcr_bit) << "still dropped at 257";
    // No machine time passes before the next check: read_byte() itself raises the line when it
    // brings the count to 256.
    got.push_back(static_cast<char>(port->read_byte()));
    EXPECT_TRUE(reg(UART_MCR) & c.mcr_bit) << "raised at 256";
    EXPECT_EQ(state.holding_peer, 0);
    // Everything arrives, in order, without loss.
    uint8_t buffer[1100];
    // Whatever the loop above has not taken, whether already queued or still to come.
    size_t want = data.size() - got.size();
    EXPECT_EQ(port->read_block_timed(buffer, static_cast<uint16_t>(want), 5000), 0);
    // The count says how many bytes really arrived, so a short read would show in the comparison.
    got.append(reinterpret_cast<char*>(buffer), port->count);
    EXPECT_EQ(got, data);
    EXPECT_EQ(port->rx_overflow(1), 0);
}

INSTANTIATE_TEST_SUITE_P(Lines, HardwareFlow,
                         ::testing::Values(HardwareFlowCase{"rts_cts", 1, 0, UART_MCR_RTS, 0x02},
                                           HardwareFlowCase{"dtr_dsr", 0, 1, UART_MCR_DTR, 0x01}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PeerHoldCase {
    const char* name;
    int16_t rtscts, dtrdsr;
    uint8_t line_bit;
    uint16_t held_bit;
};
void PrintTo(const PeerHoldCase& c, std::ostream* os) { *os << c.name; }

class PeerHolds : public Port, public ::testing::WithParamInterface<PeerHoldCase> {};

TEST_P(PeerHolds, StopsAfterTheByteInProgressAndRestartsByItself) {
    const PeerHoldCase& c = GetParam();
    open_default(0, c.rtscts, c.dtrdsr);
    line->set_tx_room(0);
    port->write_block(reinterpret_cast<const uint8_t*>("xyz"), 3);
    run_machine();
    // Drops the one line under test and leaves the other modem lines as they are.
    line->set_modem_status(static_cast<uint8_t>(line->modem_status() & ~c.line_bit));
    run_machine();
    EXPECT_EQ(state.held_by_peer, c.held_bit);
    line->set_tx_room(1 << 20);
    run_machine();
    // As with XOFF, the byte already in the transmitter cannot be recalled; "yz" stays queued.
    EXPECT_EQ(line->sent(), "x");
    line->set_modem_status(static_cast<uint8_t>(line->modem_status() | c.line_bit));
    run_machine();   // no call into the driver: the modem-status interrupt restarts it
    EXPECT_EQ(line->sent(), "xyz");
    EXPECT_EQ(state.held_by_peer, 0);
}

TEST_P(PeerHolds, SwitchedOnWhileThePeerHoldsWaitsForTheLine) {
    const PeerHoldCase& c = GetParam();
    // The line is low before the port opens and does not change later, so no interrupt will report
    // it.
    line->set_modem_status(static_cast<uint8_t>(line->modem_status() & ~c.line_bit));
    open_default();
    EXPECT_EQ(c.rtscts ? port->rts_cts(1) : port->dtr_dsr(1), 1);
    // Switching on has to look at the line's present level, not wait for a change; otherwise the
    // first bytes would go to a peer that is not ready.
    EXPECT_EQ(state.held_by_peer, c.held_bit);
    port->write_block(reinterpret_cast<const uint8_t*>("wait"), 4);
    run_machine();
    EXPECT_EQ(line->sent(), "");
    line->set_modem_status(static_cast<uint8_t>(line->modem_status() | c.line_bit));
    run_machine();
    EXPECT_EQ(line->sent(), "wait");
}

INSTANTIATE_TEST_SUITE_P(Lines, PeerHolds,
                         ::testing::Values(PeerHoldCase{"cts", 1, 0, UART_MSR_CTS, 0x02},
                                           PeerHoldCase{"dsr", 0, 1, UART_MSR_DSR, 0x01}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Port, WithoutHandshakeModemLinesDoNotHoldTheTransmitter) {
    open_default();
    // All four lines low would hold the transmitter under either hardware handshake, but none is
    // on.
    line->set_modem_status(0);
    run_machine();
    port->write_block(reinterpret_cast<const uint8_t*>("free"), 4);
    run_machine();
    EXPECT_EQ(line->sent(), "free");
}

// ---- break

TEST_F(Port, SendBreakHoldsLcrBit6ForItsDuration) {
    open_default();
    int32_t start = clock_ms();
    EXPECT_EQ(port->send_break(300), 0);
    EXPECT_GE(clock_since(start), 300);
    // The break is over when the call returns, so it can be seen only in the line's record of
    // settings.
    bool held = false;
    for (auto& p : line->params()) held = held || p.brk;
    EXPECT_TRUE(held);
    EXPECT_FALSE(reg(UART_LCR) & UART_LCR_SBC);
    // The framing bits came through the break unchanged.
    EXPECT_EQ(reg(UART_LCR), 0x03);
}

TEST_F(Port, SendBreakAcrossMidnightEnds) {
    open_default();
    // The break starts 100 ms before midnight, when the millisecond clock falls back to zero; 300
    // ms later it reads about 200. Elapsed time must allow for the wrap, or the difference turns
    // negative and the wait does not end on time.
    dos_use_test_clock(DosDate{2026, 12, 22, 2}, 86400000 - 100, 7);
    EXPECT_EQ(port->send_break(300), 0);
    EXPECT_GE(clock_ms(), 200);
    // A wait that missed the wrap would run far beyond this.
    EXPECT_LT(clock_ms(), 1000);
}

// No line is attached to the third port, so its open fails and the break request returns that
// status.
TEST_F(Port, DeadPortRefusesBreak) {
    UartState other;
    std::memset(&other, 0, sizeof other);
    PC8250 com3(&other, -1);
    com3.open(2, 19200, 'N', 8, 1, 1, 1, 0, 0, 0);
    EXPECT_EQ(com3.send_break(100), RS232_PORT_NOT_FOUND);
}

}  // namespace
