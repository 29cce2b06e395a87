// The one translation unit that differs between mailterm-com1 .. mailterm-com4.
#include "shell/shell.h"

#ifndef MAILTERM_PORT_ENTRY
#error "MAILTERM_PORT_ENTRY (0..3) names the build's port"
#endif

const int build_port_entry = MAILTERM_PORT_ENTRY;
