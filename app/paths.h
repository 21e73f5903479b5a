#pragma once
#include <stddef.h>

// Joins folder and name with one backslash; capacity in UTF-16 units. 1 ok, 0 failure.
int path_join(wchar_t *out, size_t capacity, const wchar_t *folder, const wchar_t *name);
// Creates every missing directory of the path. Roots ("C:\", "\\server\share\", "\\?\C:\")
// are never created.
int fs_create_directories(const wchar_t *path);
// Index of the first character after the path's root (0 for a relative path). No platform calls.
size_t path_root_length(const wchar_t *path);
