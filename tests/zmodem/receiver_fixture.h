#pragma once
// The receiver's fixtures: a scripted sender on a FakePort, storing into
// Received of a drive C: of the test's own, and crash recovery's two sessions.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fake_port.h"
#include "support/helpers.h"
#include "zmodem/partials.h"

namespace receiver_fixture {

namespace fs = std::filesystem;

const Bytes ABORT = Bytes(10, 0x18) + Bytes(10, 0x08);

class Receiver : public ::testing::Test {
protected:
    TestDrive drive;
    fs::path root;
    fs::path received;
    FakePort port;
    TestZmodem z{&port};
    Encoder e{true};   // the scripted sender uses CRC-32, as the invitation allows

    void SetUp() override {
        ASSERT_TRUE(drive.make("zm_rx_", fs::path("Korvane") / "Mails"));
        root = drive.root;
        received = root / "Korvane" / "Mails" / "Received";
    }
    void TearDown() override { drive.remove(); }

    Bytes invite() { return e.hex(ZRINIT, 0, 0x27); }
    Bytes rpos(int32_t n) { return e.hex(ZRPOS, n); }
    Bytes zfile(const Bytes& inf) { return e.bin(ZFILE) + e.data(inf, ZCRCW); }
    // A data frame of blocks of 1024, the last one ZCRCE, then ZEOF.
    Bytes frames(const Bytes& d, int32_t from = 0, bool eof = true) {
        Bytes b = e.bin(ZDATA, from);
        size_t at = 0;
        do {
            size_t n = std::min<size_t>(1024, d.size() - at);
            bool last = at + n >= d.size();
            b = b + e.data(Bytes(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n)),
                           last ? ZCRCE : ZCRCG);
            at += n;
        } while (at < d.size());
        // Positions wrap on the line as they do in four bytes.
        if (eof) b = b + e.bin(ZEOF, static_cast<int32_t>(static_cast<uint32_t>(from) + d.size()));
        return b;
    }
    // The usual end: after the next invitation the sender finishes.
    void script_finish() {
        port.when(invite(), e.hex(ZFIN));
        port.when(e.hex(ZFIN), bytes_of("OO"));
    }
    void script_one(const std::string& name, const Bytes& d) {
        port.when(invite(), zfile(info(name, std::to_string(d.size()) + " 0 0 0 0 0")));
        port.when(rpos(0), frames(d));
        script_finish();
    }
    bool ends_with(const Bytes& tail) const {
        return port.out.size() >= tail.size() && std::equal(tail.begin(), tail.end(), port.out.end() - static_cast<long>(tail.size()));
    }
    size_t count_of(const Bytes& what) const {
        size_t n = 0;
        auto it = port.out.begin();
        while ((it = std::search(it, port.out.end(), what.begin(), what.end())) != port.out.end()) {
            ++n;
            ++it;
        }
        return n;
    }
    size_t files_under_root() const {
        size_t n = 0;
        for (auto& entry : fs::recursive_directory_iterator(root))
            if (!entry.is_directory()) ++n;
        return n;
    }
};

// Crash recovery: a file this receiver left partial is continued when the
// sender asks for it (ZCRESUM) and announces the same length and date.
// Notes a file of Received in its record as this receiver leaves it.
void note_as_left(const std::string& name, int32_t length, const std::string& date) {
    ASSERT_EQ(dos_chdir("c:\\Korvane\\Mails\\Received"), 0);
    DosStamp st;
    ASSERT_TRUE(dos_file_stamp(name.c_str(), st));
    PartialRecord r;
    ASSERT_NE(r.load(), RECORD_FOREIGN);
    PartialFile f;
    f.take_stamp(st);
    f.length = length;
    f.date = date;
    f.stored = f.sent = name;
    r.put(f);
    ASSERT_TRUE(r.save());
}

class Resume : public Receiver {
protected:
    const Bytes whole = pattern(10000, 7);
    const std::string announced = "10000 14712345670 100644 0 1 10000";

    Bytes zfile_resume(const Bytes& inf) {
        e.z.PutHeaderPos(0);
        e.z.tx_header[ZF0] = ZCRESUM;
        e.z.SendBinaryHeader(ZFILE, e.z.tx_header);
        return e.take() + e.data(inf, ZCRCW);
    }
    Bytes part(size_t from, size_t to) const {
        return Bytes(whole.begin() + static_cast<long>(from), whole.begin() + static_cast<long>(to));
    }
    // A first session that breaks off after `cut` bytes: the sender goes silent.
    void cut_session(size_t cut, const std::string& stored = "big.bin") {
        FakePort p;
        TestZmodem rz(&p);
        p.when(invite(), zfile(info("big.bin", announced)));
        p.when(rpos(0), frames(part(0, cut), 0, false));
        ASSERT_EQ(rz.Receive(nullptr), -1) << rz.all_lines();
        ASSERT_TRUE(rz.has_line(stored + ": the sender went silent, kept " + std::to_string(cut) + " of 10000 bytes")) << rz.all_lines();
        ASSERT_TRUE(fs::exists(received / ".partial"));
    }
    // big.bin with its first `n` bytes, noted as the exit procedure of a
    // process that ended while receiving it leaves it.
    void left_by_a_process_that_ended(size_t n) {
        fs::create_directories(received);
        std::ofstream(received / "big.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(whole.data()), static_cast<std::streamsize>(n));
        ASSERT_NO_FATAL_FAILURE(note_as_left("big.bin", 10000, "14712345670"));
    }
    // The second session: the sender asks for recovery and goes on from
    // wherever the receiver asks.
    void resume_session(const std::string& inf, size_t expect_from, bool ask = true) {
        port.when(invite(), ask ? zfile_resume(info("big.bin", inf)) : zfile(info("big.bin", inf)));
        port.when(rpos(static_cast<int32_t>(expect_from)), frames(part(expect_from, whole.size()),
                                                                   static_cast<int32_t>(expect_from)));
        script_finish();
    }
};

}  // namespace receiver_fixture

using namespace receiver_fixture;
