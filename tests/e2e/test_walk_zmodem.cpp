// Walks through the Zmodem window: files picked in the files manager go to rz,
// files from sz arrive under Received, and a send without files or without a
// line ends with its completion line.
#include "test_walk_fixture.h"

namespace walk {
namespace {

// The helpers here assume a started program: to_rz only prepares the options that go to start(),
// and send() works on a terminal that already shows the main window.
class Zmodem : public ZmodemWalk {
protected:
    // COM1 on rz, started in the folder `out`.
    e2e::Options to_rz() const {
        // rz stores files in its working folder, hence the cd first. The quotes keep a path with
        // blanks whole, and exec puts rz in the place of the shell, so that the line ends when rz
        // does. With -y rz overwrites a file of the same name.
        e2e::Options o = options();
        set_env(o, "MAILTERM_COM1", "exec:cd '" + out + "' && exec rz -b -y");
        return o;
    }
    // F5 opens the Zmodem window and Shift+F5 starts the send from it. The closing text is a
    // parameter because a send that moves nothing ends with another line; false means that the
    // window or one of the two texts did not appear.
    bool send(e2e::Terminal& t, const std::string& closing = "Send complete") {
        t.key(e2e::Key::F5);
        if (!focused(t, "Zmodem")) return false;
        t.key(e2e::Key::F5, e2e::SHIFT);
        return t.wait_for_text("Starting to send...") && t.wait_for_text(closing, 20000);
    }
};

TEST_F(Zmodem, ShiftF5SendsThePickedFilesToRzByteIdentical) {
    fs::create_directories(mails);
    struct Pick {
        std::string dir, name, dos_dir, bytes;
    };
    // Empty bytes mark a file that is already on the drive: the loop below reads it for the later
    // comparison, while the other two are written from here. BIG.BIN has 300 * 1024 = 307200
    // bytes.
    std::vector<Pick> picks = {
        {mails, "BIG.BIN", "C:\\KORVANE\\Mails\\", random_bytes(300 * 1024, 1)},
        {mails, "my notes.txt", "C:\\KORVANE\\Mails\\", "a name with a blank\r\n"},
        {drive + "/KORVANE/SAMPLES", "MEETING.QLH", "C:\\KORVANE\\SAMPLES\\", ""},
    };
    for (Pick& p : picks) {
        if (p.bytes.empty()) p.bytes = read_file(p.dir + "/" + p.name);
        else write_file(p.dir + "/" + p.name, p.bytes);
    }
    e2e::Terminal t;
    ASSERT_TRUE(start(t, to_rz()));
    ASSERT_TRUE(open_files(t));
    ASSERT_TRUE(pick(t, picks[0].name, picks[0].dos_dir + picks[0].name)) << t.screen();
    ASSERT_TRUE(pick(t, picks[1].name, picks[1].dos_dir + picks[1].name)) << t.screen();
    // The first two picks lie in Mails, so the walk goes up to KORVANE and down into SAMPLES. The
    // earlier picks must outlive this change of folder, since each is checked with its own DOS
    // path below.
    ASSERT_TRUE(enter_on(t, "..")) << t.screen();
    ASSERT_TRUE(enter_on(t, "SAMPLES")) << t.screen();
    ASSERT_TRUE(pick(t, picks[2].name, picks[2].dos_dir + picks[2].name)) << t.screen();
    t.key(e2e::Key::Esc);
    ASSERT_TRUE(focused(t, "Email body")) << t.screen();
    ASSERT_TRUE(send(t)) << t.screen();
    for (const Pick& p : picks) {
        EXPECT_TRUE(t.contains("Sending:: " + p.dos_dir + p.name)) << p.name << "\n" << t.screen();
        std::string got = read_file(out + "/" + p.name);
        // The sizes are compared on their own because they print usefully on failure; the contents
        // go through EXPECT_TRUE, which does not dump 307200 random bytes.
        EXPECT_EQ(got.size(), p.bytes.size()) << p.name;
        EXPECT_TRUE(got == p.bytes) << p.name << " differs";
    }
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

TEST_F(Zmodem, CtrlF5ReceivesFromSzUnderReceivedAndKeepsWhatWasThere) {
    struct Sent {
        std::string name, bytes;
    };
    // The three contents cover a large binary of 204800 bytes, text whose CR LF pairs must arrive
    // unchanged, and a file with no bytes.
    std::vector<Sent> sent = {{"first.bin", random_bytes(200 * 1024, 2)},
                              {"second.txt", "line one\r\nline two\r\n"},
                              {"empty.dat", ""}};
    std::string command = "exec:sz -b";
    for (const Sent& s : sent) {
        write_file(dir / s.name, s.bytes);
        // All names go onto one sz command, so the files arrive in a single session with one
        // completion line at its end.
        command += " '" + (dir / s.name) + "'";
    }
    fs::create_directories(mails + "/Received");
    write_file(mails + "/Received/KEEP.TXT", "stored before\r\n");
    e2e::Options o = options();
    set_env(o, "MAILTERM_COM1", command);
    e2e::Terminal t;
    ASSERT_TRUE(start(t, o));
    t.key(e2e::Key::F5);
    ASSERT_TRUE(focused(t, "Zmodem")) << t.screen();
    t.key(e2e::Key::F5, e2e::CTRL);
    ASSERT_TRUE(t.wait_for_text("Starting to receive...")) << t.screen();
    ASSERT_TRUE(t.wait_for_text("Receive complete", 20000)) << t.screen();
    for (const Sent& s : sent) {
        std::string path = mails + "/Received/" + s.name;
        // Existence is tested apart from the contents, because empty.dat is expected to read as an
        // empty string and a comparison alone would say little about its arrival.
        EXPECT_TRUE(fs::exists(path)) << path;
        EXPECT_TRUE(read_file(path) == s.bytes) << s.name << " differs";
    }
    EXPECT_EQ(read_file(mails + "/Received/KEEP.TXT"), "stored before\r\n");
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

TEST_F(Zmodem, AnEmptySendListSendsNothingAndSaysSo) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, to_rz()));
    ASSERT_TRUE(send(t, "Nothing sent")) << t.screen();
    EXPECT_TRUE(fs::is_empty(out)) << "nothing may arrive";
    // The one empty name of the walked list names no file: it is passed over.
    int r = row_of(t, "Starting to send...");
    // The next two checks count rows from this one, so it has to be found first.
    ASSERT_GT(r, 0);
    EXPECT_EQ(inner(t, r + 1), "Sending::") << t.screen();
    EXPECT_EQ(inner(t, r + 2), "Nothing sent") << t.screen();
    // The program is still at the user's service.
    EXPECT_TRUE(serves_the_menu(t)) << t.screen();
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

TEST_F(Zmodem, ASendOnAPortWithoutALineFailsAndLosesNothing) {
    fs::create_directories(mails);
    std::string bytes = random_bytes(10000, 3);
    write_file(mails + "/DATA.BIN", bytes);
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));   // no MAILTERM_COM1: COM1 has no UART
    ASSERT_TRUE(open_files(t));
    ASSERT_TRUE(pick(t, "DATA.BIN", "C:\\KORVANE\\Mails\\DATA.BIN")) << t.screen();
    t.key(e2e::Key::Esc);
    ASSERT_TRUE(focused(t, "Email body")) << t.screen();
    ASSERT_TRUE(send(t, "Nothing sent: the port has no line")) << t.screen();
    EXPECT_TRUE(t.contains("COM1: no line (MAILTERM_COM1 is unset)")) << t.screen();
    // The failed send must leave the picked file on the drive with all its 10000 bytes.
    EXPECT_EQ(read_file(mails + "/DATA.BIN"), bytes);
    // A receive on the dead line ends too.
    t.key(e2e::Key::F5, e2e::CTRL);
    EXPECT_TRUE(t.wait_for_text("Nothing received: the port has no line", 20000)) << t.screen();
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

}  // namespace
}  // namespace walk
