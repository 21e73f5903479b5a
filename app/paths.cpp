/*
 * Joins paths, measures their root part and creates missing directory chains.
 * fs_create_directories uses path_root_length to skip the part that cannot be created, then makes
 * each level from the top down through create_one. Results are 1 or 0, apart from the root length.
 */
#include "app/paths.h"

#include <windows.h>
#include <wchar.h>

int path_join(wchar_t *out, size_t capacity, const wchar_t *folder, const wchar_t *name)
{
    if (out == NULL || folder == NULL || name == NULL || capacity == 0) return 0;
    size_t folder_len = wcslen(folder);
    size_t name_len = wcslen(name);
    // The 2 covers a separator and the NUL, and is asked for even if folder already ends in a
    // backslash. "C:\a" and "b" need 4 + 1 + 2 = 7 units.
    if (capacity < folder_len + name_len + 2) return 0;
    wmemcpy(out, folder, folder_len);
    size_t pos = folder_len;
    // An empty folder adds no separator, so the result stays the bare name instead of becoming
    // rooted.
    if (folder_len > 0 && folder[folder_len - 1] != L'\\') out[pos++] = L'\\';
    wmemcpy(out + pos, name, name_len);
    out[pos + name_len] = L'\0';
    return 1;
}

static int is_sep(wchar_t c) { return c == L'\\' || c == L'/'; }

// Skips n path components after pos (each ended by a separator or the end).
static size_t skip_components(const wchar_t *path, size_t pos, int n)
{
    for (int i = 0; i < n; ++i) {
        while (path[pos] && !is_sep(path[pos])) ++pos;
        if (path[pos]) ++pos;
    }
    return pos;
}

// Examples: "C:\a" gives 3, "C:a" gives 2, "\\s\h\x" gives 6 and "\\?\C:\a" gives 7.
size_t path_root_length(const wchar_t *path)
{
    if (path == NULL || path[0] == 0) return 0;
    if (is_sep(path[0]) && is_sep(path[1])) {
        // "\\?\C:\..." and "\\?\UNC\server\share\..." and "\\server\share\..."
        if ((path[2] == L'?' || path[2] == L'.') && is_sep(path[3])) {
            size_t pos = 4;
            if ((path[4] == L'U' || path[4] == L'u') && (path[5] == L'N' || path[5] == L'n') &&
                (path[6] == L'C' || path[6] == L'c') && is_sep(path[7]))
                return skip_components(path, 8, 2);
            return skip_components(path, pos, 1);
        }
        return skip_components(path, 2, 2);
    }
    if (path[1] == L':') return is_sep(path[2]) ? 3 : 2;
    if (is_sep(path[0])) return 1;
    return 0;
}

static int create_one(const wchar_t *path)
{
    if (CreateDirectoryW(path, NULL)) return 1;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return 0;
    // A plain file of the same name also reports ERROR_ALREADY_EXISTS, so the attributes decide
    // whether it is a directory.
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
}

int fs_create_directories(const wchar_t *path)
{
    if (path == NULL || path[0] == 0) return 0;
    size_t len = wcslen(path);
    if (len >= 32768) return 0;
    wchar_t buffer[32768];
    wmemcpy(buffer, path, len + 1);
    size_t start = path_root_length(buffer);
    // Cuts the copy at each backslash after the root to create that parent, then restores it. For
    // "C:\a\b" the loop makes "C:\a", and the final call makes the whole path.
    for (size_t i = start; i < len; ++i) {
        if (buffer[i] != L'\\' || i == 0) continue;
        buffer[i] = 0;
        int ok = create_one(buffer);
        buffer[i] = L'\\';
        if (!ok) return 0;
    }
    if (start >= len) {
        // the path is a root itself: it must exist
        DWORD attributes = GetFileAttributesW(path);
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
    }
    return create_one(path);
}
