// The files the program made for the composer: their folders, the list that remembers them (only
// a listed file is ever deleted here) and PNG bytes handed over by other parts.
#include <windows.h>
#include <shlobj.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/diag_log.h"
#include "ui/composer_attach.h"
#include "ui/main_window.h"

// Gives files the composer creates a fresh GUID folder and keeps their paths in a linked list
// until they are deleted or handed on. composer_make_guid_folder builds the folder,
// composer_make_image_path names an image in it, and composer_attach_png_bytes writes the bytes
// and then tracks the path. A path leaves the list through composer_temp_remove, which either
// deletes the file or just stops tracking it, and the callback is told in both cases. The list
// head, the callback and the folder override are shared static state.
struct TrackedTempPath {
    wchar_t path[ATTACHMENT_PATH_UNITS];
    TrackedTempPath *next;
};

static TrackedTempPath *tracked;
static void (*removed_callback)(const wchar_t *path);
static wchar_t appdata_override[MAX_PATH];

// NULL, an empty string or a folder of MAX_PATH units or more switches the override off, so the
// system folder is used again.
void composer_set_local_appdata_override(const wchar_t *folder)
{
    appdata_override[0] = 0;
    if (folder != NULL && wcslen(folder) < MAX_PATH) wcscpy(appdata_override, folder);
}

int composer_local_appdata(wchar_t out[MAX_PATH])
{
    out[0] = 0;
    if (appdata_override[0] != 0) {
        wcscpy(out, appdata_override);
        return 1;
    }
    return SUCCEEDED(SHGetFolderPathW(NULL, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, NULL, SHGFP_TYPE_CURRENT, out)) &&
           out[0] != 0;
}

// On success folder holds the full path and guid_text the braced GUID. Failure returns 0 with
// folder empty, so callers test the result before building a file name.
int composer_make_guid_folder(const wchar_t *sub, wchar_t folder[260], wchar_t guid_text[40])
{
    wchar_t base[MAX_PATH];
    folder[0] = 0;
    guid_text[0] = 0;
    // The cap leaves room for what is appended: 180 units, 10 for the product folder, 15 for
    // "\ComposerImages" and 39 for "\{GUID}" make 244, inside the 259 usable ones.
    if (!composer_local_appdata(base) || wcslen(base) > 180) return 0;
    GUID guid;
    // 39 is the full length StringFromGUID2 reports: 38 characters with the braces, plus the
    // terminator.
    if (FAILED(CoCreateGuid(&guid)) || StringFromGUID2(guid, guid_text, 40) != 39) return 0;
    _snwprintf(folder, 259, L"%ls\\Quorvesti", base);
    folder[259] = 0;
    CreateDirectoryW(folder, NULL);  // shared parents: an existing one is fine, a failure shows below
    size_t length = wcslen(folder);
    _snwprintf(folder + length, 259 - length, L"\\%ls", sub);
    CreateDirectoryW(folder, NULL);
    length = wcslen(folder);
    _snwprintf(folder + length, 259 - length, L"\\%ls", guid_text);
    folder[259] = 0;
    // Unlike the parents, this folder must be new: an existing one counts as a failure, so two
    // files never share a GUID folder.
    if (!CreateDirectoryW(folder, NULL)) {
        diag_log_event(ui_window_app(), "composer-folder-failed", GetLastError());
        folder[0] = 0;
        return 0;
    }
    return 1;
}

int composer_temp_track(const wchar_t *path)
{
    if (path == NULL || path[0] == 0) return 0;
    TrackedTempPath *node = (TrackedTempPath *)calloc(1, sizeof(TrackedTempPath));
    if (node == NULL) {
        diag_log_event(ui_window_app(), "composer-out-of-memory", 0);
        return 0;
    }
    // The node came zeroed from calloc, so copying one unit less than the array keeps the path
    // terminated.
    wcsncpy(node->path, path, ATTACHMENT_PATH_UNITS - 1);
    node->next = tracked;
    tracked = node;
    return 1;
}

int composer_temp_is_tracked(const wchar_t *path)
{
    for (TrackedTempPath *node = tracked; node != NULL && path != NULL; node = node->next)
        if (wcscmp(node->path, path) == 0) return 1;
    return 0;
}

static void remove_parent_folder(const wchar_t *path)
{
    wchar_t folder[ATTACHMENT_PATH_UNITS];
    wcsncpy(folder, path, ATTACHMENT_PATH_UNITS - 1);
    folder[ATTACHMENT_PATH_UNITS - 1] = 0;
    wchar_t *slash = wcsrchr(folder, L'\\');
    if (slash == NULL) return;
    *slash = 0;
    RemoveDirectoryW(folder);  // only an empty folder goes
}

// Does nothing for a path that is not tracked, which lets callers pass a user's own file without
// it being deleted. The match is case-sensitive.
void composer_temp_remove(const wchar_t *path, int delete_file)
{
    if (path == NULL) return;
    TrackedTempPath **link = &tracked;
    while (*link != NULL && wcscmp((*link)->path, path) != 0) link = &(*link)->next;
    TrackedTempPath *node = *link;
    if (node == NULL) return;
    // The callback runs while the node is still linked and before the file is deleted, so it must
    // not remove this path from the list itself.
    if (removed_callback != NULL) removed_callback(node->path);
    if (delete_file) {
        // A file that is already gone counts as deleted; other errors are logged and the node is
        // dropped all the same.
        if (!DeleteFileW(node->path) && GetLastError() != ERROR_FILE_NOT_FOUND)
            diag_log_event(ui_window_app(), "composer-temp-delete-failed", GetLastError());
        remove_parent_folder(node->path);
    }
    *link = node->next;
    free(node);
}

void composer_temp_forget(const wchar_t *path) { composer_temp_remove(path, 0); }
void composer_temp_delete(const wchar_t *path) { composer_temp_remove(path, 1); }

void composer_temp_remove_all(void)
{
    wchar_t path[ATTACHMENT_PATH_UNITS];
    while (tracked != NULL) {
        wcscpy(path, tracked->path);  // the node goes during the removal
        composer_temp_remove(path, 1);
    }
}

void composer_set_temp_removed_callback(void (*callback)(const wchar_t *path)) { removed_callback = callback; }

void composer_attachments_clear(AttachmentSet *set)
{
    if (set == NULL) return;
    // Only a set marked temporary owns its file; for other sets the paths are simply zeroed and
    // the files stay.
    if (set->temporary && set->count == 1) composer_temp_delete(set->paths[0]);
    memset(set, 0, sizeof(*set));
}

// The image folder and "Image-<GUID>.png" in it; 1 when the folder was made.
int composer_make_image_path(wchar_t folder[260], wchar_t path[ATTACHMENT_PATH_UNITS])
{
    wchar_t guid[40];
    path[0] = 0;
    if (!composer_make_guid_folder(L"ComposerImages", folder, guid)) return 0;
    // guid + 1 skips the opening brace and the precision of 36 stops before the closing one.
    _snwprintf(path, ATTACHMENT_PATH_UNITS - 1, L"%ls\\Image-%.36ls.png", folder, guid + 1);
    path[ATTACHMENT_PATH_UNITS - 1] = 0;
    return 1;
}

int composer_attach_png_bytes(const uint8_t *bytes, uint32_t size, AttachmentSet *out)
{
    static const uint8_t signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    memset(out, 0, sizeof(*out));
    // Accepts 8 bytes up to 256 MiB that begin with the PNG signature; the rest of the image is
    // not examined.
    if (bytes == NULL || size < 8 || size > 0x10000000u || memcmp(bytes, signature, 8) != 0) return -1;
    wchar_t folder[260], path[ATTACHMENT_PATH_UNITS];
    if (!composer_make_image_path(folder, path)) return -1;
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    DWORD written = 0;
    int ok = file != INVALID_HANDLE_VALUE && WriteFile(file, bytes, size, &written, NULL) && written == size;
    // A failed close counts as a failed write, since the data may not have reached the file.
    if (file != INVALID_HANDLE_VALUE && !CloseHandle(file)) ok = 0;
    // If tracking fails, the complete file is deleted below as well, because nothing would
    // remember to remove it later.
    if (ok && composer_temp_track(path)) {
        out->count = 1;
        out->temporary = 1;
        wcscpy(out->paths[0], path);
        return 1;
    }
    diag_log_event(ui_window_app(), "composer-png-write-failed", GetLastError());
    DeleteFileW(path);
    RemoveDirectoryW(folder);
    return -1;
}
