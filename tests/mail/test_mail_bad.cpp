// Documents as outside input: over-long lines, huge headers, binary garbage,
// and a text store or file store that runs out of memory.
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mail_fixture.h"

namespace {

using Lines = std::vector<std::string>;
constexpr size_t LONGEST = TEXT_CHUNK_SIZE - 1;   // characters a line keeps

// Every chunk of the mail is consistent and every line lies inside one chunk.
void expect_store_sound(const Mail& mail) {
    int chunks = 0;
    for (const Text* t = mail.chunks; t; t = t->older) {
        ++chunks;
        EXPECT_EQ(t->start, t->data);
        EXPECT_EQ(t->limit, t->data + TEXT_CHUNK_SIZE - 1);
        EXPECT_GE(t->mark, t->start);
        EXPECT_LE(t->mark, t->write);
        EXPECT_LE(t->write, t->limit + 1);
        if (t->older) {
            EXPECT_EQ(t->older->newer, t);
        }
    }
    EXPECT_GE(chunks, 1);
}

void expect_lines_sound(int w, const Mail& mail) {
    for (ListItem* item : MailTest::loaded(w, &mail)) {
        const Text* home = nullptr;
        for (const Text* t = mail.chunks; t; t = t->older)
            if (item->text >= t->data && item->text < t->data + TEXT_CHUNK_SIZE) home = t;
        if (!home) continue;   // a value line
        size_t room = static_cast<size_t>(home->data + TEXT_CHUNK_SIZE - item->text);
        size_t len = strnlen(item->text, room);
        ASSERT_LT(len, room) << "a line runs past its chunk";
        EXPECT_LE(len, LONGEST);
        EXPECT_EQ(std::strchr(item->text, '\r'), nullptr);
        EXPECT_EQ(std::strchr(item->text, '\xFF'), nullptr);
    }
}

struct LongCase {
    const char* name;
    std::string bytes;
    Lines header, body;
};

std::ostream& operator<<(std::ostream& os, const LongCase& c) { return os << c.name; }

const std::string X100K(100000, 'x');

const LongCase long_cases[] = {
    {"body_line_without_cr", "From: a\r\r" + X100K, {"From: a"}, {std::string(LONGEST, 'x')}},
    {"body_line_then_more_lines", "From: a\r\r" + std::string(5000, 'y') + "\rnext\rlast",
     {"From: a"}, {std::string(LONGEST, 'y'), "next", "last"}},
    {"exactly_a_chunk_with_its_nul", "From: a\r\r" + std::string(LONGEST, 'e') + "\rafter\r", {"From: a"},
     {std::string(LONGEST, 'e'), "after", ""}},
    {"one_more_than_a_chunk", "From: a\r\r" + std::string(LONGEST + 1, 'f') + "\rafter\r", {"From: a"},
     {std::string(LONGEST, 'f'), "after", ""}},
    {"header_line_then_header", std::string(3000, 'h') + "\rTo: z\r\rbody\r", {std::string(LONGEST, 'h'), "To: z"},
     {"body", ""}},
    {"long_line_ended_by_ff", "From: a\r\r" + std::string(4000, 'g') + "\xFF" "more\r", {"From: a"},
     {std::string(LONGEST, 'g')}},
    {"lines_moving_to_fresh_chunks", "From: a\r\r" + std::string(1500, '1') + "\r" + std::string(1500, '2') + "\r" +
     std::string(1500, '3') + "\r", {"From: a"},
     {std::string(1500, '1'), std::string(1500, '2'), std::string(1500, '3'), ""}},
    {"blank_runs_fold_before_the_cut", "From: a\r\r" + std::string(3000, ' ') + std::string(10, 'k') + "\r", {"From: a"},
     {std::string(10, 'k'), ""}},
};

class LongLines : public MailTest, public ::testing::WithParamInterface<LongCase> {};

TEST_P(LongLines, KeepWhatFitsAndLoseNoLaterLine) {
    const LongCase& c = GetParam();
    write("doc.qlh", c.bytes);
    load_mail("c:\\doc.qlh");
    EXPECT_EQ(texts(WIN_HEADER), c.header);
    EXPECT_EQ(texts(WIN_BODY), c.body);
    expect_store_sound(view_mail);
    expect_lines_sound(WIN_HEADER, view_mail);
    expect_lines_sound(WIN_BODY, view_mail);
}

INSTANTIATE_TEST_SUITE_P(Documents, LongLines, ::testing::ValuesIn(long_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MailTest, ALineEndingOnAChunksLastByteLeavesTheBytesAfterTheChunkAlone) {
    // Each body line fills what is left of its chunk exactly, so the next one
    // starts with its chunk's mark one past the chunk's last byte.
    std::string bytes = "From: a\r\r";
    const size_t first = TEXT_CHUNK_SIZE - 1 - 9;   // after "From: a" and the blank line
    Lines body = {std::string(first, 'p'), std::string(LONGEST, 'q'), "after", ""};
    for (size_t i = 0; i + 1 < body.size(); ++i) bytes += body[i] + "\r";
    write("doc.qlh", bytes);
    load_mail("c:\\doc.qlh");
    ASSERT_EQ(texts(WIN_BODY), body);
    // The bytes that follow a chunk's data inside its record are marked, and
    // the same load through the same chunks must leave them marked.
    constexpr size_t after = offsetof(Text, data) + TEXT_CHUNK_SIZE;
    ASSERT_GT(sizeof(Text), after) << "no bytes after the data to watch";
    auto marks = [](Mail& mail, bool set) {
        int unchanged = 0;
        for (Text* t = mail.chunks; t; t = t->older) {
            auto* tail = reinterpret_cast<unsigned char*>(t) + after;
            for (size_t i = 0; i < sizeof(Text) - after; ++i) {
                if (set) tail[i] = 0x5A;
                else unchanged += tail[i] == 0x5A;
            }
        }
        return unchanged;
    };
    int chunks = 0;
    for (Text* t = view_mail.chunks; t; t = t->older) ++chunks;
    marks(view_mail, true);
    text_fail_after(0);
    load_mail("c:\\doc.qlh");
    EXPECT_EQ(texts(WIN_BODY), body);
    EXPECT_EQ(marks(view_mail, false), chunks * static_cast<int>(sizeof(Text) - after));
}

TEST_F(MailTest, AHeaderOf3000LinesShowsItsFirst2048AndTheRestInTheBody) {
    struct Case {
        int lines;
    } cases[] = {{2047}, {2048}, {3000}};
    for (const Case& c : cases) {
        mail_init();
        ui_init();
        std::string bytes;
        Lines all;
        for (int i = 0; i < c.lines; ++i) {
            all.push_back("X-Line-" + std::to_string(i) + ": v");
            bytes += all.back() + "\r";
        }
        bytes += "\rbody\r";
        write("doc.qlh", bytes);
        load_mail("c:\\doc.qlh");
        size_t shown = std::min<size_t>(all.size(), 2048);
        EXPECT_EQ(texts(WIN_HEADER), Lines(all.begin(), all.begin() + static_cast<long>(shown))) << c.lines;
        Lines body(all.begin() + static_cast<long>(shown), all.end());
        if (all.size() >= 2048) body.push_back("");   // the blank line, read as body
        body.push_back("body");
        body.push_back("");
        EXPECT_EQ(texts(WIN_BODY), body) << c.lines;
        // A header cut off by its limit shows no sender or recipient.
        EXPECT_EQ(texts(WIN_SOURCE).size(), all.size() < 2048 ? 1u : 0u) << c.lines;
        expect_store_sound(view_mail);
    }
}

TEST_F(MailTest, BinaryGarbageLoadsAsFarAsItCan) {
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        mail_init();
        ui_init();
        std::mt19937 random(seed);
        std::string bytes(20000 + seed * 3000, '\0');
        // Few 0xFF bytes, so most of the data is read; some seeds have runs without CR.
        for (char& b : bytes) {
            auto v = static_cast<uint8_t>(random());
            if (v == 0xFF && seed % 2) v = 0xFE;
            if (v == '\r' && seed % 3 == 0) v = 'r';
            b = static_cast<char>(v);
        }
        write("doc.qlh", bytes);
        load_mail("c:\\doc.qlh");
        expect_store_sound(view_mail);
        expect_lines_sound(WIN_HEADER, view_mail);
        expect_lines_sound(WIN_BODY, view_mail);
        EXPECT_FALSE(texts(WIN_BODY).empty()) << seed;
        // The same garbage again, from memory, gives the same windows.
        Lines header = texts(WIN_HEADER), body = texts(WIN_BODY);
        load_mail("c:\\doc.qlh");
        EXPECT_EQ(texts(WIN_HEADER), header) << seed;
        EXPECT_EQ(texts(WIN_BODY), body) << seed;
    }
}

TEST_F(MailTest, NoMemoryForChunksStopsTheLoadKeepingTheLinesSoFar) {
    std::string bytes = "From: a\r\r";
    Lines all;
    for (int i = 0; i < 600; ++i) {
        all.push_back("body-line-" + std::to_string(i));
        bytes += all.back() + "\r";
    }
    write("doc.qlh", bytes);
    // The chunk the Mail was built with serves; no new one can be had.
    text_fail_after(0);
    load_mail("c:\\doc.qlh");
    Lines body = texts(WIN_BODY);
    ASSERT_FALSE(body.empty());
    ASSERT_LT(body.size(), all.size());
    EXPECT_EQ(body, Lines(all.begin(), all.begin() + static_cast<long>(body.size())));
    EXPECT_EQ(texts(WIN_SOURCE), Lines{"a"});
    EXPECT_EQ(view_mail.chunks->older, nullptr);
    EXPECT_EQ(shown(WIN_BODY).back(), MAIL_NOTE_NO_MEMORY);
    expect_store_sound(view_mail);
    // With memory back, the next load shows the whole document.
    text_fail_after(-1);
    load_mail("c:\\doc.qlh");
    all.push_back("");
    EXPECT_EQ(shown(WIN_BODY), all);
}

TEST_F(MailTest, NoMemoryInTheHeaderWritesNothingPastAChunkWhenTheBodyGoesOn) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) bytes += "X-Header-" + std::to_string(i) + ": value\r";
    bytes += "\rbody\r";
    write("doc.qlh", bytes);
    text_fail_after(0);
    EXPECT_EQ(mail_load(&view_mail, &file_list, "c:\\doc.qlh") != nullptr, true);
    EXPECT_FALSE(texts(WIN_HEADER).empty());
    EXPECT_LT(texts(WIN_HEADER).size(), 300u);
    expect_store_sound(view_mail);
}

TEST_F(MailTest, NoMemoryForTheFileOrItsReaderLoadsNothing) {
    write("doc.qlh", "From: a\r\rbody\r");
    struct Case {
        int allow;
    } cases[] = {{0}, {1}};
    for (const Case& c : cases) {
        mail_init();
        ui_init();
        store_fail_after(c.allow);
        EXPECT_EQ(mail_load(&view_mail, &file_list, "c:\\doc.qlh"), nullptr) << c.allow;
        EXPECT_EQ(shown(WIN_BODY), Lines{MAIL_NOTE_NO_MEMORY}) << c.allow;
        EXPECT_TRUE(texts(WIN_HEADER).empty()) << c.allow;
        // With memory back, the same name loads.
        store_init();
        EXPECT_NE(mail_load(&view_mail, &file_list, "c:\\doc.qlh"), nullptr) << c.allow;
        EXPECT_EQ(texts(WIN_BODY), (Lines{"body", ""})) << c.allow;
    }
}

TEST_F(MailTest, NoWindowLinesLeftStopsTheLoadCleanly) {
    std::string bytes = "From: a\r\r";
    for (int i = 0; i < 400; ++i) bytes += "line " + std::to_string(i) + "\r";
    write("doc.qlh", bytes);
    ui_heap_fail_after(50);
    load_mail("c:\\doc.qlh");
    Lines body = texts(WIN_BODY);
    EXPECT_LT(body.size(), 400u);
    for (size_t i = 0; i < body.size(); ++i) EXPECT_EQ(body[i], "line " + std::to_string(i));
    // The item held through the load carries the line that says why it stopped.
    EXPECT_EQ(shown(WIN_BODY).back(), MAIL_NOTE_NO_MEMORY);
    expect_store_sound(view_mail);
}

}  // namespace
