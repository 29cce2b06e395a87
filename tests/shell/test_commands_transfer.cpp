// The ZMODEM window's send and receive commands with the real engine on a
// real port, against lrzsz's rz and sz as the peer at the other end of COM1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pc/dos/dos.h"
#include "pc/host/serial_line_open.h"
#include "pc/hw/keyboard.h"
#include "pc/machine.h"
#include "serial/pc8250.h"
#include "shell/commands.h"
#include "shell/shell.h"
#include "support/helpers.h"
#include "support/temp_drive.h"
#include "ui/window.h"
#include "zmodem/zmodem.h"

namespace fs = std::filesystem;

namespace {

// The whole line must equal `text`; a line that merely contains it does not count.
bool has_line(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line == text) return true;
    return false;
}

class Transfer : public ::testing::Test {
protected:
    void SetUp() override {
        machine_reset_for_test();
        ui_init();
        mails = drive.root / "Korvane" / "Mails";
        fs::create_directories(mails);
        ASSERT_TRUE(drive.map());
        ASSERT_EQ(dos_chdir("c:\\Korvane\\Mails"), 0);
        saved_engine = zmodem;
        win_open(WIN_BODY);
        win_focus(WIN_BODY);
    }
    void TearDown() override {
        zmodem = saved_engine;
        engine.reset();
        commands_port = nullptr;
        port.reset();
        machine_attach_line(0, nullptr);
        ui_init();
    }
    // COM1 on a command that stands at the other end of the line.
    void connect(const std::string& command) {
        std::string error;
        std::unique_ptr<SerialLine> line = serial_line_open("exec:" + command, error);
        ASSERT_TRUE(line) << error;
        machine_attach_line(0, std::move(line));
        port = std::make_unique<PC8250>(&state, -1);
        port->open(0, 19200, 'N', 8, 1, 1, 1, 0, 0, 0);
        ASSERT_EQ(port->status, 0);
        port->xon_xoff(1);
        commands_port = port.get();
        engine = std::make_unique<Zmodem>(port.get());
        zmodem = engine.get();
        press(KEY_F5);
    }
    TempDrive drive{"mailterm-commands"};
    TempDir peer{"mailterm-commands"};
    fs::path mails;
    UartState state{};
    std::unique_ptr<PC8250> port;
    std::unique_ptr<Zmodem> engine;
    Zmodem* saved_engine = nullptr;
};

struct SendCase {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> files;   // name and size on drive C:
};
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class Send : public Transfer, public ::testing::WithParamInterface<SendCase> {};

TEST_P(Send, TheFilesToSendArriveWholeAtRz) {
    const SendCase& c = GetParam();
    std::vector<std::string> contents;
    static std::vector<std::string> names;
    names.clear();
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        contents.push_back(random_bytes(c.files[i].second, static_cast<unsigned>(i + 7)));
        write_file(mails / c.files[i].first, contents.back());
        names.push_back(c.files[i].first);
    }
    for (const std::string& name : names) win_add_line(WIN_SENDLIST, name.c_str(), -1);
    connect("cd '" + peer.path().string() + "' && exec rz -q -y");
    press(KEY_SHIFT_F5, 1);
    std::vector<std::string> lines = texts_of(WIN_ZMODEM);
    EXPECT_TRUE(has_line(lines, "Starting to send..."));
    EXPECT_TRUE(has_line(lines, "Send complete"));
    EXPECT_FALSE(has_line(lines, "Error sending file"));
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(has_line(lines, names[i])) << "the batch is listed";
        fs::path got = peer.path() / names[i];
        ASSERT_TRUE(fs::exists(got)) << names[i];
        EXPECT_EQ(read_file(got), contents[i]) << names[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Send,
                         ::testing::Values(SendCase{"OneFile", {{"REPORT.TXT", 5000}}},
                                           SendCase{"EmptyFile", {{"EMPTY.TXT", 0}}},
                                           SendCase{"ThreeFiles", {{"A.BIN", 1024}, {"B.BIN", 3000}, {"C.BIN", 1}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transfer, ASilentPeerEndsTheBatchWithTheErrorLine) {
    static char name[] = "LONELY.TXT";
    write_file(mails / name, "nobody takes this");
    win_add_line(WIN_SENDLIST, name, -1);
    // The engine's waits run out on the test clock, not in real time.
    dos_use_test_clock(DosDate{2026, 12, 22, 2}, 36000000, 50);
    connect("exec sleep 60");
    press(KEY_SHIFT_F5, 1);
    dos_use_host_clock();
    std::vector<std::string> lines = texts_of(WIN_ZMODEM);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "LONELY.TXT: no answer from the receiver, not sent");
    EXPECT_EQ(lines[lines.size() - 2], "Error sending file");
    EXPECT_EQ(lines.back(), "Nothing sent");
    EXPECT_EQ(win_focused(), WIN_ZMODEM);
}

TEST_F(Transfer, WithoutAnEngineTheCommandsReportAndReturn) {
    connect("exec sleep 60");
    zmodem = nullptr;
    press(KEY_CTRL_F5, 4);
    press(KEY_SHIFT_F5, 1);
    std::vector<std::string> lines = texts_of(WIN_ZMODEM);
    ASSERT_GE(lines.size(), 7u);
    std::vector<std::string> tail(lines.end() - 7, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Starting to receive...", "Nothing received: no memory for the transfer", "",
                                              "COM1: a line attached by the program, 19200 8N1, peer connected",
                                              "Starting to send...", "Error sending file",
                                              "Nothing sent: no memory for the transfer"}));
}

TEST_F(Transfer, APeerLeavingTheLineIsNotedInTheInterruptAndShownLater) {
    // The peer stays until the port is open and has sent it a byte, so its
    // signals are up when the UART first looks and their drop is a change.
    connect("head -c 1 >/dev/null");
    // From here on the port's interrupt service calls zmodem_proc when the modem status changes.
    port->set_notify(zmodem_proc);
    std::vector<std::string> before = texts_of(WIN_ZMODEM);
    // This one byte is all that head waits for; having read it, the peer exits.
    ASSERT_EQ(port->write_byte('x'), 0);
    // The peer's end closes once it has read the byte; its signals drop, and
    // the interrupt service reports the new modem status. Each pass waits for
    // a line event (at most a millisecond), so the bound does not depend on
    // how fast a pass is.
    for (int pass = 0; pass < 5000 && !modem_status_pending(); ++pass) {
        main_loop_pass();
        machine_wait(1);
    }
    ASSERT_TRUE(modem_status_pending());
    EXPECT_EQ(texts_of(WIN_ZMODEM), before) << "nothing is added inside the interrupt";
    // Any command in the window shows the pending status; Down is used here.
    press(KEY_DOWN);
    EXPECT_FALSE(modem_status_pending());
    ASSERT_EQ(texts_of(WIN_ZMODEM).size(), before.size() + 1);
    // rfind from position 0 tests for a prefix. The states after it are left open.
    EXPECT_EQ(texts_of(WIN_ZMODEM).back().rfind("Modem status: CTS ", 0), 0u);
    // Taken off before the port and the line are torn down, so zmodem_proc gets no further events
    // from them.
    port->set_notify(nullptr);
}

TEST_F(Transfer, ReceivedFilesLandInTheReceivedFolder) {
    std::string bytes = random_bytes(20000, 3);
    fs::path source = peer.path() / "INCOMING.DAT";
    write_file(source, bytes);
    connect("exec sz -q '" + source.string() + "'");
    press(KEY_CTRL_F5, 4);
    std::vector<std::string> lines = texts_of(WIN_ZMODEM);
    EXPECT_TRUE(has_line(lines, "Starting to receive..."));
    EXPECT_TRUE(has_line(lines, "Receive complete"));
    fs::path received;
    for (const auto& entry : fs::directory_iterator(mails)) {
        std::string name = entry.path().filename().string();
        for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (name == "RECEIVED") received = entry.path();
    }
    ASSERT_FALSE(received.empty());
    fs::path got;
    for (const auto& entry : fs::directory_iterator(received)) got = entry.path();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(read_file(got), bytes);
}

}  // namespace
