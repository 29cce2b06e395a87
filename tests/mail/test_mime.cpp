// The MIME header grammar on single header lines, as the reader hands them over.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mail/mail.h"

namespace {

// Feeds single header lines to keytree_parse with mime_tree and checks what comes back. The parser
// follows keywords from node to node, and its handlers put a tag on the line's ListItem and copy
// values into the Mail reached through the header's root. The table gives, for each line, the
// place where parsing stops, the tag and the three stored values. A last test walks the tree
// itself and checks the rules its nodes must keep.
struct MimeCase {
    const char* name;
    std::string line;
    int stop;               // offset keytree_parse returns, -1 for null
    uint16_t tag;
    std::string from, to, date;
};

// Lets GoogleTest print the case name for a failing row in place of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const MimeCase& c) { return os << c.name; }

// Keywords match in any case and may be followed by another keyword. "To: Date: soon" first stores
// "Date: soon" as the To value, then matches "Date:" as well, stops at offset 10, stores "soon"
// and ends with the date's tag. "From: To: x" stops at 6, as nothing further is tried after From.
// A keyword can also match alone: "Message-Foo: x" stops at 8, behind "Message-", with no tag.
const MimeCase mime_cases[] = {
    {"from", "From: ann@x.org", 6, TAG_FROM, "ann@x.org", "", ""},
    {"from_lower", "from: ann", 6, TAG_FROM, "ann", "", ""},
    {"from_no_blank", "FROM:ann", 5, TAG_FROM, "ann", "", ""},
    {"to", "To: bob", 4, TAG_TO, "", "bob", ""},
    {"to_empty", "To:", -1, TAG_TO, "", "", ""},
    {"to_blank_only", "To: ", -1, TAG_TO, "", "", ""},
    {"date", "Date: Tue, 22 Dec 2026", 6, TAG_DATE, "", "", "Tue, 22 Dec 2026"},
    {"to_then_date", "To: Date: soon", 10, TAG_DATE, "", "Date: soon", "soon"},
    {"to_then_from_is_tried", "To: From: x", 10, TAG_FROM, "x", "From: x", ""},
    {"from_then_to_not_tried", "From: To: x", 6, TAG_FROM, "To: x", "", ""},
    {"subject", "Subject: hello", 8, TAG_SUBJECT, "", "", ""},
    {"message_id", "Message-ID: <1@x>", 11, TAG_MESSAGE_ID, "", "", ""},
    {"message_without_id", "Message-Foo: x", 8, 0, "", "", ""},
    {"reply_to", "Reply-To: x", 0, 0, "", "", ""},
    {"unknown", "X-Mailer: y", 0, 0, "", "", ""},
    {"name_leaf", "Name: z", 5, 0, "", "", ""},
    {"boundary", "Boundary: --b", 9, 0, "", "", ""},
    {"cc", "Cc: q", 3, 0, "", "", ""},
    {"mime_version_blank", "MIME-Version: 1.0", 13, 0, "", "", ""},
    {"mime_version_tight", "MIME-Version:1.0", -1, 0, "", "", ""},
    {"content_type_value_tried_after_type", "Content-Type: text/plain", 14, 0, "", "", ""},
    {"content_type_then_length", "Content-Type: length=5", 21, 0, "", "", ""},
    {"content_transfer_encoding", "Content-Transfer-Encoding: 7bit", 26, 0, "", "", ""},
    {"content_description_as_spelt", "Content-Descripion: d", 19, 0, "", "", ""},
    {"content_unknown", "Content-Foo: x", 8, 0, "", "", ""},
    {"media_at_top", "Text/Plain", -1, 0, "", "", ""},
    {"media_later_alternatives", "Text/PlainEnriched", -1, 0, "", "", ""},
    {"multipart", "multipart/alternative", -1, 0, "", "", ""},
    {"external_body_into_media", "Message/External-Body:access-type:localfile", -1, 0, "", "", ""},
    {"ends_on_an_interior_keyword", "Message/External-Body:access-type:local", 39, 0, "", "", ""},
    {"external_body_deep", "Message/External-Body:access-type:mailserver", -1, 0, "", "", ""},
    {"message_partial", "Message/Partial:id=", -1, 0, "", "", ""},
    {"application_octet", "Application:Octet-Stream", -1, 0, "", "", ""},
    {"image_gif", "Image/GIF", -1, 0, "", "", ""},
    {"three_spaces", "   x", 3, 0, "", "", ""},
    {"value_cut_at_63", "From: " + std::string(80, 'v'), 6, TAG_FROM, std::string(63, 'v'), "", ""},
    {"value_of_63", "To: " + std::string(63, 'w'), 4, TAG_TO, "", std::string(63, 'w'), ""},
    {"high_bytes", "From: \xE9\xFE", 6, TAG_FROM, "\xE9\xFE", "", ""},
};

class Mime : public ::testing::TestWithParam<MimeCase> {};

TEST_P(Mime, TagsTheLineAndKeepsTheValues) {
    const MimeCase& c = GetParam();
    keytree_init();
    Mail mail{};
    mail.kind = KIND_MAIL;
    std::memset(mail.from, 'P', sizeof mail.from);   // filled, to show the field is rewritten whole
    mail.from[MAIL_VALUE_SIZE - 1] = '\0';
    // Where no From value is expected the field must read as empty, so the filler is hidden behind
    // a NUL. In the From cases it stays, to show any byte the handler fails to overwrite.
    if (c.from.empty() && c.tag != TAG_FROM) mail.from[0] = '\0';
    Mailheader header{};
    header.kind = KIND_PART;
    // The handlers get the header and not the Mail, so this link is their way to the value fields.
    header.root = &mail;
    ListItem line{};
    // Both objects travel as integers: the header as the context of the parse, the line as the
    // item that receives the tag.
    const char* rest = keytree_parse(mime_tree, reinterpret_cast<uintptr_t>(&header), c.line.c_str(),
                                     reinterpret_cast<uintptr_t>(&line), nullptr);
    EXPECT_EQ(rest ? static_cast<int>(rest - c.line.c_str()) : -1, c.stop);
    EXPECT_EQ(line.tag, c.tag);
    EXPECT_EQ(std::string(mail.from), c.from);
    EXPECT_EQ(std::string(mail.to), c.to);
    EXPECT_EQ(std::string(mail.date), c.date);
    // The field ends in NULs from the value to its last byte.
    for (const char* field : {mail.to, mail.date}) {
        for (size_t i = std::strlen(field); i < MAIL_VALUE_SIZE; ++i) EXPECT_EQ(field[i], '\0') << i;
    }
    // Only a From line rewrites this field; in the other cases the filler is still there behind
    // the first NUL.
    if (c.tag == TAG_FROM) {
        for (size_t i = std::strlen(mail.from); i < MAIL_VALUE_SIZE; ++i) EXPECT_EQ(mail.from[i], '\0') << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, Mime, ::testing::ValuesIn(mime_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MimeTree, EveryKeywordIsUpperCaseAndEveryPathEnds) {
    // Walks the whole graph; a shared tail is reached more than once, a cycle never.
    int nodes = 0;
    // Goes along `next` in a loop and down `child` by recursion. `nodes` refers to the test's
    // counter, so all levels add to one total, and a shared tail counts once for each path that
    // reaches it.
    struct Walk {
        int& nodes;
        void operator()(const KeyNode* n, int depth) {
            // The depth grows with each child followed, so a child link leading back up runs into
            // this bound and does not recurse without end.
            ASSERT_LT(depth, 12) << "the tree loops";
            for (; n; n = n->next) {
                ++nodes;
                // These two must stop the walk, because the loop below reads through the keyword.
                ASSERT_NE(n->keyword, nullptr);
                ASSERT_NE(n->keyword[0], '\0');
                // The text of a line may come in any case, so a keyword is kept in the form
                // key_upcase gives, which must leave it unchanged.
                for (const char* k = n->keyword; *k; ++k) EXPECT_EQ(*k, static_cast<char>(key_upcase(*k))) << n->keyword;
                EXPECT_EQ(n->spare, 0);
                ASSERT_NE(n->handler, nullptr) << n->keyword;
                if (n->child) (*this)(n->child, depth + 1);
            }
        }
    } walk{nodes};
    walk(mime_tree, 0);
    // Guards against a walk that passes because it met hardly any nodes.
    EXPECT_GT(nodes, 60);
}

}  // namespace
