// What a person sees choosing and editing: F2 in the Email body on a chosen
// folder (the loader refuses it with its own line; the folder is there), and
// the header field's cursor reaching the field's end, where typing is refused.
#include "test_walk_fixture.h"

namespace walk {
namespace {

class Edits : public FilesWalk {};

TEST_F(Edits, F2OnAChosenFolderHandsItToTheLoader) {
    fs::create_directories(mails + "/AAA");
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    ASSERT_TRUE(open_files(t));
    ASSERT_TRUE(go_to(t, "AAA")) << t.screen();
    t.key(e2e::Key::F2);
    ASSERT_TRUE(t.wait_quiet());
    t.key(e2e::Key::Esc);
    ASSERT_TRUE(focused(t, "Email body")) << t.screen();
    t.key(e2e::Key::F2);
    ASSERT_TRUE(t.wait_for_text("C:\\KORVANE\\Mails\\AAA")) << t.screen();
    ASSERT_TRUE(t.wait_quiet());
    EXPECT_FALSE(t.contains("is not there any more")) << t.screen();
    EXPECT_TRUE(t.contains("not a regular file")) << t.screen();
    EXPECT_TRUE(fs::is_directory(mails + "/AAA"));
    EXPECT_TRUE(quit_from(t, 0)) << t.screen();
}

// The Subject line's value "How to use mailterm" is a field of 19 cells.
TEST_F(Edits, RightInAHeaderFieldReachesItsEndWhereTypingIsRefused) {
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    t.key(e2e::Key::F7);
    ASSERT_TRUE(focused(t, "Edit Header")) << t.screen();
    ASSERT_TRUE(t.wait_quiet());
    for (int i = 0; i < 3; ++i) t.key(e2e::Key::Down);
    ASSERT_TRUE(t.wait_quiet());
    const int first = 1 + 9, end = first + 19;
    for (int i = 0; i < 25; ++i) t.key(e2e::Key::Right);
    ASSERT_TRUE(t.wait_quiet());
    int r = -1, c = -1;
    t.cursor(r, c);
    EXPECT_EQ(r, 6);
    EXPECT_EQ(c, end) << "after the last cell";
    t.type("Z");
    ASSERT_TRUE(t.wait_quiet());
    EXPECT_EQ(inner(t, 6), "Subject: How to use mailterm") << "refused at the end\n" << t.screen();
    t.key(e2e::Key::Left);
    ASSERT_TRUE(t.wait_quiet());
    t.cursor(r, c);
    EXPECT_EQ(c, end - 1) << "the last cell";
    t.type("Z");
    ASSERT_TRUE(t.wait_for_text("Subject: How to use mailterZ")) << t.screen();
    t.cursor(r, c);
    EXPECT_EQ(c, end) << "typed into the last cell, the cursor stands at the end";
    t.key(e2e::Key::Esc);
    ASSERT_TRUE(focused(t, "Edit Header")) << t.screen();
    EXPECT_TRUE(quit_from(t, 1)) << t.screen();
}

}  // namespace
}  // namespace walk
