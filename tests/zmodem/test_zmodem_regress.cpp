// Inputs the fuzzers found, kept as cases: the receiver on the real 8250 port
// over a scripted line, on the test clock, so that a wait that never ends
// shows as a case that never ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "pc/dos/dos.h"
#include "pc/host/clock.h"
#include "pc/machine.h"
#include "serial/isr.h"
#include "serial/pc8250.h"
#include "support/scripted_line.h"
#include "support/temp_drive.h"
#include "ui/window.h"
#include "zmodem/zmodem.h"

namespace fs = std::filesystem;

namespace {

class QuietZmodem : public Zmodem {
public:
    using Zmodem::Zmodem;
    void StatusLine(char*) override {}
};

class HeldLine : public ::testing::Test {
protected:
    void SetUp() override {
        machine_reset_for_test();
        ui_init();
        clock_use_test_time(true);   // the DOS clock's steps move the UART's time too
        dos_use_test_clock(DosDate{2026, 12, 22, 2}, 12 * 3600000, 50);
        line = attach_scripted_line(0);
        port = std::make_unique<PC8250>(&state, 0);
        port->open(0, 19200, 'N', 8, 1, 1, 1, 0, 0, 0);
        ASSERT_EQ(port->status, 0);
        z = std::make_unique<QuietZmodem>(port.get());
    }
    void TearDown() override {
        z.reset();
        port.reset();
        machine_attach_line(0, nullptr);
        dos_use_host_clock();
        dos_init();
        ui_init();
    }
    UartState state{};
    ScriptedLine* line = nullptr;
    std::unique_ptr<PC8250> port;
    std::unique_ptr<QuietZmodem> z;
};

struct HoldCase {
    const char* name;
    bool xoff;   // held by an XOFF from the peer, else by CTS off under RTS/CTS
};
void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class AttentionOnAHeldLine : public HeldLine, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(AttentionOnAHeldLine, GivesUpWaitingAndSendsAfterTheQueuedBytes) {
    if (GetParam().xoff) {
        port->xon_xoff(1);
        line->peer_sends_byte(0x13);
        run_machine();   // the lone byte times out in the FIFO and reaches the driver
        port->idle();
    } else {
        line->set_modem_status(MODEM_DSR | MODEM_DCD);
        port->rts_cts(1);
        machine_run_devices();
        port->idle();
    }
    for (char c : std::string("queued")) z->SendRaw(static_cast<uint8_t>(c));
    z->FlushTx();
    ASSERT_GT(port->tx_count(), 0) << "the line is held, so the bytes wait in the queue";
    std::memcpy(z->attention, "ab", 3);
    z->SendAttention();   // used to wait for the queue forever
    if (GetParam().xoff) {
        // A receiver's output held by an XOFF is let go after a second: no
        // sender stops its receiver, so the XOFF was noise on the line.
        EXPECT_NE(line->sent().find("queuedab"), std::string::npos) << line->sent();
        return;
    }
    EXPECT_EQ(line->sent().find("queued"), std::string::npos) << "nothing leaves while the line is held";
    // The peer lets go: the queued bytes leave first, then the attention.
    line->set_modem_status(MODEM_CTS | MODEM_DSR | MODEM_DCD);
    for (int i = 0; i < 64 && port->tx_count() > 0; ++i) {
        run_machine(1);
        port->idle();
    }
    EXPECT_NE(line->sent().find("queuedab"), std::string::npos) << line->sent();
}

INSTANTIATE_TEST_SUITE_P(Holds, AttentionOnAHeldLine,
                         ::testing::Values(HoldCase{"Xoff", true}, HoldCase{"CtsOff", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whole sessions the fuzzer found, as the peer sent them: the receiver must
// end, with no file left open, and store files in Received only.
struct SessionCase {
    const char* name;
    const char* file;   // under tests/zmodem/regress
    bool xon_xoff;
};
void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class FoundSession : public HeldLine, public ::testing::WithParamInterface<SessionCase> {
protected:
    void SetUp() override {
        HeldLine::SetUp();
        fs::create_directories(drive.root / "Korvane" / "Mails");
        ASSERT_TRUE(drive.map());
    }
    TempDrive drive{"zm_regress"};
    const fs::path top = drive.outside();
};

TEST_P(FoundSession, EndsWithTheFileClosed) {
    std::ifstream in(fs::path(MAILTERM_SOURCE_DIR) / "tests" / "zmodem" / "regress" / GetParam().file,
                     std::ios::binary);
    ASSERT_TRUE(in) << GetParam().file;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    if (GetParam().xon_xoff) port->xon_xoff(1);
    line->peer_sends(bytes);
    int16_t r = z->Receive(nullptr);
    EXPECT_TRUE(r == 0 || r == -1) << r;
    EXPECT_EQ(z->file, nullptr);
    fs::path received = top / "c" / "Korvane" / "Mails" / "Received";
    for (const auto& e : fs::recursive_directory_iterator(top)) {
        if (e.is_directory()) continue;
        EXPECT_EQ(e.path().parent_path(), received) << e.path();
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, FoundSession,
                         ::testing::Values(SessionCase{"XoffThenBadFrames", "receive_held_line.bin", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
