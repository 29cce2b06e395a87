// The 16550A on a scripted line: registers, FIFO, IIR priorities and clearing
// rules, LSR and MSR, OUT2, loopback, break, the unpaced holding rules and a
// paced line's timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pc/host/clock.h"
#include "pc/hw/cpu.h"
#include "pc/hw/ioports.h"
#include "pc/hw/pic8259.h"
#include "pc/hw/uart16550.h"
#include "pc/machine.h"
#include "pc/machine_lines.h"
#include "pc/machine_pics.h"
#include "support/scripted_line.h"

namespace {

constexpr uint16_t BASE = 0x3F8;   // COM1, IRQ 4

uint8_t rd(uint16_t reg) { return inportb(static_cast<uint16_t>(BASE + reg)); }
void wr(uint16_t reg, uint8_t v) { outportb(static_cast<uint16_t>(BASE + reg), v); }
bool irq_high() { return pic_requests(0) & 0x10; }

class Uart : public ::testing::Test {
protected:
    ScriptedLine* line = nullptr;
    void SetUp() override {
        machine_reset_for_test();
        clock_use_test_time(true);   // only the test moves the chip's time
        line = attach_scripted_line(0);
    }
    void TearDown() override { machine_reset_for_test(); }
    // Four character times at 9600 bit/s (the divisor a BIOS leaves), then a
    // device run: bytes below the trigger level time out.
    static void time_out() {
        clock_advance_test_time(4 * 1042);
        cpu_service();
    }
    // DTR and RTS up, as a driver leaves them once the port is open.
    void ready(uint8_t fcr = 0xC1) {
        wr(UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
        wr(UART_FCR, fcr);
    }
    std::string drain() {
        std::string got;
        while (rd(UART_LSR) & UART_LSR_DR) got.push_back(static_cast<char>(rd(UART_RX)));
        return got;
    }
    // What a polling driver reads with interrupts off, the error bits of
    // every LSR it read ORed into `errors`.
    std::string poll_receiver(uint8_t& errors) {
        std::string got;
        cpu_disable();
        for (;;) {
            uint8_t lsr = rd(UART_LSR);
            errors |= lsr & (UART_LSR_OE | UART_LSR_PE | UART_LSR_FE | UART_LSR_BI);
            if (!(lsr & UART_LSR_DR)) break;
            got.push_back(static_cast<char>(rd(UART_RX)));
        }
        cpu_enable();
        return got;
    }
};

struct RegisterCase {
    const char* name;
    uint16_t reg;
    uint8_t written;
    uint8_t read_back;
};
void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.name; }

class UartRegisters : public Uart, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(UartRegisters, ReadBack) {
    const RegisterCase& c = GetParam();
    wr(c.reg, c.written);
    EXPECT_EQ(rd(c.reg), c.read_back);
}

INSTANTIATE_TEST_SUITE_P(
    All, UartRegisters,
    ::testing::Values(RegisterCase{"Scratch", UART_SCR, 0xA5, 0xA5},
                      RegisterCase{"ScratchZero", UART_SCR, 0x00, 0x00},
                      RegisterCase{"IerKeepsFourBits", UART_IER, 0xFF, 0x0F},
                      RegisterCase{"Lcr", UART_LCR, 0x1B, 0x1B},
                      RegisterCase{"McrKeepsFiveBits", UART_MCR, 0xFF, 0x1F}),
    [](const ::testing::TestParamInfo<RegisterCase>& i) { return std::string(i.param.name); });

TEST_F(Uart, DivisorLatchSharesRegistersZeroAndOne) {
    wr(UART_IER, 0x05);
    wr(UART_LCR, UART_LCR_DLAB | UART_LCR_WLEN8);
    wr(UART_DLL, 0x06);
    wr(UART_DLM, 0x01);
    EXPECT_EQ(rd(UART_DLL), 0x06);
    EXPECT_EQ(rd(UART_DLM), 0x01);
    wr(UART_LCR, UART_LCR_WLEN8);
    EXPECT_EQ(rd(UART_IER), 0x05) << "the divisor write did not reach IER";
    wr(UART_LCR, UART_LCR_DLAB | UART_LCR_WLEN8);
    EXPECT_EQ(rd(UART_DLM), 0x01);
}

// With DLAB set, offset 0 is the divisor latch even while bytes wait in the
// FIFO: reading it takes none of them.
TEST_F(Uart, TheLatchHidesTheFifoWithoutTakingFromIt) {
    ready();
    wr(UART_LCR, UART_LCR_DLAB | UART_LCR_WLEN8);
    wr(UART_DLL, 0x06);
    wr(UART_LCR, UART_LCR_WLEN8);
    line->peer_sends("abcdefghijklmnop");
    cpu_service();
    ASSERT_TRUE(rd(UART_LSR) & UART_LSR_DR);
    EXPECT_EQ(rd(UART_RX), 'a');
    wr(UART_LCR, UART_LCR_DLAB | UART_LCR_WLEN8);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rd(UART_DLL), 0x06) << "read " << i << " with DLAB set";
    wr(UART_LCR, UART_LCR_WLEN8);
    EXPECT_EQ(drain(), "bcdefghijklmnop");
}

TEST_F(Uart, LineIsToldTheSettingsOnceTheLatchIsClosed) {
    size_t before = line->params().size();
    wr(UART_LCR, UART_LCR_DLAB | UART_LCR_WLEN8);
    wr(UART_DLL, 0x06);
    wr(UART_DLM, 0x00);
    EXPECT_EQ(line->params().size(), before) << "nothing half-written reaches the line";
    wr(UART_LCR, UART_LCR_WLEN7 | UART_LCR_PARITY | UART_LCR_EPAR);
    ASSERT_EQ(line->params().size(), before + 1);
    EXPECT_EQ(line->params().back().divisor, 6);
    EXPECT_EQ(line->params().back().data_bits, 7);
    EXPECT_EQ(line->params().back().parity, LineParity::even);
    EXPECT_FALSE(line->params().back().two_stop);
    EXPECT_FALSE(line->params().back().brk);
    wr(UART_LCR, UART_LCR_WLEN7 | UART_LCR_PARITY | UART_LCR_EPAR);
    EXPECT_EQ(line->params().size(), before + 1) << "the same settings are not sent again";
}

// Every framing LCR can program reaches the line as what it stands for:
// stick parity is mark with "even" clear and space with it set.
struct FramingCase {
    const char* name;
    uint8_t lcr;
    LineParams params;
};
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class UartFraming : public Uart, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(UartFraming, ReachesTheLineAsWhatLcrStandsFor) {
    const FramingCase& c = GetParam();
    wr(UART_LCR, UART_LCR_DLAB);
    wr(UART_DLL, 0x30);
    wr(UART_DLM, 0x00);
    wr(UART_LCR, c.lcr);
    ASSERT_FALSE(line->params().empty());
    EXPECT_EQ(line->params().back(), c.params);
}

INSTANTIATE_TEST_SUITE_P(
    All, UartFraming,
    ::testing::Values(FramingCase{"FiveNone", 0x00, {0x30, 5}},
                      FramingCase{"SixOdd", 0x09, {0x30, 6, LineParity::odd}},
                      FramingCase{"SevenEvenTwoStop", 0x1E, {0x30, 7, LineParity::even, true}},
                      FramingCase{"EightMark", 0x2B, {0x30, 8, LineParity::mark}},
                      FramingCase{"EightSpace", 0x3B, {0x30, 8, LineParity::space}},
                      FramingCase{"EightBreak", 0x43, {0x30, 8, LineParity::none, false, true}}),
    [](const ::testing::TestParamInfo<FramingCase>& i) { return std::string(i.param.name); });

struct FifoCase {
    uint8_t fcr;
    uint8_t iir_top;   // IIR bits 3..7
};

TEST_F(Uart, FifoControlShowsInIdentification) {
    const FifoCase cases[] = {{0x00, 0x00}, {0xC1, 0xC0}, {0x01, 0xC0}, {0x41, 0xC0}, {0xC0, 0x00}, {0x00, 0x00}};
    for (const FifoCase& c : cases) {
        wr(UART_FCR, c.fcr);
        EXPECT_EQ(rd(UART_IIR) & 0xF8, c.iir_top) << "FCR " << int(c.fcr);
    }
}

TEST_F(Uart, NoUartAtAnUnmappedBase) {
    for (uint16_t reg = 0; reg < 8; ++reg) EXPECT_EQ(inportb(static_cast<uint16_t>(0x2F8 + reg)), 0xFF);
}

// Above the ten decoded address bits nothing answers, however the port is
// reached; a port looked up once reads and writes what inportb/outportb do.
TEST_F(Uart, PortsBeyondTheDecodedAddressesAndPortsLookedUpOnce) {
    ready();
    wr(UART_SCR, 0x5A);
    const uint16_t beyond[] = {0x400, BASE + 0x400 + UART_SCR, 0xFFFF};
    for (uint16_t port : beyond) {
        EXPECT_EQ(inportb(port), 0xFF) << port;
        EXPECT_EQ(IoPort(port).in(), 0xFF) << port;
        outportb(port, 0x11);
        IoPort(port).out(0x22);
    }
    const IoPort scratch(BASE + UART_SCR);
    EXPECT_EQ(scratch.in(), 0x5A) << "no write above reached the chip";
    scratch.out(0xA5);
    EXPECT_EQ(rd(UART_SCR), 0xA5);
}

struct PriorityCase {
    const char* name;
    uint8_t ier;
    bool error_byte;     // a byte with a parity error from the peer
    bool data;           // bytes waiting
    bool modem_change;   // CTS drops
    uint8_t expected;    // IIR bits 0..3
};
void PrintTo(const PriorityCase& c, std::ostream* os) { *os << c.name; }

class UartPriority : public Uart, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(UartPriority, HighestCauseIsIdentified) {
    const PriorityCase& c = GetParam();
    ready(0x01);   // FIFO on, trigger 1
    rd(UART_MSR);
    if (c.error_byte) line->peer_sends_byte('p', UART_LSR_PE);
    if (c.data) line->peer_sends("abc");
    if (c.modem_change) line->set_modem_status(UART_MSR_DSR | UART_MSR_DCD);
    cpu_service();
    wr(UART_IER, c.ier);
    EXPECT_EQ(rd(UART_IIR) & 0x0F, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    All, UartPriority,
    ::testing::Values(PriorityCase{"LineStatusFirst", 0x0F, true, true, true, UART_IIR_RLSI},
                      PriorityCase{"DataBeforeThre", 0x0F, false, true, true, UART_IIR_RDI},
                      PriorityCase{"DataWithoutLineStatus", 0x0B, true, true, true, UART_IIR_RDI},
                      PriorityCase{"ThreBeforeModem", 0x0E, false, true, true, UART_IIR_THRI},
                      PriorityCase{"ModemLast", 0x08, true, true, true, UART_IIR_MSI},
                      PriorityCase{"NothingEnabled", 0x00, true, true, true, UART_IIR_NO_INT},
                      PriorityCase{"ThreAlone", 0x02, false, false, false, UART_IIR_THRI},
                      PriorityCase{"ModemWithoutChange", 0x08, false, false, false, UART_IIR_NO_INT}),
    [](const ::testing::TestParamInfo<PriorityCase>& i) { return std::string(i.param.name); });

TEST_F(Uart, ReadingIdentificationClearsTheThreIndication) {
    ready();
    wr(UART_IER, UART_IER_THRI);
    EXPECT_EQ(rd(UART_IIR) & 0x0F, UART_IIR_THRI);
    EXPECT_EQ(rd(UART_IIR) & 0x0F, UART_IIR_NO_INT);
    EXPECT_TRUE(rd(UART_LSR) & UART_LSR_THRE) << "THR is still empty";
    wr(UART_TX, 'x');   // taken at once: empty again, so it asks again
    EXPECT_EQ(rd(UART_IIR) & 0x0F, UART_IIR_THRI);
    EXPECT_EQ(line->take_sent(), "x");
}

TEST_F(Uart, ReadingLineStatusClearsErrorBits) {
    ready();
    line->peer_sends_byte('e', UART_LSR_FE);
    cpu_service();
    uint8_t first = rd(UART_LSR);
    EXPECT_EQ(first & (UART_LSR_FE | UART_LSR_DR | UART_LSR_FIFOE), UART_LSR_FE | UART_LSR_DR | UART_LSR_FIFOE);
    uint8_t second = rd(UART_LSR);
    EXPECT_EQ(second & UART_LSR_FE, 0);
    EXPECT_TRUE(second & UART_LSR_DR) << "the byte is still there";
    EXPECT_EQ(rd(UART_RX), 'e');
    EXPECT_EQ(rd(UART_LSR) & (UART_LSR_FIFOE | UART_LSR_DR), 0);
}

TEST_F(Uart, ErrorsShowWhenTheirByteReachesTheTop) {
    ready();
    line->peer_sends("ok");
    line->peer_sends_byte('!', UART_LSR_PE);
    line->peer_sends_byte(0, UART_LSR_BI);
    cpu_service();
    struct Step {
        uint8_t byte;
        uint8_t errors_before_read;
    };
    const Step steps[] = {{'o', 0}, {'k', 0}, {'!', UART_LSR_PE}, {0, UART_LSR_BI}};
    for (const Step& s : steps) {
        EXPECT_EQ(rd(UART_LSR) & (UART_LSR_PE | UART_LSR_BI), s.errors_before_read) << char(s.byte);
        EXPECT_EQ(rd(UART_RX), s.byte);
    }
}

TEST_F(Uart, ReadingModemStatusClearsDeltas) {
    ready();
    rd(UART_MSR);
    struct Step {
        uint8_t lines;
        uint8_t msr;
    };
    const Step steps[] = {
        {UART_MSR_DSR | UART_MSR_DCD, UART_MSR_DCTS | UART_MSR_DSR | UART_MSR_DCD},
        {UART_MSR_DSR | UART_MSR_DCD, UART_MSR_DSR | UART_MSR_DCD},
        {UART_MSR_RI, UART_MSR_DDSR | UART_MSR_DDCD | UART_MSR_RI},
        {0, UART_MSR_TERI},   // the trailing edge of RI
        {UART_MSR_CTS | UART_MSR_DSR | UART_MSR_DCD, UART_MSR_DCTS | UART_MSR_DDSR | UART_MSR_DDCD | UART_MSR_CTS |
                                             UART_MSR_DSR | UART_MSR_DCD},
    };
    for (const Step& s : steps) {
        line->set_modem_status(s.lines);
        cpu_service();
        EXPECT_EQ(rd(UART_MSR), s.msr) << "lines " << int(s.lines);
    }
}

TEST_F(Uart, ModemInterruptsFollowTheLineAndWatchIt) {
    ready();
    rd(UART_MSR);
    EXPECT_FALSE(line->watching());
    wr(UART_IER, UART_IER_MSI);
    EXPECT_TRUE(line->watching());
    line->hang_up();
    cpu_service();
    EXPECT_EQ(rd(UART_IIR) & 0x0F, UART_IIR_MSI);
    EXPECT_EQ(rd(UART_MSR), UART_MSR_DCTS | UART_MSR_DDSR | UART_MSR_DDCD);
    EXPECT_EQ(rd(UART_IIR) & 0x0F, UART_IIR_NO_INT);
    wr(UART_IER, 0);
    EXPECT_FALSE(line->watching());
}

struct TriggerCase {
    uint8_t fcr;
    int bytes;
    uint8_t expected;
};

TEST_F(Uart, TriggerLevelsAndCharacterTimeout) {
    const TriggerCase cases[] = {
        {0x01, 1, UART_IIR_RDI},        {0x41, 3, UART_IIR_RX_TIMEOUT}, {0x41, 4, UART_IIR_RDI},
        {0x81, 7, UART_IIR_RX_TIMEOUT}, {0x81, 8, UART_IIR_RDI},        {0xC1, 13, UART_IIR_RX_TIMEOUT},
        {0xC1, 14, UART_IIR_RDI},       {0xC1, 16, UART_IIR_RDI},       {0x00, 1, UART_IIR_RDI},
    };
    for (const TriggerCase& c : cases) {
        ready(c.fcr);
        wr(UART_IER, UART_IER_RDI);
        line->peer_sends(std::string(static_cast<size_t>(c.bytes), 'd'));
        cpu_service();
        if (c.expected == UART_IIR_RX_TIMEOUT) {
            // Four character times at 9600 bit/s are 4167 microseconds.
            clock_advance_test_time(4100);
            EXPECT_EQ(rd(UART_IIR) & 0x0F, UART_IIR_NO_INT) << "FCR " << int(c.fcr) << ": not before four character times";
            clock_advance_test_time(100);
            cpu_service();
        }
        EXPECT_EQ(rd(UART_IIR) & 0x0F, c.expected) << "FCR " << int(c.fcr) << ", " << c.bytes << " bytes";
        drain();
        while (line->rx_ready()) {
            cpu_service();
            drain();
        }
        EXPECT_EQ(rd(UART_IIR) & 0x0F, UART_IIR_NO_INT);
    }
}

// A device run brings one FIFO's worth; while the FIFO is drained, an LSR
// read that finds it empty brings the next, up to eight more before the next
// device run. RBR reads never take from the line.
TEST(UartChip, OneFifoPerServiceAndUpToEightMoreWhileItIsDrained) {
    struct Case {
        uint8_t fcr;
        size_t sent;
        bool tx_backed_up;                 // the transmitter holds bytes the host side has no room for
        std::vector<size_t> per_service;   // bytes drained after each device run
    };
    const Case cases[] = {{0xC1, 40, false, {40}},
                          {0xC1, 200, false, {144, 56}},
                          {0xC1, 40, true, {16, 16, 8}},   // an XOFF could be waiting behind them
                          {0x00, 3, false, {1, 1, 1}}};   // without the FIFO: one byte a run
    for (const Case& c : cases) {
        for (bool marks : {true, false}) {   // a tty, or a host line without error marks
            machine_reset_for_test();
            ScriptedLine line;
            line.set_marks(marks);
            Uart16550 uart(machine_pics(), 4, &line);   // driven directly: no device service between accesses
            uart.io_write(UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
            uart.io_write(UART_FCR, c.fcr);
            if (c.tx_backed_up) {
                line.set_tx_room(0);
                uart.io_write(UART_TX, 'a');
                uart.io_write(UART_TX, 'b');
            }
            std::string sent;
            for (size_t i = 0; i < c.sent; ++i) sent.push_back(static_cast<char>('a' + i % 26));
            line.peer_sends(sent);
            size_t left = c.sent;
            std::string all;
            for (size_t expected : c.per_service) {
                line.next_run();   // a device run, as the machine makes it
                uart.service(true);
                std::string got;
                for (int i = 0; i < 400 && (uart.io_read(UART_LSR) & UART_LSR_DR); ++i)
                    got.push_back(static_cast<char>(uart.io_read(UART_RX)));
                ASSERT_EQ(got.size(), expected) << "FCR " << int(c.fcr) << ", " << c.sent << " sent, marks " << marks;
                all += got;
                left -= expected;
                EXPECT_EQ(line.rx_ready(), left);
                for (int i = 0; i < 3; ++i) uart.io_read(UART_RX);
                EXPECT_EQ(line.rx_ready(), left) << "RBR reads of an empty FIFO take nothing from the line";
            }
            EXPECT_EQ(left, 0u);
            EXPECT_EQ(all, sent) << "marks " << marks;
        }
    }
    machine_reset_for_test();
}

// RBR read with the FIFO empty shows the byte read last, also after a device
// run that found nothing on the line, with the FIFO or without it.
TEST(UartChip, AnEmptyFifoShowsTheByteReadLast) {
    for (uint8_t fcr : {uint8_t{0xC1}, uint8_t{0x00}}) {
        machine_reset_for_test();
        ScriptedLine line;
        line.set_marks(false);
        Uart16550 uart(machine_pics(), 4, &line);   // driven directly: no device service between accesses
        uart.io_write(UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
        uart.io_write(UART_FCR, fcr);
        std::string got;
        for (const char* burst : {"first", "xyz"}) {
            line.peer_sends(burst);
            for (int run = 0; run < 8; ++run) {
                line.next_run();   // a device run, as the machine makes it
                uart.service(true);
                while (uart.io_read(UART_LSR) & UART_LSR_DR) got.push_back(static_cast<char>(uart.io_read(UART_RX)));
            }
            char last = burst[std::strlen(burst) - 1];
            for (int i = 0; i < 3; ++i) EXPECT_EQ(uart.io_read(UART_RX), last) << "FCR " << int(fcr) << ", read " << i;
            line.next_run();
            uart.service(true);   // the line has nothing more
            EXPECT_EQ(uart.io_read(UART_RX), last) << "FCR " << int(fcr) << ", after a run that found nothing";
        }
        EXPECT_EQ(got, "firstxyz") << "FCR " << int(fcr);
    }
    machine_reset_for_test();
}

// The line is told how many bytes would change what the program sees: those
// that bring the FIFO to its trigger level while the program waits for the
// received-data interrupt, every byte while it polls.
TEST(UartChip, BytesWorthAWakeUp) {
    struct Case {
        const char* name;
        uint8_t fcr, ier, mcr;
        int queued;       // bytes a device run takes into the FIFO first
        size_t wanted;
    };
    const Case cases[] = {
        {"trigger 14, empty", 0xC1, UART_IER_RDI, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2, 0, 14},
        {"trigger 14, five in", 0xC1, UART_IER_RDI, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2, 5, 9},
        {"trigger 8", 0x81, UART_IER_RDI, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2, 0, 8},
        {"no FIFO", 0x00, UART_IER_RDI, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2, 0, 1},
        {"polled", 0xC1, 0, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2, 0, 1},
        {"OUT2 off", 0xC1, UART_IER_RDI, UART_MCR_DTR | UART_MCR_RTS, 0, 1},
    };
    for (const Case& c : cases) {
        machine_reset_for_test();
        ScriptedLine line;
        Uart16550 uart(machine_pics(), 4, &line);
        uart.io_write(UART_MCR, c.mcr);
        uart.io_write(UART_FCR, c.fcr);
        uart.io_write(UART_IER, c.ier);
        line.peer_sends(std::string(static_cast<size_t>(c.queued), 'q'));
        line.next_run();
        uart.service(true);
        EXPECT_EQ(uart.bytes_wanted(), c.wanted) << c.name;
        // The character timeout: four character times at 9600 bit/s.
        EXPECT_EQ(uart.quiet_ns(), 4 * (10 * 12 * 1000000000ull / 115200)) << c.name;
    }
    machine_reset_for_test();
}

// A device run tops up a FIFO the program has partly read: the new bytes go
// in behind the old ones, across the end of the FIFO's cells, in order, with
// or without error bits from the line.
TEST(UartChip, TopUpKeepsTheOrder) {
    struct Case {
        bool marks;
        std::vector<int> reads;   // bytes read after each device run
    };
    // 5 then 13: the third run's room runs from cell 5 past the last cell to cell 1.
    const Case cases[] = {{true, {5, 13, 16, 6}}, {false, {5, 13, 16, 6}}, {false, {13, 2, 16, 9}}};
    for (const Case& c : cases) {
        machine_reset_for_test();
        ScriptedLine line;
        line.set_marks(c.marks);
        Uart16550 uart(machine_pics(), 4, &line);
        uart.io_write(UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
        uart.io_write(UART_FCR, 0xC1);
        std::string sent;
        for (int i = 0; i < 40; ++i) sent.push_back(static_cast<char>('0' + i));
        line.peer_sends(sent);
        std::string got;
        for (int n : c.reads) {
            line.next_run();   // a device run, as the machine makes it
            uart.service(true);
            for (int i = 0; i < n; ++i) {
                ASSERT_TRUE(uart.io_read(UART_LSR) & UART_LSR_DR);
                got.push_back(static_cast<char>(uart.io_read(UART_RX)));
            }
        }
        EXPECT_EQ(got, sent) << (c.marks ? "marks" : "no marks") << ", first read " << c.reads[0];
        EXPECT_EQ(uart.io_read(UART_LSR) & (UART_LSR_DR | UART_LSR_FIFOE), 0);
    }
    machine_reset_for_test();
}

// An interrupt routine that serves received data the way the driver does.
int bytes_this_interrupt = 0;
std::vector<int> per_interrupt;
void rx_isr() {
    bytes_this_interrupt = 0;
    for (;;) {
        uint8_t iir = inportb(BASE + UART_IIR);
        if (iir & UART_IIR_NO_INT) break;
        while (inportb(BASE + UART_LSR) & UART_LSR_DR) {
            inportb(BASE + UART_RX);
            ++bytes_this_interrupt;
        }
    }
    per_interrupt.push_back(bytes_this_interrupt);
    outportb(0x20, 0x20);
}

TEST_F(Uart, AnInterruptServiceDrainsWhatOneDeviceRunAllowsAndReturns) {
    per_interrupt.clear();
    ready();
    cpu_set_vector(0x0C, rx_isr);
    outportb(0x21, static_cast<uint8_t>(inportb(0x21) & ~0x10));
    wr(UART_IER, UART_IER_RDI);
    line->peer_sends(std::string(200, 'q'));
    for (int i = 0; i < 8; ++i) cpu_service();
    EXPECT_EQ(per_interrupt, (std::vector<int>{144, 56})) << "one FIFO and eight refills, then the rest";
    EXPECT_EQ(pic_in_service(0), 0);
}

struct HoldCase {
    const char* name;
    uint8_t mcr;
    std::string sent_before;   // what the program sent first
    bool enters;
};
void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class UartHolding : public Uart, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(UartHolding, NoByteEntersWhileThePeerIsHeld) {
    const HoldCase& c = GetParam();
    ready();
    wr(UART_MCR, c.mcr);
    for (char ch : c.sent_before) wr(UART_TX, static_cast<uint8_t>(ch));
    line->peer_sends("held");
    for (int i = 0; i < 4; ++i) cpu_service();
    EXPECT_EQ(drain(), c.enters ? "held" : "");
    EXPECT_EQ(line->rx_ready(), c.enters ? 0u : 4u) << "the peer's bytes wait on the host side";
}

INSTANTIATE_TEST_SUITE_P(
    All, UartHolding,
    ::testing::Values(HoldCase{"Open", 0x0B, "", true}, HoldCase{"RtsLow", 0x09, "", false},
                      HoldCase{"DtrLow", 0x0A, "", false}, HoldCase{"BothLow", 0x08, "", false},
                      HoldCase{"XoffSent", 0x0B, "a\x13", false}, HoldCase{"XoffThenXon", 0x0B, "\x13z\x11", true},
                      HoldCase{"XonAlone", 0x0B, "\x11", true}),
    [](const ::testing::TestParamInfo<HoldCase>& i) { return std::string(i.param.name); });

TEST_F(Uart, ReleasingThePeerLetsItsBytesIn) {
    ready();
    wr(UART_TX, 0x13);
    line->peer_sends("later");
    cpu_service();
    EXPECT_EQ(drain(), "");
    wr(UART_TX, 0x11);
    cpu_service();
    EXPECT_EQ(drain(), "later");
    EXPECT_EQ(line->take_sent(), "\x13\x11");
}

// Resetting the transmit FIFO empties THR and the transmitter at once: LSR
// shows both, and what was held never reaches the line.
TEST_F(Uart, ResettingTheTransmitFifoShowsTheTransmitterEmpty) {
    ready();
    line->take_sent();
    line->set_tx_room(0);
    cpu_disable();   // no device service between the writes
    wr(UART_TX, 'a');
    wr(UART_TX, 'b');
    EXPECT_EQ(rd(UART_LSR) & (UART_LSR_THRE | UART_LSR_TEMT), 0) << "two bytes held";
    wr(UART_FCR, 0xC1 | UART_FCR_CLEAR_XMIT);
    EXPECT_EQ(rd(UART_LSR) & (UART_LSR_THRE | UART_LSR_TEMT), UART_LSR_THRE | UART_LSR_TEMT);
    cpu_enable();
    line->set_tx_room(100);
    cpu_service();
    EXPECT_EQ(line->take_sent(), "");
}

TEST_F(Uart, TransmitterTakesThrWhileTheLineHasRoom) {
    struct Case {
        uint8_t fcr;
        size_t room;
        const char* sent_at_once;
        bool thre_after;
    };
    const Case cases[] = {{0xC1, 100, "abc", true}, {0x00, 100, "abc", true}, {0xC1, 0, "", false},
                          {0x00, 0, "", false},     {0xC1, 1, "a", false}};
    for (const Case& c : cases) {
        ready(c.fcr);
        line->take_sent();
        line->set_tx_room(c.room);
        cpu_disable();   // no device service between the writes
        wr(UART_TX, 'a');
        if (c.fcr || c.room) {
            wr(UART_TX, 'b');
            wr(UART_TX, 'c');
        }
        cpu_enable();
        std::string expected = c.sent_at_once;
        EXPECT_EQ(line->sent(), expected) << "room " << c.room;
        uint8_t lsr = rd(UART_LSR);
        EXPECT_EQ(bool(lsr & UART_LSR_THRE), c.thre_after) << "room " << c.room;
        EXPECT_EQ(bool(lsr & UART_LSR_TEMT), c.thre_after);
        // Room frees up: the held bytes follow.
        line->set_tx_room(100);
        cpu_service();
        EXPECT_EQ(line->take_sent(), c.fcr || c.room ? "abc" : "a");
        EXPECT_TRUE(rd(UART_LSR) & UART_LSR_THRE);
    }
}

TEST_F(Uart, Out2GatesTheInterruptLine) {
    struct Case {
        uint8_t mcr;
        bool high;
    };
    const Case cases[] = {{0x0B, true}, {0x03, false}, {0x08, true}, {0x1B, false}, {0x0B, true}, {0x00, false}};
    wr(UART_IER, UART_IER_THRI);   // THR empty: a cause is pending
    for (const Case& c : cases) {
        wr(UART_MCR, c.mcr);
        if (!(c.mcr & UART_MCR_LOOP)) {
            EXPECT_EQ(rd(UART_IIR) & 0x0F, UART_IIR_THRI) << int(c.mcr);
        }
        wr(UART_IER, 0);
        wr(UART_IER, UART_IER_THRI);   // asks again
        EXPECT_EQ(irq_high(), c.high) << "MCR " << int(c.mcr);
    }
}

TEST_F(Uart, LoopbackTurnsTheChipOnItself) {
    ready();
    line->take_sent();
    wr(UART_MCR, UART_MCR_LOOP | UART_MCR_RTS | UART_MCR_OUT1);
    line->peer_sends("peer");
    EXPECT_FALSE(line->dtr());
    EXPECT_FALSE(line->rts()) << "the modem outputs are inactive in loopback";
    wr(UART_TX, 'L');
    cpu_service();
    EXPECT_EQ(drain(), "L");
    EXPECT_EQ(line->sent(), "") << "nothing reaches the line";
    EXPECT_EQ(line->rx_ready(), 4u) << "nothing comes from it";
    struct Case {
        uint8_t mcr;
        uint8_t lines;
    };
    const Case cases[] = {{UART_MCR_RTS, UART_MSR_CTS},
                          {UART_MCR_DTR, UART_MSR_DSR},
                          {UART_MCR_OUT1, UART_MSR_RI},
                          {UART_MCR_OUT2, UART_MSR_DCD},
                          {0x0F, 0xF0}};
    for (const Case& c : cases) {
        wr(UART_MCR, static_cast<uint8_t>(UART_MCR_LOOP | c.mcr));
        EXPECT_EQ(rd(UART_MSR) & 0xF0, c.lines) << "MCR " << int(c.mcr);
    }
    wr(UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    EXPECT_TRUE(line->dtr());
    EXPECT_TRUE(line->rts());
    cpu_service();
    EXPECT_EQ(drain(), "peer");
}

TEST_F(Uart, BreakHoldsTheLineAtSpace) {
    ready();
    line->take_sent();
    wr(UART_LCR, UART_LCR_WLEN8 | UART_LCR_SBC);
    EXPECT_TRUE(line->params().back().brk);
    wr(UART_TX, 'x');
    cpu_service();
    wr(UART_LCR, UART_LCR_WLEN8);
    EXPECT_EQ(line->params().back(), LineParams{}) << "break off, 8N1 at 9600";
    wr(UART_TX, 'y');
    cpu_service();   // what the transmitter took reaches the line at the next device run
    EXPECT_EQ(line->sent(), "y") << "a character sent during the break is lost in it";
}

TEST_F(Uart, ClearingTheFifos) {
    ready();
    line->peer_sends("abc");
    cpu_service();
    wr(UART_FCR, 0xC3);
    EXPECT_EQ(rd(UART_LSR) & UART_LSR_DR, 0);
    line->peer_sends("d");
    cpu_service();
    wr(UART_FCR, 0x00);   // the FIFO off: both are cleared
    EXPECT_EQ(rd(UART_LSR) & UART_LSR_DR, 0);
}

// A scripted line that asks for pacing.
class PacedLine : public ScriptedLine {
public:
    bool paced() const override { return true; }
};

class PacedUart : public Uart {
protected:
    PacedLine* paced = nullptr;
    void SetUp() override {
        machine_reset_for_test();
        clock_use_test_time(true);
        auto l = std::make_unique<PacedLine>();
        paced = l.get();
        line = paced;
        machine_attach_line(0, std::move(l));
        ready();
        wr(UART_LCR, UART_LCR_DLAB | UART_LCR_WLEN8);
        wr(UART_DLL, 1);   // 115200 bits/s, 8N1: 10 bits, 86.8 us a character
        wr(UART_DLM, 0);
        wr(UART_LCR, UART_LCR_WLEN8);
        cpu_service();
    }
    void TearDown() override {
        clock_use_test_time(false);
        machine_reset_for_test();
    }
};

TEST_F(PacedUart, BytesArriveAtTheLineRate) {
    paced->peer_sends("0123456789");
    struct Step {
        uint32_t advance_us;
        size_t received;   // in all, by then
    };
    const Step steps[] = {{0, 0}, {50, 0}, {40, 1}, {174, 3}, {1000, 10}};
    std::string got;
    for (const Step& s : steps) {
        clock_advance_test_time(s.advance_us);
        cpu_service();
        cpu_disable();   // read without a device service in between
        while (rd(UART_LSR) & UART_LSR_DR) got.push_back(static_cast<char>(rd(UART_RX)));
        cpu_enable();
        EXPECT_EQ(got.size(), s.received) << "after " << s.advance_us << " us more";
    }
    EXPECT_EQ(got, "0123456789");
}

TEST_F(PacedUart, AFullFifoOverruns) {
    paced->peer_sends(std::string(20, 'o'));
    clock_advance_test_time(20 * 87 + 100);
    cpu_service();
    cpu_disable();
    uint8_t lsr = rd(UART_LSR);
    std::string got;
    while (rd(UART_LSR) & UART_LSR_DR) got.push_back(static_cast<char>(rd(UART_RX)));
    cpu_enable();
    EXPECT_TRUE(lsr & UART_LSR_OE);
    EXPECT_EQ(got.size(), 16u) << "four bytes were lost";
    EXPECT_EQ(paced->rx_ready(), 0u) << "they arrived whether or not the program kept up";
    EXPECT_EQ(rd(UART_LSR) & UART_LSR_OE, 0) << "reading LSR cleared the overrun";
}

TEST_F(PacedUart, PacedBytesArriveWhileThePeerIsHeld) {
    wr(UART_MCR, UART_MCR_OUT2);   // RTS and DTR low
    paced->peer_sends("xy");
    clock_advance_test_time(500);
    cpu_service();
    EXPECT_EQ(drain(), "xy");
}

TEST_F(PacedUart, CharacterTimeoutAfterFourCharacterTimes) {
    wr(UART_IER, UART_IER_RDI);
    paced->peer_sends("ab");
    clock_advance_test_time(200);
    cpu_service();
    EXPECT_EQ(rd(UART_IIR) & 0x0F, UART_IIR_NO_INT) << "below the trigger level, not yet timed out";
    struct Step {
        uint32_t us;
        uint8_t iir;
    };
    const Step steps[] = {{300, UART_IIR_NO_INT}, {100, UART_IIR_RX_TIMEOUT}};
    for (const Step& s : steps) {
        clock_advance_test_time(s.us);
        cpu_service();
        EXPECT_EQ(rd(UART_IIR) & 0x0F, s.iir) << s.us;
    }
    rd(UART_RX);
    EXPECT_EQ(rd(UART_IIR) & 0x0F, UART_IIR_NO_INT) << "a read restarts the timer";
}

TEST_F(PacedUart, TransmitterShiftsOneCharacterPerCharacterTime) {
    paced->take_sent();
    cpu_disable();
    wr(UART_TX, 'a');   // straight into the shift register
    EXPECT_TRUE(rd(UART_LSR) & UART_LSR_THRE);
    EXPECT_FALSE(rd(UART_LSR) & UART_LSR_TEMT);
    wr(UART_TX, 'b');
    wr(UART_TX, 'c');
    EXPECT_FALSE(rd(UART_LSR) & UART_LSR_THRE);
    cpu_enable();
    struct Step {
        uint32_t us;
        const char* sent;
    };
    const Step steps[] = {{80, ""}, {10, "a"}, {80, "a"}, {10, "ab"}, {87, "abc"}, {500, "abc"}};
    for (const Step& s : steps) {
        clock_advance_test_time(s.us);
        cpu_service();
        EXPECT_EQ(paced->sent(), s.sent);
    }
    EXPECT_TRUE(rd(UART_LSR) & UART_LSR_TEMT);
}

// In loopback the receiver hears only the transmitter, whatever the peer
// sends meanwhile and however the bytes are fetched: device runs, LSR reads
// that find the FIFO empty, a paced line's timing.
TEST(UartChip, LoopbackReceivesOnlyWhatThrWrote) {
    for (bool paced_line : {false, true}) {
        machine_reset_for_test();
        clock_use_test_time(true);
        std::unique_ptr<ScriptedLine> owned = paced_line ? std::make_unique<PacedLine>() : std::make_unique<ScriptedLine>();
        ScriptedLine* l = owned.get();
        machine_attach_line(0, std::move(owned));
        wr(UART_FCR, 0xC1);
        wr(UART_MCR, UART_MCR_LOOP | UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
        l->peer_sends(std::string(100, 'p'));
        std::string got;
        for (char c : std::string("looped")) {
            wr(UART_TX, static_cast<uint8_t>(c));
            clock_advance_test_time(1000);   // a character time at 9600 bit/s
            cpu_service();
            while (rd(UART_LSR) & UART_LSR_DR) got.push_back(static_cast<char>(rd(UART_RX)));
        }
        clock_advance_test_time(100000);
        for (int i = 0; i < 4; ++i) cpu_service();
        while (rd(UART_LSR) & UART_LSR_DR) got.push_back(static_cast<char>(rd(UART_RX)));
        EXPECT_EQ(got, "looped") << (paced_line ? "paced" : "unpaced");
        EXPECT_EQ(l->rx_ready(), 100u) << "the peer's bytes stay in the cable";
        EXPECT_EQ(l->sent(), "") << "nothing reaches the line";
        clock_use_test_time(false);
    }
    machine_reset_for_test();
}

// A late program loses nothing: while it would serve the receiver, bytes
// that fall due with the FIFO full wait in the cable. Only when the program
// itself leaves the receiver unserved (IER cleared, the line masked,
// interrupts off) do the bytes after a FIFO's worth overrun, counted in the
// line's time.
TEST_F(PacedUart, AFullFifoOverrunsOnlyWhenTheProgramLeavesItUnserved) {
    struct Case {
        const char* name;
        uint8_t ier;
        bool masked;
        bool interrupts_off;
        bool overruns;
    };
    const Case cases[] = {{"served", UART_IER_RDI, false, false, false},
                          {"ier_cleared", 0, false, false, true},
                          {"line_masked", UART_IER_RDI, true, false, true},
                          {"interrupts_off", UART_IER_RDI, false, true, true}};
    for (const Case& c : cases) {
        SetUp();
        cpu_set_vector(0x0C, [] { outportb(0x20, 0x20); });   // a routine that leaves the FIFO alone
        outportb(0x21, static_cast<uint8_t>(c.masked ? inportb(0x21) | 0x10 : inportb(0x21) & ~0x10));
        wr(UART_IER, c.ier);
        if (c.interrupts_off) cpu_disable();
        cpu_service();
        paced->peer_sends(std::string(40, 'w'));
        for (int i = 0; i < 40; ++i) {
            clock_advance_test_time(87);
            cpu_service();
        }
        EXPECT_EQ(paced->rx_ready(), c.overruns ? 0u : 24u) << c.name << ": what waits in the cable";
        // The program catches up: what waited comes in as it reads.
        cpu_disable();
        uint8_t lsr = rd(UART_LSR);
        std::string got;
        while (rd(UART_LSR) & UART_LSR_DR) got.push_back(static_cast<char>(rd(UART_RX)));
        EXPECT_EQ(bool(lsr & UART_LSR_OE), c.overruns) << c.name;
        EXPECT_EQ(got, std::string(c.overruns ? 16 : 40, 'w')) << c.name;
        cpu_enable();
        machine_pics().reset();
        TearDown();
    }
}

// A driver that changes the chip's settings in the middle of a stream, while
// it polls the receiver at least once a character time: the chip loses no
// byte and sets no error bit, whatever the change. Loopback keeps the peer's
// bytes in the cable until it ends; a slower divisor brings them at the new
// rate.
TEST_F(PacedUart, SettingsChangedMidStreamLoseNothing) {
    struct Case {
        const char* name;
        void (*change)();
        void (*undo)();     // after 20 more character times, or nothing
        int polls;          // character times until the whole stream is in
    };
    const Case cases[] = {
        {"trigger_to_1", [] { wr(UART_FCR, 0x01); }, nullptr, 120},
        {"trigger_to_14", [] { wr(UART_FCR, 0xC1); }, nullptr, 120},
        {"fifo_off_and_on", [] { wr(UART_FCR, 0x00); }, [] { wr(UART_FCR, 0xC1); }, 120},
        {"rate_halved",
         [] {
             wr(UART_LCR, UART_LCR_DLAB | UART_LCR_WLEN8);
             wr(UART_DLL, 2);
             wr(UART_LCR, UART_LCR_WLEN8);
         },
         nullptr, 40 + 2 * 80},
        {"loopback_a_while", [] { wr(UART_MCR, UART_MCR_LOOP | UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2); },
         [] { wr(UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2); }, 120 + 20},
        {"ier_cleared_while_polled", [] { wr(UART_IER, 0); }, nullptr, 120},
    };
    const std::string stream = [] {
        std::string s;
        for (int i = 0; i < 120; ++i) s.push_back(static_cast<char>('!' + i % 90));
        return s;
    }();
    for (const Case& c : cases) {
        SetUp();
        wr(UART_IER, UART_IER_RDI);
        paced->peer_sends(stream);
        std::string got;
        uint8_t errors = 0;
        int undo_in = -1;
        int polls = 0;
        for (; polls < 2000 && got.size() < stream.size(); ++polls) {
            clock_advance_test_time(87);
            cpu_service();
            got += poll_receiver(errors);
            if (got.size() >= 40 && undo_in < 0) {
                c.change();
                undo_in = 20;
            }
            if (undo_in > 0 && --undo_in == 0 && c.undo) c.undo();
        }
        EXPECT_EQ(got, stream) << c.name;
        EXPECT_EQ(errors, 0) << c.name;
        EXPECT_NEAR(polls, c.polls, 2) << c.name;
        EXPECT_EQ(paced->sent(), "") << c.name << ": nothing was sent";
        TearDown();
    }
}

// A peer that floods far above the programmed rate: the bytes come in at
// the line's rate and the rest waits in the cable; each device run returns
// at once, and a program that serves the receiver loses nothing.
TEST_F(PacedUart, AFloodComesInAtTheLineRate) {
    wr(UART_LCR, UART_LCR_DLAB | UART_LCR_WLEN8);
    wr(UART_DLL, 12);   // 9600 bit/s: 960 characters a second
    wr(UART_LCR, UART_LCR_WLEN8);
    wr(UART_IER, UART_IER_RDI);
    const std::string flood(64 * 1024, 'f');
    paced->peer_sends(flood);
    std::string got;
    uint8_t errors = 0;
    for (int ms = 0; ms < 1000; ms += 10) {   // polled every 10 ms, inside the FIFO's 16.7 ms
        clock_advance_test_time(10000);
        cpu_service();
        got += poll_receiver(errors);
    }
    EXPECT_NEAR(static_cast<double>(got.size()), 960.0, 1.0) << "one second at 9600 bit/s";
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(paced->rx_ready(), flood.size() - got.size()) << "the rest waits in the cable";
}

// The peer hangs up in the middle of a paced burst: what reached the FIFO
// can still be read, the carrier's drop shows in MSR, and nothing blocks.
TEST_F(PacedUart, AHangUpDuringABurstDropsTheCarrierAndKeepsWhatArrived) {
    rd(UART_MSR);   // the deltas of the start are read
    const std::string stream(100, 'h');
    paced->peer_sends(stream);
    clock_advance_test_time(30 * 87);
    cpu_service();
    paced->hang_up();
    clock_advance_test_time(100 * 87);
    cpu_service();
    std::string got = drain();
    EXPECT_GE(got.size(), 16u) << "the FIFO's bytes are still there";
    EXPECT_LE(got.size(), 30u);
    EXPECT_EQ(got, stream.substr(0, got.size()));
    uint8_t msr = rd(UART_MSR);
    EXPECT_EQ(msr & UART_MSR_DCD, 0);
    EXPECT_TRUE(msr & UART_MSR_DDCD);
    EXPECT_EQ(paced->rx_ready(), 0u);
}

// The idle wait sleeps until the paced line next changes what the program
// sees: the FIFO reaching its trigger level, the last bytes timing out.
TEST_F(PacedUart, TheNextEventIsTheTriggerLevelOrTheTimeout) {
    constexpr int64_t CT = 10'000'000'000LL / 115200;   // one character at 115200 bit/s, 8N1
    outportb(0x21, static_cast<uint8_t>(inportb(0x21) & ~0x10));
    wr(UART_FCR, 0x81);   // trigger at eight bytes
    wr(UART_IER, UART_IER_RDI);
    struct Case {
        size_t sent;
        int64_t next;
    };
    const Case cases[] = {{0, -1}, {20, 8 * CT}, {3, 7 * CT}};
    for (const Case& c : cases) {
        wr(UART_FCR, 0x83);
        paced->take_sent();
        while (paced->rx_ready()) {
            uint8_t b, e;
            paced->rx_pop(b, e);
        }
        paced->peer_sends(std::string(c.sent, 'n'));
        cpu_service();
        int64_t got = lines_wait_limit_ns(int64_t{1} << 40);
        EXPECT_NEAR(got, c.next < 0 ? int64_t{1} << 40 : c.next, 1) << c.sent << " bytes in the cable";
    }
    // Three bytes in the FIFO and two more in the cable: those two restart
    // the timeout as they come, so the next change is the timeout after them.
    wr(UART_FCR, 0x83);
    for (uint8_t b, e; paced->rx_pop(b, e);) {
    }
    paced->peer_sends("nnn");
    clock_advance_test_time(3 * CT / 1000 + 1);
    cpu_service();
    paced->peer_sends("nn");
    cpu_service();
    EXPECT_NEAR(lines_wait_limit_ns(int64_t{1} << 40), 6 * CT, 1000);
}

}  // namespace

namespace {

// The IRQ line of a UART whose interrupt is in service: an IIR read that
// shows THRE drops it, a THR write taken at once raises it again. What the
// 8259 holds after the routine decides whether the line asks once more after
// its EOI: a drop and a rise make a new edge, a drop alone takes the request
// away, no change asks nothing.
TEST_F(Uart, TheLineChangesDuringItsServiceDecideWhetherItAsksAgain) {
    struct Case {
        const char* name;
        int iir_reads;      // IIR reads that show THRE, each followed by a THR write but the last
        bool write_last;    // a THR write after the last IIR read
        bool asks_again;
    };
    const Case cases[] = {{"drop", 1, false, false},
                          {"drop_and_rise", 1, true, true},
                          {"many_bytes_then_done", 5, false, false},
                          {"many_bytes", 5, true, true}};
    for (const Case& c : cases) {
        machine_reset_for_test();
        line = attach_scripted_line(0);
        ready();
        outportb(0x21, static_cast<uint8_t>(inportb(0x21) & ~0x10));
        cpu_disable();   // the test plays the processor
        wr(UART_IER, UART_IER_THRI);
        ASSERT_TRUE(machine_pics().output()) << c.name;
        ASSERT_EQ(machine_pics().acknowledge(), 0x0C) << c.name;
        for (int i = 0; i < c.iir_reads; ++i) {
            EXPECT_EQ(rd(UART_IIR) & 0x0F, UART_IIR_THRI) << c.name;
            if (i + 1 < c.iir_reads || c.write_last) wr(UART_TX, 'x');
        }
        EXPECT_FALSE(machine_pics().output()) << c.name << ": the line is in service";
        EXPECT_EQ(irq_high(), c.asks_again) << c.name << ": the request the 8259 holds";
        outportb(0x20, 0x20);
        EXPECT_EQ(machine_pics().output(), c.asks_again) << c.name << ": after the EOI";
        cpu_enable();
    }
}

// Inside an interrupt routine, after a run of LSR and RBR reads, whatever
// comes next finds the chip as those reads left it: the bytes taken, the
// timeout they cleared, the IRQ line they dropped.
struct ReadRunCase {
    const char* name;
    int taken;                        // bytes read (LSR, then RBR) before `then`
    void (*then)();
    bool drain_after;                 // read the rest before the EOI
    std::string rest;                 // what the rest reads
    bool line_high_after;             // the IRQ line the 8259 sees after the EOI
};
const ReadRunCase* read_run_case = nullptr;
std::string read_run_got;

void read_run_isr() {
    const ReadRunCase& c = *read_run_case;
    EXPECT_EQ(inportb(BASE + UART_IIR) & 0x0F, UART_IIR_RX_TIMEOUT) << c.name;
    for (int i = 0; i < c.taken; ++i) {
        EXPECT_TRUE(inportb(BASE + UART_LSR) & UART_LSR_DR) << c.name;
        read_run_got.push_back(static_cast<char>(inportb(BASE + UART_RX)));
    }
    if (c.then) c.then();
    if (c.drain_after)
        while (inportb(BASE + UART_LSR) & UART_LSR_DR) read_run_got.push_back(static_cast<char>(inportb(BASE + UART_RX)));
    outportb(0x20, 0x20);
    EXPECT_EQ(irq_high(), c.line_high_after) << c.name << ": what the 8259 holds after the EOI";
}

TEST_F(Uart, AnyOtherAccessFindsTheBytesTheServiceTook) {
    const ReadRunCase cases[] = {
        {"identification", 3,
         [] { EXPECT_EQ(inportb(BASE + UART_IIR), UART_IIR_FIFO_ENABLED | UART_IIR_NO_INT) << "the reads cleared the timeout"; },
         true, "DEFGH", false},
        {"divisor_latch", 3,
         [] {
             wr(UART_LCR, UART_LCR_DLAB | UART_LCR_WLEN8);
             EXPECT_EQ(rd(UART_DLL), 12) << "the latch, not a byte";
             wr(UART_LCR, UART_LCR_WLEN8);
         },
         true, "DEFGH", false},
        {"end_of_interrupt_first", 3, [] { outportb(0x20, 0x20); }, true, "DEFGH", false},
        {"transmitter", 3,
         [] {
             wr(UART_TX, 'x');
             EXPECT_EQ(rd(UART_LSR), UART_LSR_DR | UART_LSR_THRE | UART_LSR_TEMT);
         },
         true, "DEFGH", false},
        {"all", 8, [] { EXPECT_EQ(rd(UART_RX), 'H') << "an empty FIFO reads its last byte again"; }, false, "", false},
    };
    for (const ReadRunCase& c : cases) {
        machine_reset_for_test();
        clock_use_test_time(true);
        line = attach_scripted_line(0);
        read_run_case = &c;
        read_run_got.clear();
        ready();
        cpu_set_vector(0x0C, read_run_isr);
        outportb(0x21, static_cast<uint8_t>(inportb(0x21) & ~0x10));
        wr(UART_IER, UART_IER_RDI);
        line->peer_sends("ABCDEFGH");
        cpu_service();   // a device run brings the bytes,
        time_out();      // a timeout interrupt follows four character times later
        EXPECT_EQ(read_run_got, std::string("ABCDEFGH").substr(0, static_cast<size_t>(c.taken)) + c.rest) << c.name;
        wr(UART_IER, 0);   // the left bytes ask nothing more
        std::string left = drain();
        EXPECT_EQ(read_run_got + left, "ABCDEFGH") << c.name << ": every byte once, in order";
    }
}

// After a sending routine's THR writes and IIR reads, what comes next finds
// them all done: every byte once and in order, an XOFF among them holding
// the peer, THRE showing (and the line asking again after the EOI) only
// after a write.
struct SendCase {
    const char* name;
    std::string bytes;
    size_t latch_after;   // the divisor latch is read after this many bytes (npos: never)
    bool write_last;      // a byte written after the last IIR read that showed THRE
    bool asks_again;
    bool peer_held;
};
const SendCase* send_case = nullptr;
int send_calls = 0;

void send_isr() {
    const SendCase& c = *send_case;
    if (send_calls++ > 0) {   // asked again: THRE shows once more, and nothing is written
        EXPECT_EQ(inportb(BASE + UART_IIR) & 0x0F, UART_IIR_THRI) << c.name;
        EXPECT_EQ(inportb(BASE + UART_IIR) & 0x0F, UART_IIR_NO_INT) << c.name;
        outportb(0x20, 0x20);
        return;
    }
    size_t i = 0;
    for (;;) {
        uint8_t iir = inportb(BASE + UART_IIR);
        if (iir & UART_IIR_NO_INT) break;
        ASSERT_EQ(iir & 0x0F, UART_IIR_THRI) << c.name;
        if (i == c.bytes.size()) break;
        if (i == c.latch_after) {
            wr(UART_LCR, UART_LCR_DLAB | UART_LCR_WLEN8);
            EXPECT_EQ(rd(UART_DLL), 12) << c.name;
            wr(UART_LCR, UART_LCR_WLEN8);
        }
        wr(UART_TX, static_cast<uint8_t>(c.bytes[i++]));
    }
    if (c.write_last) wr(UART_TX, '!');
    outportb(0x20, 0x20);
}

TEST_F(Uart, AnyOtherAccessFindsTheBytesASendingRoutineWrote) {
    std::string many;
    for (int i = 0; i < 700; ++i) many.push_back(static_cast<char>('a' + i % 26));
    // Flow-control bytes near and far from each other and from the end.
    auto with = [](std::initializer_list<std::pair<size_t, char>> at) {
        std::string s(48, '.');
        for (auto [i, c] : at) s[i] = c;
        return s;
    };
    const SendCase cases[] = {
        {"a_few", "hello", std::string::npos, false, false, false},
        {"more_than_the_cable_holds", many, std::string::npos, false, false, false},
        {"leaves_after_a_write", "abc", std::string::npos, true, true, false},
        {"xoff_among_them", "ab\x13" "cd", std::string::npos, false, false, true},
        {"xoff_then_xon", "a\x13" "b\x11" "c", std::string::npos, false, false, false},
        {"latch_in_between", "abcdef", 3, false, false, false},
        {"xoff_far_from_the_end", with({{8, '\x13'}}), std::string::npos, false, false, true},
        {"xoff_then_xon_a_step_apart", with({{10, '\x13'}, {40, '\x11'}}), std::string::npos, false, false, false},
        {"xon_then_xoff_steps_apart", with({{5, '\x11'}, {33, '\x13'}}), std::string::npos, false, false, true},
        {"xoff_then_xon_in_one_step", with({{34, '\x13'}, {40, '\x11'}}), std::string::npos, false, false, false},
        {"xon_then_xoff_in_one_step", with({{34, '\x11'}, {40, '\x13'}}), std::string::npos, false, false, true},
        {"xoff_last_byte", with({{47, '\x13'}}), std::string::npos, false, false, true},
    };
    for (const SendCase& c : cases) {
        machine_reset_for_test();
        line = attach_scripted_line(0);
        send_case = &c;
        ready();
        cpu_set_vector(0x0C, send_isr);
        outportb(0x21, static_cast<uint8_t>(inportb(0x21) & ~0x10));
        cpu_disable();
        wr(UART_IER, UART_IER_THRI);   // THR is empty: the interrupt comes at once
        ASSERT_TRUE(machine_pics().output()) << c.name;
        send_calls = 0;
        cpu_enable();                  // the routine runs
        EXPECT_EQ(send_calls, c.asks_again ? 2 : 1) << c.name << ": the line asks again after the EOI";
        wr(UART_IER, 0);
        line->peer_sends("in");
        cpu_service();
        EXPECT_EQ(line->take_sent(), c.bytes + (c.write_last ? "!" : "")) << c.name;
        EXPECT_EQ(drain(), c.peer_held ? "" : "in") << c.name;
    }
}

// A routine whose first bytes went straight on to the line, and which then
// opens the divisor latch, turns on loopback or holds a break before its
// next write: that write is the latch's, the loop's or lost, never one more
// byte on the line.
struct SwitchCase {
    const char* name;
    uint16_t reg;           // LCR or MCR, written before the next THR write
    uint8_t value;
    uint8_t restore;
    const char* sent;       // what the line got in the end
    const char* looped;     // what the receiver holds
    uint16_t divisor;
};
const SwitchCase* switch_case = nullptr;

void switch_isr() {
    const SwitchCase& c = *switch_case;
    EXPECT_EQ(inportb(BASE + UART_IIR) & 0x0F, UART_IIR_THRI) << c.name;
    wr(UART_TX, 'a');
    EXPECT_EQ(inportb(BASE + UART_IIR) & 0x0F, UART_IIR_THRI) << c.name << ": 'a' went straight on";
    wr(c.reg, c.value);
    wr(UART_TX, 6);
    wr(c.reg, c.restore);
    while (!(inportb(BASE + UART_IIR) & UART_IIR_NO_INT)) {
    }
    outportb(0x20, 0x20);
}

TEST_F(Uart, AWriteAfterBytesWentStraightOnFollowsTheLatchLoopbackOrBreak) {
    constexpr uint8_t MCR_ON = UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2;
    const SwitchCase cases[] = {
        {"divisor_latch", UART_LCR, UART_LCR_DLAB | UART_LCR_WLEN8, UART_LCR_WLEN8, "a", "", 6},
        {"loopback", UART_MCR, UART_MCR_LOOP | MCR_ON, MCR_ON, "a", "\x06", 12},
        {"break", UART_LCR, UART_LCR_SBC | UART_LCR_WLEN8, UART_LCR_WLEN8, "a", "", 12},
        {"scratch_register", UART_SCR, 0x55, 0, "a\x06", "", 12},
    };
    for (const SwitchCase& c : cases) {
        machine_reset_for_test();
        line = attach_scripted_line(0);
        switch_case = &c;
        ready();
        line->take_sent();
        cpu_set_vector(0x0C, switch_isr);
        outportb(0x21, static_cast<uint8_t>(inportb(0x21) & ~0x10));
        cpu_disable();
        wr(UART_IER, UART_IER_THRI);   // THR is empty: the interrupt comes at once
        cpu_enable();                  // the routine runs
        wr(UART_IER, 0);
        cpu_service();
        EXPECT_EQ(line->take_sent(), c.sent) << c.name;
        wr(UART_MCR, UART_MCR_LOOP | MCR_ON);   // the receiver holds only what looped
        EXPECT_EQ(drain(), c.looped) << c.name;
        wr(UART_MCR, MCR_ON);
        wr(UART_LCR, UART_LCR_DLAB | UART_LCR_WLEN8);
        uint16_t divisor = static_cast<uint16_t>(rd(UART_DLL) | rd(UART_DLM) << 8);
        wr(UART_LCR, UART_LCR_WLEN8);
        EXPECT_EQ(divisor, c.divisor) << c.name;
    }
}

// Inside the service, LSR reads that find the FIFO empty bring the next
// (up to eight FIFOs a device run): however the routine breaks the run
// (another register, an RBR read at a FIFO's end, IIR), it gets every byte
// once, in order, with the device run's limit kept, and an RBR read of an
// empty FIFO reads its last byte again.
struct RunCase {
    const char* name;
    std::vector<int> at;   // after this many bytes of the interrupt...
    int what;              // ...0 scratch register, 1 RBR again, 2 IIR, 3 leave (the rest is polled)
};
const RunCase* run_case = nullptr;
std::string run_got;
std::vector<int> run_per_interrupt;

void run_isr() {
    const RunCase& c = *run_case;
    int n = 0;
    for (;;) {
        uint8_t iir = inportb(BASE + UART_IIR);
        if (iir & UART_IIR_NO_INT) break;
        while (inportb(BASE + UART_LSR) & UART_LSR_DR) {
            char b = static_cast<char>(inportb(BASE + UART_RX));
            run_got.push_back(b);
            ++n;
            if (std::find(c.at.begin(), c.at.end(), n) == c.at.end()) continue;
            if (c.what == 0) {
                wr(UART_SCR, static_cast<uint8_t>(n));
                EXPECT_EQ(rd(UART_SCR), n) << c.name;
            } else if (c.what == 1 && n % 16 == 0) {
                EXPECT_EQ(static_cast<char>(rd(UART_RX)), b) << c.name << ": an empty FIFO at " << n;
            } else if (c.what == 1) {
                run_got.push_back(static_cast<char>(rd(UART_RX)));   // a byte like any other
                ++n;
            } else if (c.what == 2) {
                rd(UART_IIR);
            } else {
                run_per_interrupt.push_back(n);
                outportb(0x20, 0x20);
                return;
            }
        }
    }
    run_per_interrupt.push_back(n);
    outportb(0x20, 0x20);
}

TEST_F(Uart, AServiceRunsOnIntoTheFifosLsrReadsBring) {
    const RunCase cases[] = {
        {"straight", {}, 0},
        {"scratch_inside_a_fifo", {20, 70}, 0},
        {"scratch_at_fifo_ends", {16, 32, 128}, 0},
        {"rbr_again_at_fifo_ends", {16, 48, 96}, 1},
        {"rbr_twice_inside", {5, 21, 100}, 1},
        {"iir_here_and_there", {3, 16, 33, 143}, 2},
        {"leave_inside_a_fifo", {20}, 3},
        {"leave_at_a_fifo_end", {48}, 3},
    };
    std::string sent;
    for (int i = 0; i < 300; ++i) sent.push_back(static_cast<char>(i * 7 + i / 5));
    for (bool marks : {false, true}) {
        for (const RunCase& c : cases) {
            machine_reset_for_test();
            clock_use_test_time(true);
            line = attach_scripted_line(0, marks);
            run_case = &c;
            run_got.clear();
            run_per_interrupt.clear();
            ready();
            cpu_set_vector(0x0C, run_isr);
            outportb(0x21, static_cast<uint8_t>(inportb(0x21) & ~0x10));
            wr(UART_IER, UART_IER_RDI);
            line->peer_sends(sent);
            // The last bytes, fewer than the trigger level, time out.
            for (int i = 0; i < 8 && run_got.size() < sent.size(); ++i) time_out();
            ASSERT_FALSE(run_per_interrupt.empty()) << c.name;
            if (c.what == 3) {
                // The line stays up, so no edge asks again: the rest is polled.
                EXPECT_EQ(run_per_interrupt[0], c.at[0]) << c.name;
                wr(UART_IER, 0);
                run_got += drain();
                while (line->rx_ready()) {
                    cpu_service();
                    run_got += drain();
                }
            } else {
                EXPECT_EQ(run_per_interrupt[0], 144) << c.name << ": one FIFO and eight refills";
            }
            EXPECT_EQ(run_got, sent) << c.name << ", marks " << marks;
        }
    }
}

}  // namespace
