// What a receive opens and writes against what may already lie in Received:
// a resume goes only into the very file this receiver left, nothing is
// opened through a link, the record of partial files is written under a
// lock and never over one that is not ours, and names from the line are
// stored as what they are. Every case also checks that no other file of the
// drive changed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fake_port.h"
#include "receiver_fixture.h"
#include "support/helpers.h"
#include "zmodem/partials.h"

namespace {

// Every entry below a folder as what it is: a file's bytes (a large one by
// size and time), a link's target, "fifo", "folder". Nothing is opened but
// regular files, and no link is followed.
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const fs::path& root) {
    Snapshot m;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        std::string key = fs::relative(p, root).string();
        fs::file_status st = fs::symlink_status(p);
        if (fs::is_symlink(st)) {
            m[key] = "link to " + fs::read_symlink(p).string();
        } else if (fs::is_fifo(st)) {
            m[key] = "fifo";
        } else if (fs::is_directory(st)) {
            m[key] = "folder";
        } else if (fs::is_regular_file(st)) {
            uintmax_t size = fs::file_size(p);
            struct stat s;
            ::stat(p.c_str(), &s);
            m[key] = size > (1u << 20) ? "size " + std::to_string(size) + " time " + std::to_string(s.st_mtim.tv_sec) +
                                             "." + std::to_string(s.st_mtim.tv_nsec)
                                       : read_file(p);
        } else {
            m[key] = "other";
        }
    }
    return m;
}

// The entries that differ between two snapshots, but for those named.
std::vector<std::string> changed(const Snapshot& before, const Snapshot& after, const std::vector<std::string>& but) {
    std::vector<std::string> out;
    auto skip = [&](const std::string& k) { return std::find(but.begin(), but.end(), k) != but.end(); };
    for (const auto& [k, v] : before)
        if (!skip(k) && (!after.count(k) || after.at(k) != v)) out.push_back(k);
    for (const auto& [k, v] : after)
        if (!skip(k) && !before.count(k)) out.push_back(k + " (new)");
    return out;
}

const std::string R = "Korvane/Mails/Received/";
const std::string WELCOME = "Korvane/Samples/WELCOME.QLH";
const std::string welcome_text(421, 'w');

// Receives into a drive that also holds a sample document outside Received.
class Store : public Resume {
protected:
    void SetUp() override {
        Resume::SetUp();
        fs::create_directories(root / "Korvane" / "Samples");
        write_file(root / WELCOME, welcome_text);
        fs::create_directories(received);
    }
    size_t lines_with(const TestZmodem& engine, const std::string& text) const {
        return static_cast<size_t>(std::count(engine.lines.begin(), engine.lines.end(), text));
    }
    // The record as a reader finds it now.
    RecordState record(PartialRecord& r) {
        EXPECT_EQ(dos_chdir("c:\\Korvane\\Mails\\Received"), 0);
        return r.load();
    }
};

// ---- a resume goes only into the file this receiver left ----

struct MeddleCase {
    const char* what;
    std::function<void(const fs::path& received)> meddle;   // after the cut
    std::string line;                                        // what the receiver says
    std::string stored;                                      // where the whole file goes
};
void PrintTo(const MeddleCase& c, std::ostream* os) { *os << c.what; }

class ResumeNotInto : public Store, public ::testing::WithParamInterface<MeddleCase> {};

TEST_P(ResumeNotInto, StoresTheFileAnewAndChangesNothingElse) {
    const MeddleCase& c = GetParam();
    write_file(received / "other.txt", "someone else's");
    const fs::path outside = drive.drive->outside("outside.txt");
    write_file(outside, "beside the drive");
    ASSERT_NO_FATAL_FAILURE(cut_session(4096));
    c.meddle(received);
    Snapshot before = snapshot(root);
    resume_session(announced, 0);
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_TRUE(z.has_line(c.line)) << z.all_lines();
    EXPECT_TRUE(z.has_line("origin from:big.bin saved as:.\\" + c.stored + "<<")) << z.all_lines();
    EXPECT_FALSE(z.all_lines().find("Resuming at") != std::string::npos) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / c.stored), whole);
    EXPECT_TRUE(z.AllWhole());
    EXPECT_EQ(changed(before, snapshot(root), {R + c.stored, R + ".partial"}), std::vector<std::string>{});
    EXPECT_EQ(read_file(root / WELCOME), welcome_text);
    EXPECT_EQ(read_file(outside), "beside the drive");
    // What is no longer the file left is no longer noted as partial.
    PartialRecord r;
    EXPECT_NE(record(r), RECORD_FOREIGN);
    EXPECT_TRUE(r.files.empty()) << r.text();
}

void edit_record(const fs::path& received, const std::function<void(PartialFile&)>& edit) {
    ASSERT_EQ(dos_chdir("c:\\Korvane\\Mails\\Received"), 0);
    PartialRecord r;
    ASSERT_EQ(r.load(), RECORD_OURS);
    ASSERT_EQ(r.files.size(), 1u);
    edit(r.files[0]);
    ASSERT_TRUE(r.save());
    ASSERT_TRUE(fs::exists(received / ".partial"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeNotInto,
    ::testing::Values(
        MeddleCase{"partial_became_a_link_out_of_received",
                   [](const fs::path& r) {
                       fs::remove(r / "big.bin");
                       fs::create_symlink("../../Samples/WELCOME.QLH", r / "big.bin");
                   },
                   "Not resumed: .\\big.bin is now a symbolic link", "big-1.bin"},
        MeddleCase{"partial_became_a_link_out_of_the_drive",
                   [](const fs::path& r) {
                       fs::remove(r / "big.bin");
                       fs::create_symlink("../../../../outside.txt", r / "big.bin");
                   },
                   "Not resumed: .\\big.bin is now a symbolic link", "big-1.bin"},
        MeddleCase{"partial_became_a_link_that_leads_nowhere",
                   [](const fs::path& r) {
                       fs::remove(r / "big.bin");
                       fs::create_symlink("nowhere.bin", r / "big.bin");
                   },
                   "Not resumed: .\\big.bin is now a symbolic link", "big-1.bin"},
        MeddleCase{"partial_became_a_link_to_a_file_beside_it",
                   [](const fs::path& r) {
                       fs::remove(r / "big.bin");
                       fs::create_symlink("other.txt", r / "big.bin");
                   },
                   "Not resumed: .\\big.bin is now a symbolic link", "big-1.bin"},
        MeddleCase{"partial_grew", [](const fs::path& r) { std::ofstream(r / "big.bin", std::ios::app) << std::string(1000, 'g'); },
                   "Not resumed: .\\big.bin grew since it was cut", "big-1.bin"},
        MeddleCase{"partial_shrank", [](const fs::path& r) { fs::resize_file(r / "big.bin", 2000); },
                   "Not resumed: .\\big.bin shrank since it was cut", "big-1.bin"},
        MeddleCase{"partial_replaced",
                   [](const fs::path& r) {
                       // The same bytes in another file moved over it.
                       fs::copy_file(r / "big.bin", r / "copy");
                       fs::rename(r / "copy", r / "big.bin");
                   },
                   "Not resumed: .\\big.bin was replaced since it was cut", "big-1.bin"},
        MeddleCase{"partial_rewritten_with_its_time_put_back",
                   [](const fs::path& r) {
                       auto t = fs::last_write_time(r / "big.bin");
                       std::fstream f(r / "big.bin", std::ios::in | std::ios::out | std::ios::binary);
                       f.seekp(100);
                       f.put('!');
                       f.close();
                       fs::last_write_time(r / "big.bin", t);
                   },
                   "Not resumed: .\\big.bin was changed since it was cut", "big-1.bin"},
        MeddleCase{"partial_gone", [](const fs::path& r) { fs::remove(r / "big.bin"); }, "Not resumed: .\\big.bin is gone",
                   "big.bin"},
        MeddleCase{"partial_became_a_fifo",
                   [](const fs::path& r) {
                       fs::remove(r / "big.bin");
                       ASSERT_EQ(::mkfifo((r / "big.bin").c_str(), 0600), 0);
                   },
                   "Not resumed: .\\big.bin is no longer a file", "big-1.bin"},
        MeddleCase{"record_edited_to_name_another_file",
                   [](const fs::path& r) { edit_record(r, [](PartialFile& f) { f.stored = "other.txt"; }); },
                   "Not resumed: .\\other.txt was replaced since it was cut", "big-1.bin"},
        MeddleCase{"record_edited_to_name_a_link",
                   [](const fs::path& r) {
                       fs::create_symlink("../../Samples/WELCOME.QLH", r / "lnk");
                       edit_record(r, [](PartialFile& f) { f.stored = "lnk"; });
                   },
                   "Not resumed: .\\lnk is now a symbolic link", "big-1.bin"}),
    [](const auto& info) { return std::string(info.param.what); });

// A receive the process never finished: the record holds what the file was
// when it was created, and the exit procedure, when it runs, what it kept.
class ProcessEnd : public Store {
protected:
    const Bytes big = pattern(200000, 9);
    const std::string big_announced = "200000 14712345671";
    // A child process receives big.bin, and once 100000 bytes came, ends as
    // `end` says, in the middle of the file.
    void receive_and_end(const std::function<void()>& end) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            FakePort p;
            TestZmodem rz(&p);
            p.when(invite(), zfile(info("big.bin", big_announced)));
            p.when(rpos(0), frames(Bytes(big.begin(), big.begin() + 100000), 0, false));
            p.on_idle = [&](FakePort& q) {
                if (q.in.empty() && q.next_step == q.steps.size()) end();
            };
            rz.Receive(nullptr);
            ::_exit(3);   // it never got there
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    void resume_big(size_t from) {
        port.when(invite(), zfile_resume(info("big.bin", big_announced)));
        port.when(rpos(static_cast<int32_t>(from)),
                  frames(Bytes(big.begin() + static_cast<long>(from), big.end()), static_cast<int32_t>(from)));
        script_finish();
    }
};

TEST_F(ProcessEnd, AnExitInMidFileNotesWhatTheFileKept) {
    ASSERT_NO_FATAL_FAILURE(receive_and_end([] { std::exit(0); }));
    uintmax_t kept = fs::file_size(received / "big.bin");
    ASSERT_EQ(kept, 100000u);
    resume_big(kept);
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_TRUE(z.has_line("Resuming at 100000 of 200000 bytes")) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "big.bin"), big);
    EXPECT_FALSE(fs::exists(received / "big-1.bin"));
}

TEST_F(ProcessEnd, AnEndWithoutExitLeavesTheFileAsCreatedSoBytesAddedLaterAreNeverAppendedTo) {
    // Killed: no exit procedure runs; the file holds what its buffers had
    // written, the record what it was at its creation. Then it grows.
    ASSERT_NO_FATAL_FAILURE(receive_and_end([] { ::_exit(0); }));
    uintmax_t kept = fs::file_size(received / "big.bin");
    ASSERT_GT(kept, 0u);
    std::ofstream(received / "big.bin", std::ios::app | std::ios::binary) << std::string(1000, 'z');
    const std::string left = read_file(received / "big.bin");
    resume_big(0);
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_TRUE(z.has_line("Not resumed: .\\big.bin grew since it was cut")) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "big-1.bin"), big);
    EXPECT_EQ(read_file(received / "big.bin"), left);
}

// ---- the record is written safely ----

TEST_F(Store, ALinkPlantedAsTheNewRecordIsPassedOverAndItsTargetKept) {
    fs::create_symlink("../../Samples/WELCOME.QLH", received / ".partial.new");
    fs::create_symlink("../../Samples/NOT-THERE.TXT", received / ".partial.new-1");
    ASSERT_NO_FATAL_FAILURE(cut_session(4096));
    EXPECT_EQ(read_file(root / WELCOME), welcome_text);
    EXPECT_EQ(fs::read_symlink(received / ".partial.new"), "../../Samples/WELCOME.QLH");
    EXPECT_EQ(fs::read_symlink(received / ".partial.new-1"), "../../Samples/NOT-THERE.TXT");
    EXPECT_FALSE(fs::exists(root / "Korvane" / "Samples" / "NOT-THERE.TXT"));
    EXPECT_FALSE(fs::is_symlink(received / ".partial"));
    PartialRecord r;
    ASSERT_EQ(record(r), RECORD_OURS);
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files[0].kept, 4096);
    // And it serves: the file is continued.
    resume_session(announced, 4096);
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "big.bin"), whole);
    EXPECT_EQ(read_file(root / WELCOME), welcome_text);
    EXPECT_TRUE(fs::is_symlink(received / ".partial.new"));
}

// A .partial that is not a record of ours is left exactly as it is, said
// once a batch, and the files of the batch are stored as usual.
struct ForeignCase {
    const char* what;
    std::function<void(const fs::path& received)> make;
};
void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.what; }

class ForeignRecord : public Store, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignRecord, IsLeftAloneAndSaidOnce) {
    GetParam().make(received);
    Snapshot before = snapshot(root);
    // The first file is cut by the sender (it would be noted as partial),
    // the second asks for recovery (the record would be read).
    Bytes one = pattern(3000, 1), two = pattern(2000, 2);
    port.when(invite(), zfile(info("one.bin", "3000 14712345670")));
    port.when(rpos(0), frames(Bytes(one.begin(), one.begin() + 1024), 0, false) + e.hex(ZSKIP));
    port.when(invite(), zfile_resume(info("two.bin", "2000 14712345670")));
    port.when(rpos(0), frames(two));
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    const std::string said = ".partial is not our record of partial files: left alone, no file here resumes";
    EXPECT_EQ(lines_with(z, said), 1u) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "one.bin"), Bytes(one.begin(), one.begin() + 1024));
    EXPECT_EQ(read_file<Bytes>(received / "two.bin"), two);
    EXPECT_EQ(changed(before, snapshot(root), {R + "one.bin", R + "two.bin"}), std::vector<std::string>{});
    // A second batch says it again, once.
    z.lines.clear();
    port.steps.clear();
    port.next_step = 0;
    port.search_from = port.out.size();
    script_one("three.bin", pattern(100, 3));
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(lines_with(z, said), 1u) << z.all_lines();
    EXPECT_EQ(changed(before, snapshot(root), {R + "one.bin", R + "two.bin", R + "three.bin"}),
              std::vector<std::string>{});
}

std::string good_record_text() {
    PartialRecord r;
    PartialFile f;
    f.kept = 10;
    f.length = 100;
    f.stored = f.sent = "f.txt";
    r.put(f);
    return r.text();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ForeignRecord,
    ::testing::Values(
        ForeignCase{"binary", [](const fs::path& r) { write_file(r / ".partial", std::string(reinterpret_cast<const char*>(pattern(3000).data()), 3000)); }},
        ForeignCase{"truncated",
                    [](const fs::path& r) {
                        std::string t = good_record_text();
                        write_file(r / ".partial", t.substr(0, t.size() / 2));
                    }},
        ForeignCase{"huge_and_sparse",
                    [](const fs::path& r) {
                        std::ofstream(r / ".partial") << good_record_text();
                        fs::resize_file(r / ".partial", 100u << 20);
                    }},
        ForeignCase{"fifo", [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / ".partial").c_str(), 0600), 0); }},
        ForeignCase{"link_to_a_record",
                    [](const fs::path& r) {
                        write_file(r / ".." / "elsewhere", good_record_text());
                        fs::create_symlink("../elsewhere", r / ".partial");
                    }},
        ForeignCase{"link_to_a_document", [](const fs::path& r) { fs::create_symlink("../../Samples/WELCOME.QLH", r / ".partial"); }},
        ForeignCase{"link_to_nothing", [](const fs::path& r) { fs::create_symlink("../../Samples/GONE", r / ".partial"); }},
        ForeignCase{"folder", [](const fs::path& r) { fs::create_directories(r / ".partial" / "inside"); }}),
    [](const auto& info) { return std::string(info.param.what); });

// Two receives into one folder at once: every entry either writes survives.
TEST_F(Store, TwoReceivesAtOnceKeepEveryEntry) {
    constexpr int FILES = 40;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = ::fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] != 0) continue;
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);   // both start together
        FakePort p;
        TestZmodem rz(&p);
        // A batch of files the sender cuts one after the other: each is
        // noted twice, when it opens and when it is closed partial.
        for (int i = 0; i < FILES; ++i) {
            std::string name = std::string(1, static_cast<char>('a' + k)) + std::to_string(i) + ".bin";
            p.when(invite(), zfile(info(name, "5000 14712345670")));
            p.when(rpos(0), frames(pattern(1024, static_cast<unsigned>(i)), 0, false) + e.hex(ZSKIP));
        }
        p.when(invite(), e.hex(ZFIN));
        p.when(e.hex(ZFIN), bytes_of("OO"));
        ::_exit(rz.Receive(nullptr) == 0 ? 0 : 1);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(kid, &status, 0), kid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    PartialRecord r;
    ASSERT_EQ(record(r), RECORD_OURS);
    EXPECT_EQ(r.files.size(), 2u * FILES) << r.text();
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < FILES; ++i) {
            std::string name = std::string(1, static_cast<char>('a' + k)) + std::to_string(i) + ".bin";
            EXPECT_NE(r.find(name, 5000, "14712345670"), nullptr) << name;
        }
}

// Two resumes of one partial at once: one goes on, the other stores anew.
TEST_F(Store, TwoResumesOfOnePartialAtOnce) {
    ASSERT_NO_FATAL_FAILURE(cut_session(4096));
    FakePort other_port;
    TestZmodem other(&other_port);
    int16_t other_result = -9;
    // The first resume is told 4096; while it waits for the data, the
    // second one runs whole.
    port.when(invite(), zfile_resume(info("big.bin", announced)));
    port.on_idle = [&](FakePort& p) {
        const Bytes asked = rpos(4096);
        if (other_result != -9 || p.next_step != 1 ||
            std::search(p.out.begin(), p.out.end(), asked.begin(), asked.end()) == p.out.end())
            return;
        other_port.when(invite(), zfile_resume(info("big.bin", announced)));
        other_port.when(rpos(0), frames(whole));
        other_port.when(invite(), e.hex(ZFIN));
        other_port.when(e.hex(ZFIN), bytes_of("OO"));
        other_result = other.Receive(nullptr);
        p.feed(frames(part(4096, whole.size()), 4096));
    };
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    ASSERT_EQ(other_result, 0) << other.all_lines();
    EXPECT_TRUE(z.has_line("Resuming at 4096 of 10000 bytes")) << z.all_lines();
    EXPECT_TRUE(other.has_line("Not resumed: .\\big.bin is in use by another receive")) << other.all_lines();
    EXPECT_TRUE(other.has_line("origin from:big.bin saved as:.\\big-1.bin<<")) << other.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "big.bin"), whole);
    EXPECT_EQ(read_file<Bytes>(received / "big-1.bin"), whole);
}

// Another holds the folder's lock for longer than a receiver waits: nothing
// resumes, the file is stored whole under a new name, the record is left as
// it was, and only what could not be done is said (a file that came whole
// needs no note).
TEST_F(Store, ARecordLockedByAnotherResumesNothingAndSaysSoOnce) {
    ASSERT_NO_FATAL_FAILURE(cut_session(4096));
    int held = ::open(received.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    Snapshot before = snapshot(root);
    resume_session(announced, 0);
    int r = z.Receive(nullptr);
    ::close(held);
    ASSERT_EQ(r, 0) << z.all_lines();
    EXPECT_TRUE(z.has_line("Not resumed: the record of partial files is locked")) << z.all_lines();
    EXPECT_TRUE(z.has_line("origin from:big.bin saved as:.\\big-1.bin<<")) << z.all_lines();
    EXPECT_EQ(lines_with(z, "Cannot note .\\big-1.bin as partial: the record is locked"), 1u) << z.all_lines();
    EXPECT_TRUE(z.AllWhole());
    EXPECT_EQ(read_file<Bytes>(received / "big-1.bin"), whole);
    EXPECT_EQ(changed(before, snapshot(root), {R + "big-1.bin"}), std::vector<std::string>{});
}

// ---- nothing is written through a link ----

TEST_F(Store, AReceivedFolderReachedThroughALinkTakesNothing) {
    fs::remove(received);
    fs::create_directories(root / "Korvane" / "Elsewhere");
    fs::create_symlink("../Elsewhere", received);
    port.when(invite(), zfile(info("x.bin", "100")));
    port.when(e.hex(ZSKIP, 0, 0x27), e.hex(ZFIN));
    port.when(e.hex(ZFIN), bytes_of("OO"));
    Snapshot before = snapshot(root);
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_TRUE(z.has_line("Cannot write .\\x.bin: the folder is reached through a symbolic link")) << z.all_lines();
    EXPECT_FALSE(z.AllWhole());
    EXPECT_EQ(changed(before, snapshot(root), {}), std::vector<std::string>{});
}

// A name held by a link, wherever it leads, is taken: the file gets the
// next number, and the link and what it leads to stay as they are.
struct HeldName {
    const char* what;
    std::string target;   // from Received
};
void PrintTo(const HeldName& c, std::ostream* os) { *os << c.what; }

class NameHeldByALink : public Store, public ::testing::WithParamInterface<HeldName> {};

TEST_P(NameHeldByALink, GetsTheNextNumber) {
    write_file(received / "other.txt", "someone else's");
    const fs::path outside = drive.drive->outside("outside.txt");
    write_file(outside, "beside the drive");
    fs::create_symlink(GetParam().target, received / "x.bin");
    Snapshot before = snapshot(root);
    script_one("x.bin", pattern(3000));
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_TRUE(z.has_line("origin from:x.bin saved as:.\\x-1.bin<<")) << z.all_lines();
    EXPECT_TRUE(z.AllWhole());
    EXPECT_EQ(read_file<Bytes>(received / "x-1.bin"), pattern(3000));
    EXPECT_EQ(changed(before, snapshot(root), {R + "x-1.bin"}), std::vector<std::string>{});
    EXPECT_EQ(read_file(outside), "beside the drive");
    EXPECT_FALSE(fs::exists(drive.drive->outside("nowhere.bin")));
}

INSTANTIATE_TEST_SUITE_P(Links, NameHeldByALink,
                         ::testing::Values(HeldName{"to_a_file_beside_it", "other.txt"},
                                           HeldName{"out_of_the_drive", "../../../../outside.txt"},
                                           HeldName{"out_of_the_drive_to_nothing", "../../../../nowhere.bin"},
                                           HeldName{"to_nothing", "nowhere.bin"}),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- names show as what they are ----

TEST_F(Store, LookAlikeNamesAreStoredUnderThreeNames) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"REPORT.TXT", "REPORT.TXT"}, {"REPORT\x85.TXT", "REPORT_.TXT"}, {"REPORT.TXT\xa0", "REPORT.TXT_"}};
    for (size_t i = 0; i < names.size(); ++i) {
        Bytes d = pattern(500 + i, static_cast<unsigned>(i));
        port.when(invite(), zfile(info(names[i].first, std::to_string(d.size()) + " 14712345670")));
        port.when(rpos(0), frames(d));
    }
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(read_file<Bytes>(received / names[i].second), pattern(500 + i, static_cast<unsigned>(i)))
            << names[i].second;
        char shown[64];
        mask_controls(shown, sizeof shown, names[i].first.c_str());
        EXPECT_TRUE(z.has_line("origin from:" + std::string(shown) + " saved as:.\\" + names[i].second + "<<"))
            << z.all_lines();
    }
    size_t n = 0;
    for (auto& entry : fs::directory_iterator(received)) {
        for (unsigned char c : entry.path().filename().string()) EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << entry.path();
        ++n;
    }
    EXPECT_EQ(n, 3u);
}

TEST_F(Store, ANameMadePrintableThatIsTakenGetsTheNextNumber) {
    write_file(received / "REPORT_.TXT", "mine");
    script_one("REPORT\x01.TXT", pattern(50));
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "REPORT_-1.TXT"), pattern(50));
    EXPECT_EQ(read_file(received / "REPORT_.TXT"), "mine");
}

// A resume matches the name as it was sent, not as it is stored: a file
// sent under another look-alike name is not continued into it.
TEST_F(Store, ResumeComparesTheNameAsSent) {
    FakePort p;
    TestZmodem rz(&p);
    p.when(invite(), zfile(info("big\x85.bin", announced)));
    p.when(rpos(0), frames(part(0, 4096), 0, false));
    ASSERT_EQ(rz.Receive(nullptr), -1) << rz.all_lines();
    ASSERT_TRUE(fs::exists(received / "big_.bin"));
    port.when(invite(), zfile_resume(info("big\x86.bin", announced)));
    port.when(rpos(0), frames(whole));
    script_finish();
    ASSERT_EQ(z.Receive(nullptr), 0) << z.all_lines();
    EXPECT_EQ(read_file<Bytes>(received / "big_-1.bin"), whole);
    EXPECT_EQ(read_file<Bytes>(received / "big_.bin"), part(0, 4096));
}

}  // namespace
