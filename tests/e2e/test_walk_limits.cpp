// Files that are not what they seem, met by the whole program in a real
// terminal: fifos where a document or the settings file should be, and a
// document that changes on the disk while the program runs.
#include "test_walk_fixture.h"

namespace walk {
namespace {

class Limits : public FilesWalk {
protected:
    void SetUp() override {
        FilesWalk::SetUp();
        fs::create_directories(mails);
    }
};

// A fifo nobody writes: opening it the ordinary way would never return, and
// the program would not even end by a signal.
TEST_F(Limits, ASettingsFileThatIsAFifoIsLeftAloneWithALine) {
    ASSERT_EQ(mkfifo((mails + "/Quilbex.ini").c_str(), 0600), 0);
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options())) << t.screen();
    EXPECT_TRUE(t.wait_for_text("Quilbex.ini is not a regular file: left alone")) << t.screen();
    EXPECT_TRUE(fs::is_fifo(mails + "/Quilbex.ini"));
    EXPECT_TRUE(quit_from(t, 0)) << t.screen();
}

TEST_F(Limits, AFifoChosenWithF2IsRefusedWithALineAndTheProgramGoesOn) {
    ASSERT_EQ(mkfifo((mails + "/PIPE.QLH").c_str(), 0600), 0);
    write_file(mails + "/NOTE.QLH", "From: Ann <ann@here>\r\rthe note\r");
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    ASSERT_TRUE(open_files(t));
    ASSERT_TRUE(go_to(t, "PIPE.QLH")) << t.screen();
    t.key(e2e::Key::F2);
    // Enter on it loads nothing either.
    t.key(e2e::Key::Enter);
    ASSERT_TRUE(t.wait_quiet());
    EXPECT_TRUE(focused(t, "Files manager")) << t.screen();
    t.key(e2e::Key::Esc);
    ASSERT_TRUE(focused(t, "Email body")) << t.screen();
    t.key(e2e::Key::F2);
    EXPECT_TRUE(t.wait_for_text("Cannot open, not a regular file: C:\\KORVANE\\Mails\\PIPE.QLH")) << t.screen();
    // Still at the user's service: another document opens.
    ASSERT_TRUE(open_files(t));
    ASSERT_TRUE(enter_on(t, "NOTE.QLH")) << t.screen();
    EXPECT_TRUE(t.wait_for_text("the note")) << t.screen();
    EXPECT_TRUE(t.wait_for_row_text(1, "Ann <ann@here>")) << t.screen();
    EXPECT_TRUE(quit_from(t, 0)) << t.screen();
}

TEST_F(Limits, ADocumentRewrittenOnTheDiskShowsItsNewTextWhenOpenedAgain) {
    write_file(mails + "/DOC.QLH", "From: Old Sender <old@here>\r\rthe old text of the document\r");
    e2e::Terminal t;
    ASSERT_TRUE(start(t, options()));
    ASSERT_TRUE(open_files(t));
    ASSERT_TRUE(go_to(t, "DOC.QLH")) << t.screen();
    t.key(e2e::Key::F2);
    t.key(e2e::Key::Enter);
    ASSERT_TRUE(t.wait_for_text("the old text of the document")) << t.screen();
    // The same length, so only the time and the contents tell.
    write_file(mails + "/DOC.QLH", "From: New Sender <new@here>\r\rthe new text of the document\r");
    ASSERT_TRUE(focused(t, "Email body")) << t.screen();
    t.key(e2e::Key::F2);
    EXPECT_TRUE(t.wait_for_text("the new text of the document")) << t.screen();
    EXPECT_TRUE(t.wait_for_row_text(1, "New Sender <new@here>")) << t.screen();
    EXPECT_FALSE(t.contains("the old text")) << t.screen();
    EXPECT_TRUE(quit_from(t, 0)) << t.screen();
}

}  // namespace
}  // namespace walk
