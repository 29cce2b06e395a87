// Loading mail documents from real files into the mail windows.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mail_fixture.h"
#include "support/case_names.h"

namespace {

using Lines = std::vector<std::string>;
using Tags = std::vector<uint16_t>;

struct LoadCase {
    // Becomes part of the test's name, so it must be unique in the table and hold just letters,
    // digits and underscores.
    const char* name;
    std::string bytes;
    Lines header;
    // One tag for each line of header, in the same order; 0 stands for a line whose keyword has no
    // tag.
    Tags header_tags;
    // An empty list means the window has no line at all, while {""} means one empty line. Source
    // and dest are {} when the data ends before the header does, and {""} when the header is
    // complete but lacks that field.
    Lines source, dest, body;
    std::string date;
};

// Lets a failing case print its name instead of a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const LoadCase& c) { return os << c.name; }

// A carriage return ends a line; a line feed alone does not, so the LF-only document yields no
// header. Text after the last CR counts as a line even when empty: "Hello\rWorld\r" gives "Hello",
// "World" and "". Byte 0xFF ends the data, and a run of blanks shrinks to one. The row with NUL
// bytes passes the length 15 explicitly, because a string built from the bare literal would stop
// at the first NUL.
const LoadCase load_cases[] = {
    {"cr_lf_ends", "From: ann@x.org\r\nTo: bob@y.org\r\n\r\nHello\r\nWorld\r\n",
     {"From: ann@x.org", "To: bob@y.org"}, {TAG_FROM, TAG_TO}, {"ann@x.org"}, {"bob@y.org"},
     {"Hello", "World", ""}, ""},
    {"cr_ends", "From: ann@x.org\rTo: bob@y.org\r\rHello\rWorld\r",
     {"From: ann@x.org", "To: bob@y.org"}, {TAG_FROM, TAG_TO}, {"ann@x.org"}, {"bob@y.org"},
     {"Hello", "World", ""}, ""},
    {"last_body_line_without_cr", "From: a\r\rone\rtwo", {"From: a"}, {TAG_FROM}, {"a"}, {""},
     {"one", "two"}, ""},
    {"lf_only_is_one_cut_line", "From: ann\nTo: bob\n\nHello\n", {}, {}, {}, {}, {""}, ""},
    {"blank_folding", "From:   ann  \t x  \r\r   lead  and\t\ttab  \r\t\r",
     {"From: ann x "}, {TAG_FROM}, {"ann x "}, {""}, {"lead and tab ", "", ""}, ""},
    {"ff_ends_the_data", "To: x\r\rbody\xFFhidden\rmore\r", {"To: x"}, {TAG_TO}, {""}, {"x"},
     {"body"}, ""},
    {"ff_inside_the_header", "From: a\rTo: b\xFF\r\rbody\r", {"From: a"}, {TAG_FROM}, {}, {}, {""}, ""},
    {"header_ended_by_the_data", "From: a\rTo: b", {"From: a"}, {TAG_FROM}, {}, {}, {""}, ""},
    {"keyword_case_and_blanks", "fRoM:    bob@z\r\r", {"fRoM: bob@z"}, {TAG_FROM}, {"bob@z"}, {""},
     {""}, ""},
    {"keyword_without_blank", "FROM:bob\r\r", {"FROM:bob"}, {TAG_FROM}, {"bob"}, {""}, {""}, ""},
    {"reply_to_is_not_to", "Reply-To: carol\r\r", {"Reply-To: carol"}, {0}, {""}, {""}, {""}, ""},
    {"empty_to_value", "To:\r\r", {"To:"}, {TAG_TO}, {""}, {""}, {""}, ""},
    {"to_value_starting_with_date", "To: Date: tomorrow\r\r", {"To: Date: tomorrow"}, {TAG_DATE},
     {""}, {"Date: tomorrow"}, {""}, "tomorrow"},
    {"two_dates_the_later_stays", "Date: Mon\rDate: Tue\r\r", {"Date: Mon", "Date: Tue"},
     {TAG_DATE, TAG_DATE}, {""}, {""}, {""}, "Tue"},
    {"later_from_replaces", "From: first\rFrom: second\r\r", {"From: first", "From: second"},
     {TAG_FROM, TAG_FROM}, {"second"}, {""}, {""}, ""},
    {"subject_and_message_id_tags", "Subject: hi\rMessage-ID: <1@x>\rX-Other: y\r\r",
     {"Subject: hi", "Message-ID: <1@x>", "X-Other: y"}, {TAG_SUBJECT, TAG_MESSAGE_ID, 0}, {""}, {""},
     {""}, ""},
    {"content_type_has_no_effect", "Content-Type: text/plain\rMIME-Version: 1.0\r\r",
     {"Content-Type: text/plain", "MIME-Version: 1.0"}, {0, 0}, {""}, {""}, {""}, ""},
    {"value_cut_at_63", "From: " + std::string(70, 'v') + "\r\r", {"From: " + std::string(70, 'v')},
     {TAG_FROM}, {std::string(63, 'v')}, {""}, {""}, ""},
    {"equals_kept", "Subject: =?utf-8?Q?a=20b?=\r\rx=3D1\r", {"Subject: =?utf-8?Q?a=20b?="},
     {TAG_SUBJECT}, {""}, {""}, {"x=3D1", ""}, ""},
    {"lf_after_blank_line_consumed_once", "To: a\r\r\n\nbody\r", {"To: a"}, {TAG_TO}, {""}, {"a"},
     {"body", ""}, ""},
    {"blank_only_line_ends_the_header", "To: a\r  \t \rbody\r", {"To: a"}, {TAG_TO}, {""}, {"a"},
     {"body", ""}, ""},
    {"empty_file", "", {}, {}, {}, {}, {""}, ""},
    {"no_header_at_all", "\rjust a body\r", {}, {}, {""}, {""}, {"just a body", ""}, ""},
    {"nul_bytes", std::string("From: a\0b\r\rx\0y\r", 15), {"From: a"}, {TAG_FROM}, {"a"}, {""},
     {"x", ""}, ""},
    {"three_spaces_never_stored", "   From: a\r\r", {"From: a"}, {TAG_FROM}, {"a"}, {""}, {""}, ""},
};

class Load : public MailTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(Load, FillsTheMailWindows) {
    const LoadCase& c = GetParam();
    write("doc.qlh", c.bytes);
    load_mail("c:\\doc.qlh");
    EXPECT_EQ(texts(WIN_HEADER), c.header);
    EXPECT_EQ(tags(WIN_HEADER), c.header_tags);
    EXPECT_EQ(texts(WIN_SOURCE), c.source);
    EXPECT_EQ(texts(WIN_DEST), c.dest);
    EXPECT_EQ(texts(WIN_BODY), c.body);
    EXPECT_EQ(std::string(view_mail.date), c.date);
    // Holds for the empty document too: a file without bytes still counts as loaded.
    EXPECT_NE(last_loaded, nullptr);
    EXPECT_EQ(view_mail.file, last_loaded);
}

// Names each test after its case, so a row can be moved or inserted without renaming the others.
INSTANTIATE_TEST_SUITE_P(Documents, Load, ::testing::ValuesIn(load_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Documents of a given size: a short header, then numbered body lines without
// blank runs, so every line shows as written.
struct Generated {
    std::string bytes;
    // The lines the body window must show, including the empty one after a final CR.
    Lines body;
};

Generated generate(size_t size) {
    Generated g;
    g.bytes = "From: gen\r\r";
    for (int n = 0; g.bytes.size() < size; ++n) {
        std::string line = "line-" + std::to_string(n) + "-" + std::string(static_cast<size_t>(n % 70), 'a' + n % 26);
        // At least 1 here, since the loop runs only while bytes are left to fill.
        size_t room = size - g.bytes.size();
        // A line that would not fit together with its CR is replaced by one that ends the document
        // exactly. With 5 bytes left it becomes "zzzz" and the CR takes the fifth; with 1 left it
        // is empty.
        if (line.size() + 1 > room) line = std::string(room - 1, 'z');
        g.bytes += line;
        g.body.push_back(line);
        if (g.bytes.size() < size) g.bytes += '\r';
    }
    // Nothing follows the last CR, and the loader shows that nothing as an empty line.
    if (g.bytes.back() == '\r') g.body.push_back("");
    return g;
}

class Sizes : public MailTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(Sizes, EveryBodyLineArrives) {
    Generated g = generate(GetParam());
    // Guards the generator: a document one byte off would no longer test the size the case is
    // named for.
    ASSERT_EQ(g.bytes.size(), GetParam());
    write("doc.qlh", g.bytes);
    load_mail("c:\\doc.qlh");
    EXPECT_EQ(texts(WIN_SOURCE), Lines{"gen"});
    EXPECT_EQ(texts(WIN_BODY), g.body);
}

// 2047, 2048 and 2049 lie on both sides of a power of two, and 65536 + 700 is more than a 16-bit
// count can hold.
INSTANTIATE_TEST_SUITE_P(Bytes, Sizes, ::testing::Values(1024, 1500, 2047, 2048, 2049, 4096, 65536 + 700, 200000),
                         CaseByPrint{"Bytes"});

// Rewrites a file in place with bytes of the same length and puts its
// modification time back, so that nothing but its contents tells it changed.
void rewrite_unnoticed(const std::filesystem::path& path, const std::string& bytes) {
    struct stat before;
    // A failed ASSERT returns from this helper only; the calling test records the failure and goes
    // on.
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_EQ(static_cast<size_t>(before.st_size), bytes.size());
    {
        // Opening for both reading and writing keeps the file and its length, where writing alone
        // would truncate it. The inner block closes the stream before the times are set, as a late
        // flush would give the file a new modification time.
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(MailTest, ASecondLoadOfAnUnchangedFileReadsNoDisk) {
    Generated g = generate(5000);
    write("doc.qlh", g.bytes);
    load_mail("c:\\doc.qlh");
    File* first = last_loaded;
    ASSERT_NE(first, nullptr);
    Lines body = texts(WIN_BODY);
    EXPECT_EQ(body, g.body);
    // Size, time and file stay: only memory can give the old text back.
    std::string other = g.bytes;
    // Changes lower-case letters only, so the length stays. A read from disk would find "Fqqq:
    // qqq" in place of "From: gen", and both the source and the body would differ.
    for (char& c : other)
        if (c >= 'a' && c <= 'z') c = 'q';
    rewrite_unnoticed(dir / "doc.qlh", other);
    load_mail("c:\\doc.qlh");
    EXPECT_EQ(last_loaded, first);
    EXPECT_EQ(texts(WIN_SOURCE), Lines{"gen"});
    EXPECT_EQ(texts(WIN_BODY), body);
    // The second load must reuse the entry: the list still starts with the same file and holds no
    // other.
    EXPECT_EQ(file_list.files, first);
    EXPECT_EQ(first->next, nullptr);
}

TEST_F(MailTest, AFileChangedOnDiskIsReadAgain) {
    Generated g = generate(3000);
    struct Case {
        const char* what;
        // Takes the test object as a parameter, since most of the lambdas capture nothing and need
        // its dir and write.
        std::function<void(MailTest&)> change;
        // What the second load must show. Shrinking to 18 bytes keeps the 11 of the header and the
        // 7 of "line-0-", without a CR, so no empty line follows. A removed file leaves no source
        // line and one empty body line.
        Lines source, body;
    } cases[] = {
        {"shrunk", [](MailTest& t) { std::filesystem::resize_file(t.dir / "doc.qlh", 18); }, {"gen"},
         {"line-0-"}},
        {"rewritten, same size", [&](MailTest& t) {
             std::string same = g.bytes;
             // Nine characters replace nine, so the size gives no hint of the change.
             same.replace(0, 9, "From: new");
             // A later modification time, as a new version written a moment later has.
             t.write("doc.qlh", same);
             auto when = std::filesystem::last_write_time(t.dir / "doc.qlh");
             std::filesystem::last_write_time(t.dir / "doc.qlh", when + std::chrono::seconds(2));
         }, {"new"}, g.body},
        {"replaced by another file", [](MailTest& t) {
             // The rename below puts a different file under the old name, rather than new contents
             // into the same file.
             t.write("other.qlh", "From: other\r\rother body\r");
             std::filesystem::rename(t.dir / "other.qlh", t.dir / "doc.qlh");
         }, {"other"}, {"other body", ""}},
        {"removed", [](MailTest& t) { std::filesystem::remove(t.dir / "doc.qlh"); }, {}, {""}},
    };
    for (const Case& c : cases) {
        // Each round starts from the full document again, so the first load here must also notice
        // what the round before did to the file.
        write("doc.qlh", g.bytes);
        load_mail("c:\\doc.qlh");
        ASSERT_EQ(texts(WIN_BODY), g.body) << c.what;
        c.change(*this);
        load_mail("c:\\doc.qlh");
        EXPECT_EQ(texts(WIN_SOURCE), c.source) << c.what;
        EXPECT_EQ(texts(WIN_BODY), c.body) << c.what;
        // The blocks of the old version went back to the pool for the new one.
        EXPECT_EQ(file_list.files->next, nullptr) << c.what;
    }
}

TEST_F(MailTest, AFileThatShrinksAfterItsSizeWasLearnedLoadsWhatIsLeft) {
    Generated g = generate(3000);
    write("doc.qlh", g.bytes);
    // Opening and connecting before the file is cut makes the program learn the old size of 3000
    // bytes, which load_mail then meets as out of date.
    File* f = filelist_open(&file_list, "c:\\doc.qlh");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(file_connect(f));
    std::filesystem::resize_file(dir / "doc.qlh", 30);
    load_mail("c:\\doc.qlh");
    Generated cut;
    // The 19 bytes after the header are "line-0-" and "line-1-b" with their CRs, 17 in all, and
    // then "li", so three body lines are expected.
    cut.bytes = g.bytes.substr(0, 30);
    // What the 30 bytes left hold: the header and the first body lines, the last cut.
    Lines expected;
    std::string rest = cut.bytes.substr(std::strlen("From: gen\r\r"));
    size_t at = 0;
    for (size_t cr; (cr = rest.find('\r', at)) != std::string::npos; at = cr + 1) expected.push_back(rest.substr(at, cr - at));
    // Kept even when empty, to match how the loader treats text after the last CR.
    expected.push_back(rest.substr(at));
    EXPECT_EQ(texts(WIN_SOURCE), Lines{"gen"});
    EXPECT_EQ(texts(WIN_BODY), expected);
}

TEST_F(MailTest, AMissingFileShowsOneEmptyBodyLineAndWhatIsNoFileSaysSo) {
    std::filesystem::create_directory(dir / "folder");
    ASSERT_EQ(mkfifo((dir / "pipe.qlh").c_str(), 0600), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (dir / "sock.qlh").c_str());
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    // Binding is what creates the socket's name in the directory; nobody has to listen on it.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    struct Case {
        const char* path;
        Lines body;
    } cases[] = {
        {"c:\\missing.qlh", {""}},
        {"c:\\no\\such\\dir\\x.qlh", {""}},
        {"c:\\folder", {"", "Cannot open, not a regular file: c:\\folder"}},
        // Opening a fifo with no writer would never return.
        {"c:\\pipe.qlh", {"", "Cannot open, not a regular file: c:\\pipe.qlh"}},
        {"c:\\sock.qlh", {"", "Cannot open, not a regular file: c:\\sock.qlh"}},
    };
    // The loads follow one another without a reset, so a message left over from the case before
    // would show up as an extra line.
    for (const Case& c : cases) {
        load_mail(c.path);
        EXPECT_TRUE(texts(WIN_HEADER).empty()) << c.path;
        EXPECT_TRUE(texts(WIN_SOURCE).empty()) << c.path;
        EXPECT_TRUE(texts(WIN_DEST).empty()) << c.path;
        EXPECT_EQ(shown(WIN_BODY), c.body) << c.path;
    }
    close(sock);
}

TEST_F(MailTest, NamesThatDifferOnlyInCaseAreTwoFiles) {
    write("doc.qlh", "From: a\r\rbody\r");
    load_mail("c:\\doc.qlh");
    File* lower = last_loaded;
    // No file was written under this spelling. The body checked below still arrives, so the disk
    // lookup ignores case while file_list keeps the two spellings as separate entries.
    load_mail("C:\\DOC.QLH");
    File* upper = last_loaded;
    ASSERT_TRUE(lower && upper);
    EXPECT_NE(lower, upper);
    EXPECT_EQ(texts(WIN_BODY), (Lines{"body", ""}));
    EXPECT_EQ(filelist_find(&file_list, "c:\\doc.qlh"), lower);
    EXPECT_EQ(filelist_find(&file_list, "C:\\DOC.QLH"), upper);
}

TEST_F(MailTest, ANameLongerThan63CharactersLoadsNothing) {
    std::string shorter = std::string(56, 'n') + ".qlh";        // 60 characters
    write(shorter, "From: short\r\rshort body\r");
    std::string fits = "c:\\" + shorter;                        // 63 characters
    ASSERT_EQ(fits.size(), 63u);
    load_mail(fits.c_str());
    EXPECT_EQ(texts(WIN_BODY), (Lines{"short body", ""}));
    // One character more names another file, which must not be taken for the first.
    std::string longer = fits + "x";
    // The longer file really exists, so the refusal can come only from the length of its name.
    write(shorter + "x", "From: long\r\rlong body\r");
    load_mail(longer.c_str());
    EXPECT_EQ(last_loaded, nullptr);
    // The message is cut to 81 characters: 28 of fixed text leave room for the first 53 of the
    // 64-character name.
    EXPECT_EQ(shown(WIN_BODY), Lines{("Cannot open, name too long: " + longer).substr(0, 81)});
    EXPECT_TRUE(texts(WIN_SOURCE).empty());
    EXPECT_TRUE(texts(WIN_HEADER).empty());
    // The refused name got no entry; the list holds just the file loaded before.
    EXPECT_EQ(file_list.files->next, nullptr);
}

TEST_F(MailTest, ValuesOfAnEarlierDocumentDoNotStay) {
    write("a.qlh", "From: ann\rTo: bob\rDate: Mon\r\rA\r");
    write("b.qlh", "Subject: no sender\r\rB\r");
    load_mail("c:\\a.qlh");
    EXPECT_EQ(texts(WIN_SOURCE), Lines{"ann"});
    load_mail("c:\\b.qlh");
    // The second document has no From line, so the field must be emptied, not left at "ann".
    EXPECT_EQ(texts(WIN_SOURCE), Lines{""});
    EXPECT_EQ(texts(WIN_DEST), Lines{""});
    EXPECT_STREQ(view_mail.date, "");
    EXPECT_EQ(texts(WIN_BODY), (Lines{"B", ""}));
}

TEST_F(MailTest, LoadsOfOtherDocumentsLeaveTheFirstOneCached) {
    write("a.qlh", "From: ann\r\rA\r");
    write("b.qlh", "From: bea\r\rB\r");
    load_mail("c:\\a.qlh");
    load_mail("c:\\b.qlh");
    // The new text has the same 13 bytes in length, as the helper demands. Seeing "ann" and "A"
    // afterwards proves that loading b.qlh did not push a.qlh out of memory.
    rewrite_unnoticed(dir / "a.qlh", "From: zed\r\rZ\r");
    load_mail("c:\\a.qlh");
    EXPECT_EQ(texts(WIN_SOURCE), Lines{"ann"});
    EXPECT_EQ(texts(WIN_BODY), (Lines{"A", ""}));
}

TEST_F(MailTest, ALongHeaderLineIsFoldedWithTheTagOnItsLastPiece) {
    const int width = win_table[WIN_HEADER].width;
    struct Case {
        std::string line;
        uint16_t tag;
    } cases[] = {
        {"To: " + std::string(20, 'a') + " " + std::string(30, 'b') + " " + std::string(40, 'c'), TAG_TO},
        {"Subject: " + std::string(200, 's') + " tail", TAG_SUBJECT},
        {"X-Long: " + std::string(60, 'x') + " " + std::string(60, 'y') + " " + std::string(60, 'z'), 0},
    };
    for (const Case& c : cases) {
        // Clears what the previous case left, as all cases use the same file name.
        mail_init();
        ui_init();
        write("doc.qlh", c.line + "\r\rbody\r");
        load_mail("c:\\doc.qlh");
        Lines pieces = texts(WIN_HEADER);
        ASSERT_GT(pieces.size(), 1u) << c.line;
        std::string joined;
        // Folding breaks at a blank and drops it, so joining the pieces with one blank must give
        // back the line.
        for (const std::string& p : pieces) joined += (joined.empty() ? "" : " ") + p;
        EXPECT_EQ(joined, c.line);
        Tags expected(pieces.size(), 0);
        // The tag belongs to the whole line but sits on the last piece; those before it carry 0.
        expected.back() = c.tag;
        EXPECT_EQ(tags(WIN_HEADER), expected) << c.line;
        // The last piece is exempt from the width check. The 200-letter word in the Subject case
        // offers no blank to break at.
        for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_LE(pieces[i].size(), static_cast<size_t>(width));
        // The grammar sees the first piece only.
        if (c.tag == TAG_TO) {
            // Skips the four characters of "To: ". Text folded onto later pieces does not reach
            // the destination window.
            EXPECT_EQ(texts(WIN_DEST), Lines{pieces[0].substr(4)});
        }
        EXPECT_EQ(texts(WIN_BODY), (Lines{"body", ""}));
    }
}

}  // namespace
