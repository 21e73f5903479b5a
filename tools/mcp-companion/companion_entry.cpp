// quorvesti-agent-companion: the console program around companion_main.
#include "tools/mcp-companion/companion_main.h"

int wmain(int argc, wchar_t** argv) { return companion_main(argc, argv); }
