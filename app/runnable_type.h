#pragma once
// File types that Windows starts as programs or that run code when the shell opens them. A peer
// can send any file: the window and the assistant never open one of these for the user.
#include <wchar.h>

// 1 when the path's last name ends in such a type (trailing dots and spaces ignored, as Windows does).
int app_path_is_runnable(const wchar_t *path);
