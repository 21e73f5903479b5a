#pragma once
// The shot programs' side of tests/support/shots.sh: a program prints "shot NAME ..." and waits
// until the driving script has taken the screenshot and made NAME.ack in the folder.
#include <windows.h>

void shot_ack_set_folder(const wchar_t *folder);
// 1 when NAME.ack exists.
int shot_acked(const char *name);
// Waits up to the seconds for NAME.ack; 1 when it came.
int shot_wait_ack(const char *name, int seconds);

// The high-contrast scheme of the shots (window and button face black, text white, highlight
// RGB 26, 235, 255) set in this process, and the colours it replaced put back.
void shot_set_contrast_scheme(void);
void shot_restore_scheme(void);
