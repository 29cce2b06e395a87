// The introductory document in the Help window, and the text store under the loader.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "mail_fixture.h"

namespace {

using Lines = std::vector<std::string>;
using Tags = std::vector<uint16_t>;

// Loads the introductory document through load_intro and checks where its lines land, then checks
// the text chunks that hold loaded text. The Intro tests put a file under the fixture's directory,
// load it and read the windows back for help_mail, while ordinary loads are read back through
// view_mail. The TextStore tests need no file: they link, fill, empty and take chunks on a local
// Mail. Chunks hang newest first on Mail::chunks, and text_fail_after decides whether a new one
// can be had.
const char* const INTRO = "c:\\Korvane\\HowTo\\HowTo0.qlh";

class Intro : public MailTest {
protected:
    void write_intro(const std::string& bytes) {
        std::filesystem::create_directories(dir / "Korvane" / "HowTo");
        write("Korvane/HowTo/HowTo0.qlh", bytes);
    }
};

TEST_F(Intro, TheBodyGoesToHelpAndTheHeaderToTheMailWindows) {
    write_intro("From: guide\rTo: you\rSubject: help\r\rFirst help line\rSecond\r");
    load_intro(INTRO);
    // The CR after "Second" opens one more line that stays empty, so two lines of text give three
    // entries.
    EXPECT_EQ(texts(WIN_HELP, &help_mail), (Lines{"First help line", "Second", ""}));
    EXPECT_TRUE(texts(WIN_BODY, &help_mail).empty());
    EXPECT_EQ(texts(WIN_SOURCE, &help_mail), Lines{"guide"});
    EXPECT_EQ(texts(WIN_DEST, &help_mail), Lines{"you"});
    EXPECT_EQ(texts(WIN_HEADER, &help_mail), (Lines{"From: guide", "To: you", "Subject: help"}));
    EXPECT_EQ(tags(WIN_HEADER, &help_mail), (Tags{TAG_FROM, TAG_TO, TAG_SUBJECT}));
    EXPECT_EQ(last_loaded, help_mail.file);
}

TEST_F(Intro, AMissingIntroLeavesTheWindowsEmptyAndOneThatIsNoFileSaysSo) {
    const std::filesystem::path intro = dir / "Korvane" / "HowTo" / "HowTo0.qlh";
    struct Case {
        const char* what;
        std::function<void()> make;
        Lines help;
    } cases[] = {
        {"missing", [] {}, {""}},
        {"a folder", [&] { std::filesystem::create_directories(intro); },
         {"", std::string("Cannot open, not a regular file: ") + INTRO}},
        // A fifo nobody writes: opening it for reading would wait for ever.
        {"a fifo", [&] {
             std::filesystem::create_directories(intro.parent_path());
             ASSERT_EQ(mkfifo(intro.c_str(), 0600), 0);
         }, {"", std::string("Cannot open, not a regular file: ") + INTRO}},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        // Each case needs the path free: mkfifo fails with EEXIST while the folder of the case
        // before is still there. The two init calls below then empty the windows, so that lines of
        // one case cannot count for the next.
        std::filesystem::remove_all(dir / "Korvane", ec);
        c.make();
        mail_init();
        ui_init();
        load_intro(INTRO);
        EXPECT_EQ(shown(WIN_HELP), c.help) << c.what;
        for (int w : {WIN_BODY, WIN_SOURCE, WIN_DEST, WIN_HEADER})
            EXPECT_TRUE(shown(w).empty()) << w << " " << c.what;
    }
}

TEST_F(Intro, AMailLoadedLaterLeavesTheHelpLinesAlone) {
    write_intro("From: guide\r\rhelp text\r");
    write("doc.qlh", "From: ann\r\rmail text\r");
    load_intro(INTRO);
    load_mail("c:\\doc.qlh");
    EXPECT_EQ(texts(WIN_HELP, &help_mail), (Lines{"help text", ""}));
    EXPECT_EQ(texts(WIN_BODY), (Lines{"mail text", ""}));
    EXPECT_EQ(texts(WIN_SOURCE), Lines{"ann"});
}

TEST_F(Intro, TheShippedIntroLoads) {
    std::filesystem::path shipped = std::filesystem::path(MAILTERM_SOURCE_DIR) / "share" / "drive-c";
    std::filesystem::copy(shipped, dir, std::filesystem::copy_options::recursive);
    // INTRO is spelt in mixed case and the shipped file in capitals, so on a file system that
    // tells case apart this load also needs a lookup that does not.
    load_intro(INTRO);
    // What the file itself says: its header lines, and its first body line.
    std::ifstream in(dir / "KORVANE" / "HOWTO" / "HOWTO0.QLH", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string bytes = all.str();
    size_t end = bytes.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    Lines header;
    std::string from;
    // `end` is where the last header line stops, so that line's own search finds `end` itself and
    // the step of 2 leaves the loop. With "From: a" and a blank line, end is 7, cr is 7, and at
    // becomes 9.
    for (size_t at = 0; at < end;) {
        size_t cr = bytes.find("\r\n", at);
        header.push_back(bytes.substr(at, cr - at));
        if (header.back().rfind("From: ", 0) == 0) from = header.back().substr(6);
        at = cr + 2;
    }
    EXPECT_EQ(texts(WIN_HEADER, &help_mail), header);
    EXPECT_EQ(texts(WIN_SOURCE, &help_mail), Lines{from});
    std::string first = bytes.substr(end + 4, bytes.find('\r', end + 4) - end - 4);
    Lines help = texts(WIN_HELP, &help_mail);
    std::string joined;
    // The window may fold the first body line at blanks, so its pieces are joined again with one
    // blank each until they are as long as the line in the file.
    for (const std::string& piece : help) {
        joined += (joined.empty() ? "" : " ") + piece;
        if (joined.size() >= first.size()) break;
    }
    EXPECT_EQ(joined, first);
    EXPECT_GT(help.size(), 5u);
}

// The text store under the loader.

TEST_F(MailTest, ALoadReusesTheChunksOfTheLastOne) {
    std::string bytes = "From: a\r\r";
    Lines body;
    // The 500 lines have 13 to 15 characters, 7390 in all, which is more than three chunks of 2048
    // bytes can hold. The list therefore has several chunks to reuse.
    for (int i = 0; i < 500; ++i) {
        body.push_back("reused-line-" + std::to_string(i));
        bytes += body.back() + "\r";
    }
    body.push_back("");
    write("doc.qlh", bytes);
    load_mail("c:\\doc.qlh");
    std::vector<const Text*> before;
    // Following `older` lists the chunks from newest to oldest, so front() is the newest and
    // back() the one attached first.
    for (const Text* t = view_mail.chunks; t; t = t->older) before.push_back(t);
    ASSERT_GT(before.size(), 2u);
    // No new chunk can be had: the same document must fit the chunks it had.
    text_fail_after(0);
    load_mail("c:\\doc.qlh");
    EXPECT_EQ(texts(WIN_BODY), body);
    std::vector<const Text*> after;
    for (const Text* t = view_mail.chunks; t; t = t->older) after.push_back(t);
    EXPECT_EQ(after.size(), before.size());
    // The previously newest chunk is taken first.
    EXPECT_EQ(after.back(), before.front());
}

TEST(TextStore, EmptyTakeAndSpace) {
    Mail mail{};
    Text t{};
    text_attach(&t, &mail);
    EXPECT_EQ(mail.chunks, &t);
    EXPECT_EQ(t.start, t.data);
    EXPECT_EQ(t.write, t.data);
    EXPECT_EQ(t.mark, t.data);
    // The limit is the address of the chunk's last byte, not one past it, although text_space
    // counts that byte as room.
    EXPECT_EQ(t.limit, t.data + TEXT_CHUNK_SIZE - 1);
    EXPECT_EQ(text_space(&t), TEXT_CHUNK_SIZE);
    struct Step {
        uint16_t stored;      // bytes written since the last take
        uint16_t space_after; // room left from the mark after the take
    } steps[] = {{6, 2042}, {0, 2042}, {2000, 42}, {42, 0}};
    // Moving `write` by hand stands for storing bytes. text_take hands back what lies between the
    // mark and `write`, then moves the mark up. The steps use 6 + 0 + 2000 + 42 = 2048 bytes, so
    // the last one fills the chunk exactly, and a take with nothing stored gives an empty span.
    for (const Step& s : steps) {
        char* at = t.write;
        t.write += s.stored;
        TextSpan span = text_take(&t);
        EXPECT_EQ(span.text, at);
        EXPECT_EQ(span.length, s.stored);
        EXPECT_EQ(t.mark, t.write);
        EXPECT_EQ(text_space(&t), s.space_after);
    }
    text_reset(&t);
    EXPECT_EQ(text_space(&t), TEXT_CHUNK_SIZE);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(t.data[0], '\0');
    // A second chunk becomes the newest, linked both ways.
    Text u{};
    text_attach(&u, &mail);
    EXPECT_EQ(mail.chunks, &u);
    EXPECT_EQ(u.older, &t);
    EXPECT_EQ(t.newer, &u);
    EXPECT_EQ(u.newer, nullptr);
}

TEST(TextStore, GetPrefersTheSpareList) {
    Mail mail{};
    Text a{}, b{};
    // Spare chunks are linked through `newer`, the opposite direction to the walk over a mail's
    // chunks.
    a.newer = &b;
    mail.spare = &a;
    EXPECT_EQ(text_get(&mail), &a);
    EXPECT_EQ(mail.spare, &b);
    EXPECT_EQ(text_get(&mail), &b);
    EXPECT_EQ(mail.spare, nullptr);
    // With the spare list empty a new chunk is needed, and 0 allows none. The setting lasts until
    // it is changed, so -1 lifts it before the next call.
    text_fail_after(0);
    EXPECT_EQ(text_get(&mail), nullptr);
    text_fail_after(-1);
    Text* fresh = text_get(&mail);
    ASSERT_NE(fresh, nullptr);
    std::free(fresh);
}

TEST(TextStore, ABuiltMailHasOneEmptyChunkAndNoValues) {
    Mail mail;
    // Filling the struct with a non-zero pattern first makes a field that mail_build leaves unset
    // show up in the checks below.
    std::memset(&mail, 0x5A, sizeof mail);
    mail_build(&mail);
    EXPECT_EQ(mail.kind, KIND_MAIL);
    EXPECT_EQ(mail.root, nullptr);
    EXPECT_EQ(mail.parent, nullptr);
    EXPECT_EQ(mail.children, nullptr);
    EXPECT_EQ(mail.next, nullptr);
    EXPECT_EQ(mail.file, nullptr);
    EXPECT_EQ(mail.io, nullptr);
    EXPECT_EQ(mail.spare, nullptr);
    ASSERT_NE(mail.chunks, nullptr);
    EXPECT_EQ(mail.chunks->older, nullptr);
    EXPECT_EQ(text_space(mail.chunks), TEXT_CHUNK_SIZE);
    EXPECT_STREQ(mail.from, "");
    EXPECT_STREQ(mail.to, "");
    EXPECT_STREQ(mail.date, "");
    std::free(mail.chunks);
}

TEST_F(MailTest, EachLoadAddsAHeaderAndABodyAndKeepsOnlyTheLastOnesBefore) {
    write("doc.qlh", "From: a\r\rb\r");
    for (int load = 1; load <= 3; ++load) {
        load_mail("c:\\doc.qlh");
        std::vector<Mbase*> parts;
        for (Mbase* p = view_mail.children; p; p = p->next) parts.push_back(p);
        // The last part of the load before stays, then this load's header and body.
        ASSERT_EQ(parts.size(), load == 1 ? 2u : 3u) << load;
        Mailpart* header = static_cast<Mailpart*>(parts[parts.size() - 2]);
        Mailpart* body = static_cast<Mailpart*>(parts.back());
        EXPECT_EQ(header->window, WIN_HEADER);
        EXPECT_EQ(body->window, WIN_BODY);
        for (Mbase* p : parts) {
            EXPECT_EQ(p->kind, KIND_PART);
            EXPECT_EQ(p->root, &view_mail);
            EXPECT_EQ(p->parent, &view_mail);
        }
        EXPECT_STREQ(header->text, "From: a");
        EXPECT_STREQ(body->text, "b");
    }
}

}  // namespace
