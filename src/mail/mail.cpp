// Mail documents: the text store and the loader.
#include "mail/mail.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

Mail help_mail;
Mail view_mail;
FileList file_list;
File* last_loaded = nullptr;
const char MAIL_NOTE_NO_MEMORY[] = "-- Out of memory: the rest of this document is not shown --";
const char MAIL_NOTE_TOO_MANY_LINES[] = "-- Too many lines: the rest of this document is not shown --";

namespace {

int text_fail_count = -1;

Text* text_new() {
    if (text_fail_count == 0) return nullptr;
    if (text_fail_count > 0) --text_fail_count;
    return static_cast<Text*>(std::calloc(1, sizeof(Text)));
}

// Parts carry no resources of their own, so plain storage serves both kinds.
template <class Part>
Part* part_new(Mail* mail, int window) {
    void* place = std::calloc(1, sizeof(Part));
    if (!place) return nullptr;
    Part* part = new (place) Part{};
    part->kind = KIND_PART;
    part->root = mail;
    part->parent = mail;
    part->window = static_cast<int16_t>(window);
    Mbase** tail = &mail->children;
    while (*tail) tail = &(*tail)->next;
    *tail = part;
    return part;
}

// Earlier loads' parts are read by nothing; only the last one is kept.
void trim_children(Mail* mail) {
    Mbase* part = mail->children;
    if (!part) return;
    while (part->next) {
        Mbase* next = part->next;
        std::free(part);
        part = next;
    }
    mail->children = part;
}

void free_chunks(Text* t, Text* Text::*link) {
    while (t) {
        Text* next = t->*link;
        std::free(t);
        t = next;
    }
}

// The byte reader's next byte. Once the data has ended (an 0xFF byte is an
// end too), it stays ended for the rest of the load, so the body never reads
// on past an end met inside the header.
inline uint8_t peek(Mail* mail) { return mail->io && !mail->ended ? io_peek(mail->io) : IO_END; }
inline uint8_t get(Mail* mail) { return mail->io && !mail->ended ? io_get(mail->io) : IO_END; }

// Ends the line being stored in t with NUL and returns the reader's verdict.
int16_t end_line(Mail* mail, Text* t, uint16_t count, uint8_t ender) {
    *t->write++ = '\0';
    ++count;
    t->count = static_cast<uint16_t>(t->write - t->start);
    if (t->write <= t->limit) *t->write = '\0';
    if (ender != IO_END) return static_cast<int16_t>(count);
    mail->ended = 1;
    return MAIL_END;
}

// Counts the window lines from first to last against the load's allowance.
void count_lines(Mail* mail, ListItem* first, ListItem* last) {
    uint32_t n = 1;
    for (ListItem* p = first; p && p != last; p = p->next) ++n;
    if (n >= mail->lines_left) {
        mail->lines_left = 0;
        mail->stop = MAIL_STOP_LINES;
    } else {
        mail->lines_left -= n;
    }
}

void add_value_line(int w, char* value) {
    ListItem* item = win_add_line(w, value, static_cast<int16_t>(std::strlen(value)));
    if (item) win_wrap_line(w, item, 76);
}

}  // namespace

void text_fail_after(int count) { text_fail_count = count < 0 ? -1 : count; }

void text_reset(Text* text) {
    text->write = text->data;
    text->start = text->data;
    text->mark = text->data;
    text->limit = text->data + TEXT_CHUNK_SIZE - 1;
    text->count = 0;
    text->data[0] = '\0';
}

Text* text_attach(Text* text, Mail* mail) {
    text_reset(text);
    text->newer = nullptr;
    text->older = mail->chunks;
    if (mail->chunks) mail->chunks->newer = text;
    mail->chunks = text;
    return text;
}

Text* text_get(Mail* mail) {
    Text* t = mail->spare;
    if (t) {
        mail->spare = t->newer;
        t->newer = nullptr;
        t->older = nullptr;
        return t;
    }
    return text_new();
}

TextSpan text_take(Text* text) {
    TextSpan span{text->mark, static_cast<uint16_t>(text->write - text->mark)};
    text->mark = text->write;
    return span;
}

uint16_t text_space(const Text* text) { return static_cast<uint16_t>(text->limit - text->mark + 1); }

int16_t text_read_line(Text*, Mail* mail) {
    Text* t = mail->chunks;
    if (!t) return MAIL_NO_MEMORY;
    // A line starts at the mark: what an earlier read stored and nobody took
    // (a read stopped for want of memory) goes, so the room is really free.
    t->write = t->mark;
    unsigned char previous = ' ';   // drops the blanks at the start of the line
    uint16_t count = 0;
    uint16_t room = text_space(t);
    for (;;) {
        while (count < room) {
            uint8_t c = peek(mail);
            if (c == '\r' || c == IO_END) {
                get(mail);
                return end_line(mail, t, count, c);
            }
            get(mail);
            if (c == ' ' || c == '\t' || c == '\n') {
                if (previous == ' ') continue;
                c = ' ';
            }
            *t->write++ = static_cast<char>(c);
            previous = c;
            ++count;
        }
        if (t->mark == t->start) {
            // The line fills a whole chunk: it keeps what fits with its NUL,
            // and the rest of it, up to its end, is passed over.
            --t->write;
            --count;
            uint8_t c;
            do c = get(mail);
            while (c != '\r' && c != IO_END);
            return end_line(mail, t, count, c);
        }
        Text* fresh = text_get(mail);
        if (!fresh) return MAIL_NO_MEMORY;
        text_attach(fresh, mail);
        std::memcpy(fresh->start, t->mark, count);
        fresh->write = fresh->start + count;
        fresh->count = count;
        // The old chunk gives the line back; its mark may stand just past
        // its last byte when the line before filled it exactly.
        t->write = t->mark;
        if (t->mark <= t->limit) *t->mark = '\0';
        t->count = static_cast<uint16_t>(t->write - t->start);
        t = fresh;
        room = text_space(t);
    }
}

int16_t mail_read_header(Mail* mail, int window) {
    Mailheader* header = part_new<Mailheader>(mail, window);
    if (!header || !mail->chunks) {
        mail->stop = MAIL_STOP_MEMORY;
        return MAIL_NO_MEMORY;
    }
    uint16_t budget = text_space(mail->chunks);
    for (uint16_t n = 0; n < budget && !mail->stop; ++n) {
        int16_t got = text_read_line(mail->chunks, mail);
        if (got == MAIL_NO_MEMORY) {
            mail->stop = MAIL_STOP_MEMORY;
            return got;
        }
        if (got == MAIL_END) {
            // The unfinished last line is dropped, so the body does not show it.
            Text* t = mail->chunks;
            t->write = t->mark;
            if (t->mark <= t->limit) *t->mark = '\0';
            t->count = static_cast<uint16_t>(t->write - t->start);
            return got;
        }
        TextSpan line = text_take(mail->chunks);
        if (!header->text) header->text = line.text;
        header->length = static_cast<uint16_t>(header->length + line.length);
        if (got > 1) {
            ListItem* item = win_add_line(window, line.text, static_cast<int16_t>(line.length));
            if (!item) {
                mail->stop = MAIL_STOP_MEMORY;
                return MAIL_NO_MEMORY;
            }
            ListItem* last = win_wrap_line(window, item, 0);
            count_lines(mail, item, last);
            keytree_parse(mime_tree, reinterpret_cast<uintptr_t>(header), line.text,
                          reinterpret_cast<uintptr_t>(last), nullptr);
            continue;
        }
        // The blank line ends the header; the body starts after it.
        if (peek(mail) == '\n') get(mail);
        mail->text = header->text;
        mail->length = header->length;
        add_value_line(WIN_SOURCE, mail->from);
        add_value_line(WIN_DEST, mail->to);
        return MAIL_OK;
    }
    return MAIL_NO_MEMORY;
}

int16_t mail_read_body(Mail* mail, int window) {
    Mailbody* body = part_new<Mailbody>(mail, window);
    if (!body || !mail->chunks) {
        mail->stop = MAIL_STOP_MEMORY;
        return MAIL_NO_MEMORY;
    }
    while (!mail->stop) {
        int16_t got = text_read_line(mail->chunks, mail);
        if (got == MAIL_NO_MEMORY) {
            mail->stop = MAIL_STOP_MEMORY;
            return got;
        }
        TextSpan line = text_take(mail->chunks);
        if (!body->text) body->text = line.text;
        body->length = static_cast<uint16_t>(body->length + line.length);
        ListItem* item = win_add_line(window, line.text, static_cast<int16_t>(line.length));
        if (!item) {
            mail->stop = MAIL_STOP_MEMORY;
            return MAIL_NO_MEMORY;
        }
        count_lines(mail, item, win_wrap_line(window, item, 0));
        if (got == MAIL_END) return MAIL_END;
    }
    return MAIL_NO_MEMORY;
}

namespace {

File* load_document(Mail* mail, FileList* list, const char* path) {
    mail->stop = 0;
    File* file = filelist_find(list, path);
    if (!file) file = filelist_open(list, path);
    if (!file) {
        if (path && std::strlen(path) <= FILE_NAME_MAX) mail->stop = MAIL_STOP_MEMORY;
        return nullptr;
    }
    if (!file->io) file->io = io_new();
    if (!file->io) {
        mail->stop = MAIL_STOP_MEMORY;
        return nullptr;
    }
    // A file changed on disk since its blocks were read is read again.
    file_refresh(file);
    mail->file = file;
    mail->io = file->io;
    file_set_access(file, "rb+");

    // The chunks go back oldest first, so the spare list starts with the newest.
    Text* t = mail->chunks;
    while (t && t->older) t = t->older;
    while (t) {
        Text* newer = t->newer;
        t->older = nullptr;
        t->newer = mail->spare;
        mail->spare = t;
        t = newer;
    }
    mail->chunks = nullptr;
    // The values belong to the document being loaded, not to the one before.
    std::memset(mail->from, 0, sizeof mail->from);
    std::memset(mail->to, 0, sizeof mail->to);
    std::memset(mail->date, 0, sizeof mail->date);
    mail->text = nullptr;
    mail->length = 0;
    mail->ended = 0;

    if (file->read_flag) {
        io_attach(mail->io, file, 0);
        uint32_t size = file->size > 0 ? static_cast<uint32_t>(file->size) : 0;
        mail->lines_left = MAIL_LINES_BASE + size / MAIL_BYTES_PER_LINE;
        Text* first = text_get(mail);
        if (!first) {
            mail->stop = MAIL_STOP_MEMORY;
            return file;
        }
        text_attach(first, mail);
        text_reset(first);
        mail_read_header(mail, WIN_HEADER);
        if (!mail->stop) mail_read_body(mail, WIN_BODY);
    }
    return file;
}

}  // namespace

File* mail_load(Mail* mail, FileList* list, const char* path) {
    // Held through the load, so the line telling why it stopped has an item
    // even when memory ran out.
    ListItem* kept = item_new();
    File* file = load_document(mail, list, path);
    item_release(kept);
    if (mail->stop == MAIL_STOP_MEMORY) {
        win_add_line(WIN_BODY, MAIL_NOTE_NO_MEMORY, -1);
    } else if (mail->stop == MAIL_STOP_LINES) {
        win_add_line(WIN_BODY, MAIL_NOTE_TOO_MANY_LINES, -1);
    } else if (!file && path) {
        win_printf(WIN_BODY, "Cannot open, name too long: %s", path);
    } else if (file && !file->handle && file->open_error != 0 && file->open_error != DOS_E_NOT_FOUND &&
               file->open_error != DOS_E_NO_PATH) {
        win_printf(WIN_BODY, "Cannot open, %s: %s", dos_error_text(file->open_error), path);
    }
    return file;
}

void load_intro(const char* path) {
    win_clear(WIN_HELP);
    win_clear(WIN_BODY);
    win_clear(WIN_SOURCE);
    win_clear(WIN_DEST);
    win_clear(WIN_HEADER);
    trim_children(&help_mail);
    last_loaded = mail_load(&help_mail, &file_list, path);
    std::swap(win_table[WIN_BODY].first_visible, win_table[WIN_HELP].first_visible);
    win_redraw(WIN_HELP);
}

void load_mail(const char* path) {
    win_clear(WIN_BODY);
    win_clear(WIN_SOURCE);
    win_clear(WIN_DEST);
    win_clear(WIN_HEADER);
    trim_children(&view_mail);
    last_loaded = mail_load(&view_mail, &file_list, path);
    win_redraw(WIN_SOURCE);
    win_redraw(WIN_DEST);
    win_redraw(WIN_BODY);
}

void mail_build(Mail* mail) {
    *mail = Mail{};
    mail->kind = KIND_MAIL;
    mail->lines_left = MAIL_LINES_BASE;
    Text* first = text_new();
    if (first) text_attach(first, mail);
}

namespace {

void mail_release(Mail* mail) {
    Text* newest = mail->chunks;
    while (newest && newest->newer) newest = newest->newer;
    free_chunks(newest, &Text::older);
    free_chunks(mail->spare, &Text::newer);
    for (Mbase* part = mail->children; part;) {
        Mbase* next = part->next;
        std::free(part);
        part = next;
    }
    *mail = Mail{};
}

// The documents exist before the main function runs.
struct MailStart {
    MailStart() {
        mail_build(&help_mail);
        mail_build(&view_mail);
    }
} mail_start;

}  // namespace

void mail_init() {
    mail_release(&help_mail);
    mail_release(&view_mail);
    filelist_release(&file_list);
    last_loaded = nullptr;
    text_fail_count = -1;
    store_init();
    mail_build(&help_mail);
    mail_build(&view_mail);
}
