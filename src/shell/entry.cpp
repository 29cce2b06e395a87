// Program entry, shared by the four builds; port_build.cpp holds the port number.
#include "pc/machine.h"
#include "shell/shell.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
    // Registered before the machine, so it runs after the terminal is back.
    shell_register_exit_notes();
    if (!machine_start()) return 255;
    return shell_main(argc, argv);
}
