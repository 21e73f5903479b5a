// The file front of the loader: attributes and size checked before the file is opened, and the
// files the JPEG table check refused remembered by identity, so that a preview slot given up
// and asked for again does not read and check the whole file again.
#include <windows.h>
#include <io.h>
#include <stdio.h>
#include <string.h>

#include "ui/image_loader.h"
#include "ui/image_loader_internal.h"

namespace {

// What names one version of one file: a changed or replaced file is checked afresh.
struct FileIdentity {
    DWORD volume;
    DWORD index_high, index_low;
    DWORD size_high, size_low;
    FILETIME written;
};

enum { REFUSED_FILES = 32 };
FileIdentity g_refused[REFUSED_FILES];
unsigned g_refused_count;
unsigned g_refused_next;

bool file_identity(FILE *file, FileIdentity *out)
{
    memset(out, 0, sizeof(*out));
    HANDLE handle = (HANDLE)_get_osfhandle(_fileno(file));
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return false;
    // without a file index the rest could name another file of the same size and time
    if (info.nFileIndexHigh == 0 && info.nFileIndexLow == 0) return false;
    out->volume = info.dwVolumeSerialNumber;
    out->index_high = info.nFileIndexHigh;
    out->index_low = info.nFileIndexLow;
    out->size_high = info.nFileSizeHigh;
    out->size_low = info.nFileSizeLow;
    out->written = info.ftLastWriteTime;
    return true;
}

bool same_identity(const FileIdentity &a, const FileIdentity &b)
{
    return a.volume == b.volume && a.index_high == b.index_high && a.index_low == b.index_low &&
           a.size_high == b.size_high && a.size_low == b.size_low &&
           a.written.dwLowDateTime == b.written.dwLowDateTime && a.written.dwHighDateTime == b.written.dwHighDateTime;
}

bool known_refused(const FileIdentity &id)
{
    for (unsigned i = 0; i < g_refused_count; ++i)
        if (same_identity(g_refused[i], id)) return true;
    return false;
}

// The oldest entry gives way once the table is full.
void remember_refused(const FileIdentity &id)
{
    g_refused[g_refused_next] = id;
    g_refused_next = (g_refused_next + 1) % REFUSED_FILES;
    if (g_refused_count < REFUSED_FILES) ++g_refused_count;
}

}  // namespace

int image_load_file(const wchar_t *path, int box_width, int box_height, DecodedImage *out)
{
    if (out == NULL) return IMAGE_ERR_DECODE;
    memset(out, 0, sizeof(*out));
    if (path == NULL || path[0] == 0) return IMAGE_ERR_FILE;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return IMAGE_ERR_FILE;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return IMAGE_ERR_FILE;
    if (data.nFileSizeHigh != 0 || data.nFileSizeLow > IMAGE_INPUT_MAX) return IMAGE_ERR_TOO_LARGE;
    FILE *file = _wfopen(path, L"rb");
    if (file == NULL) return IMAGE_ERR_FILE;
    FileIdentity id;
    bool identified = file_identity(file, &id);
    if (identified && known_refused(id)) {
        fclose(file);
        return IMAGE_ERR_DECODE;
    }
    bool tables_refused = false;
    int code = image_load_open_file(file, box_width, box_height, out, &tables_refused);
    fclose(file);
    if (tables_refused && identified) remember_refused(id);
    return code;
}
