// tesmiro-assistant: talk to the Tesmiro Assistant from a terminal.
#include "cli/root.h"

int main(int argc, char** argv) { return cli::execute(argc, argv, TA_VERSION); }
