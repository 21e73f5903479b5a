// The file front of the loader: attributes and size checked before the file is opened.
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "ui/image_loader.h"
#include "ui/image_loader_internal.h"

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
    int code = image_load_open_file(file, box_width, box_height, out);
    fclose(file);
    return code;
}
