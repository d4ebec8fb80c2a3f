// velmora-server: the stream controller and its HTTP server in a console, without the desktop shell.
#include "server/console_main.h"

int main(int argc, char** argv) { return velmora::console_main(argc, argv); }
