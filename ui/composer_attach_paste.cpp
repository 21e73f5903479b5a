// Paste into the composer: a copied file list (the user's own files) wins over a copied image
// (saved as a new temporary PNG); anything else is left to the edit control.
#include <windows.h>
#include <shellapi.h>
#include <string.h>

#include "app/diag_log.h"
#include "ui/composer_attach.h"
#include "ui/main_window.h"

// Fills a batch from the clipboard, as file paths or as one new PNG. The handles that
// GetClipboardData returns belong to the clipboard, so composer_paste_clipboard takes what it
// needs before closing it: read_file_list copies the paths out, and a picture is duplicated first
// and saved from the duplicate.
static int read_file_list(HDROP drop, AttachmentSet *out)
{
    UINT count = DragQueryFileW(drop, 0xFFFFFFFF, NULL, 0);
    if (count < 1 || count > ATTACHMENT_SET_PATHS) return -1;
    for (UINT i = 0; i < count; ++i) {
        UINT length = DragQueryFileW(drop, i, NULL, 0);
        if (length < 1 || length > ATTACHMENT_PATH_UNITS - 1) return -1;
        if (DragQueryFileW(drop, i, out->paths[i], ATTACHMENT_PATH_UNITS) != length) return -1;
        if (GetFileAttributesW(out->paths[i]) == INVALID_FILE_ATTRIBUTES) return -1;
        out->count = i + 1;
    }
    return 1;
}

int composer_paste_clipboard(HWND window, AttachmentSet *out)
{
    memset(out, 0, sizeof(*out));
    int files = IsClipboardFormatAvailable(CF_HDROP);
    // The result 0 is kept for this case, where the clipboard holds neither files nor an image.
    if (!files && !IsClipboardFormatAvailable(CF_BITMAP) && !IsClipboardFormatAvailable(CF_DIB)) return 0;
    if (!OpenClipboard(window)) {
        diag_log_event(ui_window_app(), "composer-clipboard-open-failed", GetLastError());
        return -1;
    }
    if (files) {
        HDROP drop = (HDROP)GetClipboardData(CF_HDROP);
        int result = drop != NULL ? read_file_list(drop, out) : -1;
        CloseClipboard();
        if (result != 1) {
            // read_file_list can stop halfway: if the third of five paths is missing, count is
            // already 2.
            memset(out, 0, sizeof(*out));
            diag_log_event(ui_window_app(), "composer-paste-files-refused", 0);
        }
        return result;
    }
    // Windows synthesises CF_BITMAP from CF_DIB, so this one request serves both formats.
    HBITMAP bitmap = (HBITMAP)GetClipboardData(CF_BITMAP);
    BITMAP info;
    HBITMAP copy = NULL;
    // The size is checked before CopyImage allocates a second bitmap of the same dimensions.
    if (bitmap != NULL && GetObjectW(bitmap, sizeof(info), &info) != 0 &&
        composer_image_size_ok(info.bmWidth, info.bmHeight < 0 ? -(int64_t)info.bmHeight : info.bmHeight))
        copy = (HBITMAP)CopyImage(bitmap, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION);
    else
        diag_log_event(ui_window_app(), "composer-image-refused", 2);
    CloseClipboard();  // before the PNG is written
    if (copy == NULL) return -1;
    int result = composer_save_hbitmap_png(copy, out);
    DeleteObject(copy);
    return result;
}
