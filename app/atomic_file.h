#pragma once
#include <stddef.h>

// Writes the whole file through "<path>.tmp" and a write-through replace: readers see the old
// or the new content, and the committed file carries normal attributes. 1 ok, 0 failure.
int file_write_atomic(const wchar_t *path, const void *bytes, size_t length);
