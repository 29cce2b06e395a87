// The header editor on documents loaded from real files: the edited lines
// live in the document's text store, next to the other lines and the body.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "files/files.h"
#include "hdredit/hdredit.h"
#include "mail/mail.h"
#include "pc/dos/dos.h"
#include "pc/machine.h"
#include "support/helpers.h"
#include "support/temp_drive.h"
#include "ui/window.h"

namespace fs = std::filesystem;

namespace {

// Milliseconds since midnight: at(9, 5, 3) is ((9 * 60 + 5) * 60 + 3) * 1000 = 32703000. The last
// second of a day gives 86399000, well inside int32_t.
constexpr int32_t at(int h, int m, int s) { return ((h * 60 + m) * 60 + s) * 1000; }

class DocumentTest : public ::testing::Test {
protected:
    TempDrive drive{"mt_hdrdoc"};
    // Initialised from drive, so it has to stay declared after it.
    const fs::path root = drive.root;

    void SetUp() override {
        machine_reset_for_test();
        // The clock is pinned because the expected Date lines spell this moment out, as "Mon Dec
        // 21 2026 9:5:3", with no zero padding in the time.
        dos_use_test_clock({2026, 12, 21, 1}, at(9, 5, 3), 0);
        // A fatal failure here keeps the test body from running, while TearDown still does.
        ASSERT_TRUE(drive.map());
        ASSERT_EQ(dos_chdir("C:\\"), 0);
        ui_init();
        mail_init();
        files_init();
        hdredit_init();
        win_set_proc(WIN_EDITHDR, hdr_edit_proc);
        win_set_proc(WIN_FIELD, field_edit_proc);
        win_set_proc(WIN_FILES, fm_files_proc);
        // The body lies under the editor, so closing the editor with Esc has a window to give the
        // focus back to.
        win_push_focus(WIN_BODY);
    }

    void TearDown() override {
        // Runs before the fixture's members are destroyed, so the mapping goes while the drive's
        // object still exists.
        dos_unmap_drives();
    }

    // Lines ended by CR, as the documents are.
    void document(const std::string& name, const std::vector<std::string>& lines) {
        std::ofstream out(root / name, std::ios::binary);
        // An empty string leaves a lone CR, the blank line that parts header from body.
        for (const std::string& l : lines) out << l << '\r';
    }

    void open_editor() {
        win_focus(WIN_EDITHDR);
        win_send(WIN_EDITHDR, MSG_USER0, 0, 0);
    }
};

struct DocCase {
    const char* label;
    std::vector<std::string> header;
    std::vector<Key> keys;          // after F7, ending in the editor
    std::vector<std::string> expected;
};
// googletest finds this by argument lookup and prints the label instead of the struct's raw bytes.
void PrintTo(const DocCase& c, std::ostream* os) { *os << c.label; }

const DocCase doc_cases[] = {
    {"stamp_grows_the_date",
     {"From: ann@example.org", "Date: 1 Jan 01", "Subject: Hello"},
     {},
     {"From: ann@example.org", "Date: Mon Dec 21 2026 9:5:3", "Subject: Hello"}},
    {"stamp_shortens_the_date",
     {"Date: Monday, 01 January 2001 10:00:00 +0000", "Subject: Hello"},
     {},
     {"Date: Mon Dec 21 2026 9:5:3", "Subject: Hello"}},
    {"empty_date_gets_its_blank",
     {"Date:", "Subject: Hello"},
     {cmd(KEY_DOWN)},
     {"Date: ", "Subject: Hello"}},
    {"from_without_blank",
     {"From:ann@example.org", "Subject: Hello"},
     {cmd(KEY_DOWN)},
     {"From: nn@example.org", "Subject: Hello"}},
    {"subject_overwritten_and_closed_up",
     {"From: ann@example.org", "Subject: Hello", "To: bob@example.org"},
     {cmd(KEY_DOWN), ch('J'), ch('e'), cmd(KEY_DEL), cmd(KEY_ESC)},
     {"From: ann@example.org", "Subject: Jelo-", "To: bob@example.org"}},
    {"empty_subject_typed_into",
     {"Subject:", "To: bob@example.org"},
     {ch('X'), cmd(KEY_ESC)},
     {"Subject: X", "To: bob@example.org"}},
};

class Document : public DocumentTest, public ::testing::WithParamInterface<DocCase> {};

TEST_P(Document, EditedHeaderReturnsAndTheBodyStays) {
    const DocCase& c = GetParam();
    std::vector<std::string> lines = c.header;
    lines.push_back("");
    lines.push_back("First body line.");
    lines.push_back("Second body line.");
    document("DOC.QLH", lines);
    load_mail("C:\\DOC.QLH");
    ASSERT_EQ(texts_of(WIN_HEADER), c.header);
    // Taken before the edit, so that a header line changing length shows if it disturbs the body's
    // text.
    std::vector<std::string> body = texts_of(WIN_BODY);
    // Two empty lists would compare equal at the end and prove nothing.
    ASSERT_FALSE(body.empty());

    open_editor();
    press(c.keys);
    // With a field still open, the next Esc would close that and not the editor.
    ASSERT_EQ(win_focused(), WIN_EDITHDR);
    press({cmd(KEY_ESC)});
    EXPECT_EQ(win_focused(), WIN_BODY);
    EXPECT_EQ(texts_of(WIN_HEADER), c.expected);
    EXPECT_EQ(texts_of(WIN_BODY), body);
}

// The label becomes part of the test's name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Documents, Document, ::testing::ValuesIn(doc_cases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(DocumentTest, FoldedHeaderLineIsEditedInItsTaggedPiece) {
    std::string subject = "Subject:";
    for (int i = 0; i < 12; ++i) subject += " word" + std::to_string(i) + "-long";
    document("DOC.QLH", {subject, "To: bob@example.org", "", "Body."});
    load_mail("C:\\DOC.QLH");
    std::vector<std::string> pieces = texts_of(WIN_HEADER);
    // At least two pieces of Subject plus the To line, which makes pieces[1] a part of the
    // Subject.
    ASSERT_GE(pieces.size(), 3u);
    ASSERT_EQ(pieces.back(), "To: bob@example.org");
    open_editor();
    // The first Esc closes the field, the second the editor.
    press({cmd(KEY_DOWN), ch('Z'), cmd(KEY_ESC), cmd(KEY_ESC)});
    std::vector<std::string> expected = pieces;
    expected[1][0] = 'Z';
    EXPECT_EQ(texts_of(WIN_HEADER), expected);
    std::vector<std::string> body = texts_of(WIN_BODY);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body[0], "Body.");
}

TEST_F(DocumentTest, FileOpenedFromTheEditorComesIntoIt) {
    document("ONE.QLH", {"Subject: One", "Date: x", "", "Body one."});
    document("TWO.QLH", {"Subject: Two", "Date: y", "", "Body two."});
    load_mail("C:\\ONE.QLH");
    open_editor();
    press({cmd(KEY_F9)});
    ASSERT_EQ(win_focused(), WIN_FILES);
    std::vector<std::string> listing = texts_of(WIN_FILES);
    ASSERT_EQ(listing.size(), 2u);
    win_first(WIN_FILES);
    win_cursor_down(WIN_FILES);
    // Nine blanks and the seven characters of the name make the 16 compared; the rest of the entry
    // is left out.
    ASSERT_EQ(std::string(win_item_text(WIN_FILES)).substr(0, 16), "         TWO.QLH");
    press({cmd(KEY_ENTER)});
    EXPECT_EQ(win_focused(), WIN_EDITHDR);
    EXPECT_STREQ(doc_path, "C:\\TWO.QLH");
    // The Date was "y" in the file, so the stamp is applied again to the newly opened document.
    EXPECT_EQ(texts_of(WIN_EDITHDR), (std::vector<std::string>{"Subject: Two", "Date: Mon Dec 21 2026 9:5:3"}));
    press({cmd(KEY_ESC)});
    EXPECT_EQ(texts_of(WIN_HEADER), (std::vector<std::string>{"Subject: Two", "Date: Mon Dec 21 2026 9:5:3"}));
    std::vector<std::string> body = texts_of(WIN_BODY);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body[0], "Body two.");
}

}  // namespace
