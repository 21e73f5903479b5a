// Which attachment paths get a preview or inline playback: by the extension from the last ".",
// without regard to case.
#include <windows.h>
#include <wchar.h>

#include "ui/window_deps.h"

// Sorts paths by name alone, without opening the file: the tail from the last dot, dot included,
// is compared with fixed lists, and NULL or a path without a dot gives false. A dot in a folder
// name does no harm: "C:\a.b\file" yields ".b\file", which matches nothing.
static bool has_extension(const wchar_t *path, const wchar_t *const *set, size_t count)
{
    if (path == NULL) return false;
    const wchar_t *dot = wcsrchr(path, L'.');
    if (dot == NULL) return false;
    for (size_t i = 0; i < count; ++i)
        if (lstrcmpiW(dot, set[i]) == 0) return true;
    return false;
}

static const wchar_t *const k_images[] = {L".png", L".jpg", L".jpeg", L".gif", L".bmp"};
static const wchar_t *const k_videos[] = {L".mp4", L".m4v", L".mov", L".avi", L".wmv",
                                          L".mkv", L".webm", L".mpg", L".mpeg"};

// The count is written by hand and must change together with the list.
bool ui_is_image_path(const wchar_t *path) { return has_extension(path, k_images, 5); }
bool ui_is_video_path(const wchar_t *path) { return has_extension(path, k_videos, 9); }

bool ui_is_media_path(const wchar_t *path)
{
    // A .webp file counts as media, but neither as an image nor as a video.
    static const wchar_t *const webp[] = {L".webp"};
    return ui_is_image_path(path) || ui_is_video_path(path) || has_extension(path, webp, 1);
}
