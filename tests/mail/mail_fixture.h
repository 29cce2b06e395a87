#pragma once
// A test machine with drive C: on a TempDrive of its own, the window table
// and the mail documents at their start values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mail/mail.h"
#include "pc/dos/dos.h"
#include "pc/machine.h"
#include "support/temp_drive.h"
#include "ui/window.h"

class MailTest : public ::testing::Test {
public:
    TempDrive drive{"mt-mail"};
    const std::filesystem::path dir = drive.root;

    void SetUp() override {
        machine_reset_for_test();
        ASSERT_TRUE(drive.map());
        ui_init();
        keytree_init();
        mail_init();
    }
    void TearDown() override {
        mail_init();
    }

    void write(const std::string& name, const std::string& bytes) {
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    static std::vector<ListItem*> items(int w) {
        std::vector<ListItem*> out;
        ListItem* p = win_table[w].first_visible;
        if (!p) return out;
        while (p->prev) p = p->prev;
        for (; p; p = p->next) out.push_back(p);
        return out;
    }
    // A line the loader made points into the document's text store or its
    // values; a window drawn without lines shows a placeholder of its own.
    static bool from_mail(const ListItem* item, const Mail* mail) {
        const char* t = item->text;
        if (!t) return false;
        for (const Text* c = mail->chunks; c; c = c->older)
            if (t >= c->data && t < c->data + TEXT_CHUNK_SIZE) return true;
        for (const char* v : {mail->from, mail->to})
            if (t >= v && t < v + MAIL_VALUE_SIZE) return true;
        return false;
    }
    static std::vector<ListItem*> loaded(int w, const Mail* mail = &view_mail) {
        std::vector<ListItem*> out;
        for (ListItem* p : items(w)) {
            if (from_mail(p, mail)) out.push_back(p);
            else if (p->text == MAIL_NOTE_NO_MEMORY || p->text == MAIL_NOTE_TOO_MANY_LINES) continue;
            else EXPECT_STREQ(p->text ? p->text : "", "") << "window " << w << " holds a line of its own";
        }
        return out;
    }
    static std::vector<std::string> texts(int w, const Mail* mail = &view_mail) {
        std::vector<std::string> out;
        for (ListItem* p : loaded(w, mail)) out.emplace_back(p->text);
        return out;
    }
    // Every line of a window, the loader's own notes included.
    static std::vector<std::string> shown(int w) {
        std::vector<std::string> out;
        for (ListItem* p : items(w)) out.emplace_back(p->text ? p->text : "");
        return out;
    }
    static std::vector<uint16_t> tags(int w, const Mail* mail = &view_mail) {
        std::vector<uint16_t> out;
        for (ListItem* p : loaded(w, mail)) out.push_back(p->tag);
        return out;
    }
};
