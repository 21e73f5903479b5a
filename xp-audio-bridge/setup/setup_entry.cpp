// quorvesti-xp-audio-setup: the console program around setup_main.
#include "setup_flow.h"

int wmain(int argc, wchar_t **argv) { return setup_main(argc, argv); }
