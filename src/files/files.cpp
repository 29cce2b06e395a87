// The files manager: listing, walking into directories, opening and picking.
#include "files/files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mail/mail.h"
#include "pc/dos/dos.h"

FileNode* dir_nodes = nullptr;
FileNode* picked_nodes = nullptr;
FileNode* spare_nodes = nullptr;
char doc_path[64] = "TestM.txt";
FileNode* chosen_node = nullptr;

namespace {

constexpr uint8_t LIST_MASK = DOS_A_RDONLY | DOS_A_HIDDEN | DOS_A_SYSTEM | DOS_A_DIR | DOS_A_ARCH;
constexpr int LINE_BUFFER_SIZE = 82;

// The names of the entries of the last listing, by listing index, and the
// directory they were listed in. A line shows a name cut to 63 characters and
// right-aligned, so a name with blanks or a long one is taken from here.
std::vector<std::string> listing_names;
FileNode* listing_dir = nullptr;

// Whether the current directory's node holds the whole path with its closing
// backslash; a path that had to be cut names another place, so nothing is
// picked from it.
bool current_dir_whole = false;

// Buffers of deleted files-manager lines, given to new lines first. Every
// node and buffer ever made stays listed here: nothing is freed, and a reset
// for a test leaves them reachable.
std::vector<char*> spare_buffers;
std::vector<char*>& all_buffers = *new std::vector<char*>;
std::vector<FileNode*>& all_nodes = *new std::vector<FileNode*>;

FileNode* take_node() {
    FileNode* node = spare_nodes;
    if (node) {
        spare_nodes = node->next;
    } else {
        node = new FileNode;
        all_nodes.push_back(node);
    }
    node->next = nullptr;
    node->prev = nullptr;
    node->index = 0;
    node->dir = nullptr;
    node->name[0] = '\0';
    return node;
}

void push_front(FileNode*& list, FileNode* node) {
    node->prev = nullptr;
    node->next = list;
    if (list) list->prev = node;
    list = node;
}

void unlink(FileNode*& list, FileNode* node) {
    if (node->prev) node->prev->next = node->next;
    else list = node->next;
    if (node->next) node->next->prev = node->prev;
    node->next = node->prev = nullptr;
}

void release_node(FileNode* node) {
    node->prev = nullptr;
    node->next = spare_nodes;
    spare_nodes = node;
}

bool is_placeholder(const ListItem* item) {
    return item && item->kind == ITEM_PLAIN && (!item->text || item->text[0] == '\0');
}

// An empty plain line at the start of a list is the one the window system
// makes for a window drawn without a list; it names no entry, so it goes.
// With only_alone, it goes only when it is the whole list.
void drop_placeholders(int w, bool only_alone = false) {
    Window& win = win_table[w & 31];
    ListItem* head = win.first_visible;
    if (!head) return;
    while (head->prev) head = head->prev;
    if (only_alone && head->next) return;
    while (is_placeholder(head)) {
        ListItem* next = head->next;
        if (win.first_visible == head) win.first_visible = next;
        if (next) next->prev = nullptr;
        item_release(head);
        head = next;
    }
}

ListItem* new_line(int w) {
    char* buffer;
    if (!spare_buffers.empty()) {
        buffer = spare_buffers.back();
        spare_buffers.pop_back();
    } else {
        buffer = new char[LINE_BUFFER_SIZE];
        all_buffers.push_back(buffer);
    }
    std::memset(buffer, 0, LINE_BUFFER_SIZE);
    ListItem* line = win_add_line(w, buffer, 64);
    if (!line) {
        spare_buffers.push_back(buffer);
        return nullptr;
    }
    line->kind = FM_LINE;
    line->text = buffer;
    line->user = nullptr;
    return line;
}

// The first word of a line's text: leading blanks skipped, up to the next blank.
std::string first_word(const ListItem* line) {
    const char* p = line->text ? line->text : "";
    while (*p == ' ') ++p;
    const char* end = p;
    while (*end && *end != ' ' && *end != '\r') ++end;
    return std::string(p, end);
}

// The name of the entry a listing line stands for: the listed name when the
// line still shows it in the current directory, else the line's first word.
std::string entry_name(const ListItem* line, const FileNode* dir) {
    if (line->kind == FM_LINE && dir == listing_dir && line->tag < listing_names.size() && line->text) {
        const std::string& name = listing_names[line->tag];
        const char* p = line->text;
        while (*p == ' ') ++p;
        size_t shown = std::strlen(p);
        if (shown > 0 && std::strncmp(p, name.c_str(), std::min(shown, name.size())) == 0) return name;
    }
    return first_word(line);
}

bool is_fm_line(const ListItem* line) { return line && line->kind == FM_LINE; }

void recycle_buffer(ListItem* line) {
    if (is_fm_line(line) && line->text) spare_buffers.push_back(line->text);
}

// Takes one line out of a window's list for good; its buffer serves again.
void remove_line(int w, ListItem* line) {
    Window& win = win_table[w & 31];
    if (line->prev) line->prev->next = line->next;
    if (line->next) line->next->prev = line->prev;
    if (win.first_visible == line) win.first_visible = line->next ? line->next : line->prev;
    line->next = line->prev = nullptr;
    recycle_buffer(line);
    item_release(line);
}

ListItem* head_of(int w) {
    ListItem* head = win_table[w & 31].first_visible;
    while (head && head->prev) head = head->prev;
    return head;
}

// The DOS path of the current directory, or "" when it does not fit.
std::string current_path() {
    char cwd[256];
    if (dos_getcwd(cwd, sizeof cwd) != 0) return std::string();
    return cwd;
}

// A current directory removed behind the program's back cannot be listed or
// left by "..": the nearest directory above it that still exists becomes
// current. Gives the path of the directory that went, "" when none did.
std::string leave_vanished_directory() {
    std::string path = current_path();
    if (path.empty() || dos_chdir(path.c_str()) == 0) return std::string();
    std::string up = path;
    while (up.size() > 3) {
        size_t cut = up.find_last_of('\\');
        up.erase(cut < 3 ? 3 : cut);
        if (dos_chdir(up.c_str()) == 0) break;
    }
    return path;
}

bool listable() {
    DosFind find;
    if (dos_findfirst("*.*", &find, LIST_MASK) != 0) return false;
    while (dos_findnext(&find) == 0) {
    }
    return true;
}

const char* const erase_box[] = {
    "",
    "    You shall definitively",
    "       erase this file!",
    "       RET = Yes, ....",
};

}  // namespace

FileNode* fm_current_dir() {
    char cwd[256];
    if (dos_getcwd(cwd, sizeof cwd) != 0) cwd[0] = '\0';
    size_t full = std::strlen(cwd);
    char path[64];
    std::snprintf(path, sizeof path, "%.63s", cwd);
    size_t n = std::strlen(path);
    if (n < 62 && (n == 0 || path[n - 1] != '\\')) {
        path[n++] = '\\';
        path[n] = '\0';
    }
    current_dir_whole = full <= 63 && n > 0 && path[n - 1] == '\\';

    for (FileNode* node = dir_nodes; node; node = node->next) {
        if (std::strcmp(node->name, path) == 0) {
            if (node != dir_nodes) {
                unlink(dir_nodes, node);
                push_front(dir_nodes, node);
            }
            return node;
        }
    }
    FileNode* node = take_node();
    push_front(dir_nodes, node);
    std::memcpy(node->name, path, sizeof node->name);
    node->name[63] = '\0';
    return node;
}

void fm_clear_lines(int w) {
    win_first(w);
    for (ListItem* line = win_table[w & 31].first_visible; line; line = line->next) {
        if (is_fm_line(line) && line->text) line->text[0] = '\0';
    }
}

void fm_list() {
    std::string gone = leave_vanished_directory();
    FileNode* dir = fm_current_dir();
    listing_dir = dir;
    listing_names.clear();

    // Every listing starts from an empty list: lines of the files manager are
    // reused in order, anything else goes, and what is left after the last
    // entry goes too, so no line names what this directory does not hold.
    win_first(WIN_FILES);
    for (ListItem* line = head_of(WIN_FILES); line;) {
        ListItem* after = line->next;
        if (!is_fm_line(line)) remove_line(WIN_FILES, line);
        line = after;
    }
    DosFind find;
    int found = dos_findfirst("*.*", &find, LIST_MASK);
    ListItem* next = head_of(WIN_FILES);
    while (next && !is_fm_line(next)) next = next->next;
    uint16_t index = 0;
    while (found == 0) {
        unsigned month = (find.date >> 5) & 0x0F, day = find.date & 0x1F, year = (find.date >> 9) + 80;
        unsigned hour = find.time >> 11, minute = (find.time >> 5) & 0x3F, second = (find.time & 0x1F) * 2;
        // A line keeps 63 characters, so a longer name is cut there already.
        if (find.attrib == DOS_A_DIR) {
            std::snprintf(edit_buffer, sizeof edit_buffer, "%16.63s <dir>          %.2d-%.2d-%.2d %.2d:%.2d:%.2d",
                          find.name, month, day, year, hour, minute, second);
        } else {
            long size = (find.attrib & DOS_A_DIR) ? 0L : static_cast<long>(find.size);
            std::snprintf(edit_buffer, sizeof edit_buffer, "%16.63s %8ld bytes %.2d-%.2d-%.2d %.2d:%.2d:%.2d %c%c%c",
                          find.name, size, month, day, year, hour, minute, second,
                          (find.attrib & DOS_A_HIDDEN) ? 'h' : '-', (find.attrib & DOS_A_SYSTEM) ? 's' : '-',
                          (find.attrib & DOS_A_RDONLY) ? 'r' : 'w');
        }
        ListItem* line;
        if (next) {
            line = next;
            next = next->next;
        } else {
            line = new_line(WIN_FILES);
            if (!line) break;
        }
        line->flags = find.attrib;
        line->tag = index++;
        line->user = nullptr;
        item_store(line, FM_TEXT_MAX);
        listing_names.emplace_back(find.name);
        found = dos_findnext(&find);
    }
    while (next) {
        ListItem* after = next->next;
        remove_line(WIN_FILES, next);
        next = after;
    }
    if (!gone.empty()) {
        // The note heads the list; it is no entry, so no key acts on it.
        ListItem* note = win_printf(WIN_FILES, "%.38s is gone; this is %.38s", gone.c_str(), dir->name);
        ListItem* head = head_of(WIN_FILES);
        if (note && head != note) {
            note->prev->next = nullptr;
            note->prev = nullptr;
            note->next = head;
            head->prev = note;
        }
        win_table[WIN_FILES].first_visible = note ? note : head;
    }
    win_first(WIN_FILES);
}

int fm_pick(ListItem* line) {
    if (!line) return 0;
    FileNode* dir = fm_current_dir();
    FileNode* node = take_node();
    node->dir = dir;
    node->index = line->tag;
    std::string name = entry_name(line, dir);
    // The whole path must fit a line; a cut one would name another file.
    if (name.empty() || name.size() >= FM_TEXT_MAX || !current_dir_whole ||
        std::strlen(dir->name) + name.size() > FM_TEXT_MAX) {
        release_node(node);
        return 0;
    }
    std::memcpy(node->name, name.c_str(), name.size() + 1);
    line->user = node;
    push_front(picked_nodes, node);
    return 1;
}

int fm_unpick(ListItem* line) {
    if (!line) return 0;
    FileNode* node = static_cast<FileNode*>(line->user);
    if (!node) {
        FileNode* dir = fm_current_dir();
        std::string word = first_word(line);
        for (FileNode* p = picked_nodes; p; p = p->next) {
            if (p->dir == dir && word == p->name) {
                node = p;
                break;
            }
        }
    }
    if (!node) return 0;
    for (FileNode* p = picked_nodes; p; p = p->next) {
        if (p == node) {
            unlink(picked_nodes, node);
            release_node(node);
            line->user = nullptr;
            return 1;
        }
    }
    return 0;
}

void fm_node_path(char* dest, int size, const FileNode* node) {
    if (!dest || size <= 0) return;
    std::memset(dest, 0, size);
    if (!node) return;
    int limit = size - 1 < FM_TEXT_MAX ? size - 1 : FM_TEXT_MAX;
    int n = 0;
    for (const char* p = node->dir ? node->dir->name : ""; *p && n < limit; ++p) dest[n++] = *p;
    for (const char* p = node->name; *p && n < limit; ++p) dest[n++] = *p;
}

int fm_entry_path(char* dest, int size, ListItem* line) {
    if (!dest || size <= 0 || !fm_pick(line)) return 0;
    fm_node_path(dest, size, static_cast<FileNode*>(line->user));
    return 1;
}

int16_t fm_files_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2) {
    if (msg != MSG_COMMAND) return 0;
    switch (p1) {
    case KEY_ESC:
    case KEY_F9: {
        win_set_frame(WIN_FILES, 3, 1, 21, 78, WF_ALL);
        int back = win_pop_focus();
        win_focus(back);
        win_redraw(back);
        return 1;
    }
    case KEY_ENTER: {
        ListItem* line = win_current(w);
        if (!is_fm_line(line)) return 1;
        if (line->flags & DOS_A_DIR) {
            FileNode* dir = fm_current_dir();
            std::string name = entry_name(line, dir);
            std::snprintf(edit_buffer, sizeof edit_buffer, "%s", name.c_str());
            char before[256];
            bool have_before = dos_getcwd(before, sizeof before) == 0;
            if (!name.empty() && dos_chdir(edit_buffer) == 0) {
                // A directory that cannot be listed offers no way back: leave it.
                if (!listable() && have_before) dos_chdir(before);
            }
            // Emptied whether or not the directory changed: the one listed
            // again may have lost entries since, and a line left over from the
            // last listing would show an entry that is not there.
            fm_clear_lines(WIN_FILES);
            fm_list();
            win_redraw(WIN_FILES);
            return 1;
        }
        if (line->flags & (DOS_A_SYSTEM | DOS_A_VOLUME)) return 1;
        if (!fm_entry_path(doc_path, sizeof doc_path, line)) return 1;
        chosen_node = static_cast<FileNode*>(line->user);
        int back = win_pop_focus();
        win_focus(back);
        load_mail(doc_path);
        if (back == WIN_EDITHDR) win_send(WIN_EDITHDR, MSG_USER0, 0, 0);
        return 1;
    }
    case KEY_F2: {
        ListItem* line = win_current(w);
        if (is_fm_line(line) && fm_entry_path(doc_path, sizeof doc_path, line))
            chosen_node = static_cast<FileNode*>(line->user);
        return 1;
    }
    case KEY_F8:
        win_set_frame(WIN_FILES, 3, 1, 21, 41, WF_ALL);
        win_push_focus(WIN_FILES);
        win_focus(WIN_SENDLIST);
        win_draw_top(WIN_FILES);
        win_redraw(WIN_SENDLIST);
        return 1;
    case KEY_INS: {
        win_set_frame(WIN_FILES, 3, 1, 21, 41, WF_ALL);
        ListItem* line = win_current(w);
        if (is_fm_line(line) && fm_pick(line)) {
            FileNode* node = static_cast<FileNode*>(line->user);
            edit_fill(' ', 255);
            char path[64];
            fm_node_path(path, sizeof path, node);
            std::memcpy(edit_buffer, path, std::strlen(path));
            drop_placeholders(WIN_SENDLIST);
            ListItem* sent = new_line(WIN_SENDLIST);
            item_store(sent, FM_TEXT_MAX);
            sent->user = node;
        }
        win_redraw(WIN_SENDLIST);
        win_redraw(WIN_FILES);
        return 1;
    }
    case KEY_SHIFT_DEL: {
        ListItem* line = win_current(w);
        if (!is_fm_line(line) || !(line->flags & DOS_A_ARCH)) return 1;
        drop_placeholders(WIN_POPUP, true);
        if (!win_table[WIN_POPUP].first_visible) {
            for (const char* text : erase_box) win_add_line(WIN_POPUP, text, -1);
        }
        win_push_focus(WIN_FILES);
        // Enter in the box puts back what lay under it, so save it first; else
        // the box stays drawn, or an older screen comes back in its place.
        win_save_under(WIN_POPUP);
        win_redraw(WIN_POPUP);
        win_focus(WIN_POPUP);
        win_send(WIN_POPUP, MSG_KEY, KEY_F10, 0);
        return 1;
    }
    default:
        return win_default_proc(w, msg, p1, p2);
    }
}

int16_t fm_sendlist_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2) {
    if (msg != MSG_COMMAND) return 0;
    switch (p1) {
    case KEY_ESC:
    case KEY_F8: {
        int back = win_pop_focus();
        win_focus(back);
        win_draw_top(WIN_SENDLIST);
        win_redraw(back);
        return 1;
    }
    case KEY_DEL: {
        ListItem* line = win_current(w);
        if (is_fm_line(line) && fm_unpick(line)) {
            recycle_buffer(line);
            win_delete_line(w);
        }
        win_redraw(w);
        return 1;
    }
    default:
        return win_default_proc(w, msg, p1, p2);
    }
}

void files_init() {
    dir_nodes = picked_nodes = spare_nodes = nullptr;
    std::snprintf(doc_path, sizeof doc_path, "TestM.txt");
    chosen_node = nullptr;
    listing_names.clear();
    listing_dir = nullptr;
    current_dir_whole = false;
    spare_buffers.clear();
}
