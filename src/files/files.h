#pragma once
// The files manager: the "Files manager" window lists the current directory,
// walks into directories, opens a file as a mail document and picks files into
// the "Files to send" window, whose lines the ZMODEM send command takes.
#include <cstdint>

#include "ui/window.h"

// Kind of the lines this module creates in WIN_FILES and WIN_SENDLIST.
constexpr uint16_t FM_LINE = 258;
// Every files-manager line owns an 82-byte buffer and holds at most 63 characters.
constexpr int FM_TEXT_MAX = 63;

// One node per visited directory and per picked file.
struct FileNode {
    FileNode* next;
    FileNode* prev;
    uint16_t index;     // picked file: the listing index of its entry
    FileNode* dir;      // picked file: the node of its directory
    char name[64];      // directory: full path ending in '\'; picked file: its name
};

extern FileNode* dir_nodes;      // visited directories, most recently used first
extern FileNode* picked_nodes;   // picked files, newest first
extern FileNode* spare_nodes;    // released nodes, taken again first

// The document chosen in the files manager, and the node of the entry last
// chosen with Enter or F2 (null at start); the node keeps the directory it
// was chosen in, so its full path stays known wherever the program walks.
extern char doc_path[64];
extern FileNode* chosen_node;

void fm_list();
void fm_clear_lines(int w);
int16_t fm_files_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2);
int16_t fm_sendlist_proc(int w, uint16_t msg, uint16_t p1, MsgParam p2);
FileNode* fm_current_dir();
int fm_pick(ListItem* line);
int fm_unpick(ListItem* line);
int fm_entry_path(char* dest, int size, ListItem* line);
// The full path of a picked node (its directory's path, then its name), at
// most 63 characters, into dest filled with NULs; "" for no node.
void fm_node_path(char* dest, int size, const FileNode* node);

// Back to the start values: no nodes, no listing, doc_path "TestM.txt".
void files_init();
