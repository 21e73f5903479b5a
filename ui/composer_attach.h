#pragma once
// The composer's attachment batches: the record every producer fills, the folder and the list of
// files the program made for the composer, the clipboard, the region screenshot and image data
// turned into temporary PNG files, and the composer's six short texts.
#include <windows.h>
#include <stdint.h>

enum {
    ATTACHMENT_SET_PATHS = 64,
    ATTACHMENT_PATH_UNITS = 1024,
    ATTACHMENT_IMAGE_SIDE_MAX = 16384,
};
static const uint64_t ATTACHMENT_IMAGE_PIXELS_MAX = 64000000ull;

struct AttachmentSet {
    uint32_t count;
    uint32_t temporary;  // 1: the program made the files; they go with their folder when discarded
    uint8_t target_device[16];
    wchar_t paths[ATTACHMENT_SET_PATHS][ATTACHMENT_PATH_UNITS];
};

// The composer's texts: 0 screenshot item, 1 paste item, 2 failure, 3 overlay hint, 4 and 5 drop
// hints with and without a device. A language from 5 on gives English, an id from 6 on id 0.
const wchar_t *composer_text(uint32_t language, uint32_t id);

// Producers: 1 the batch was filled, 0 nothing done or cancelled, -1 failure with an empty batch.
int screen_capture_region(HWND owner, const wchar_t *hint, AttachmentSet *out);
LRESULT CALLBACK screen_region_overlay_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
int composer_paste_clipboard(HWND window, AttachmentSet *out);
int composer_save_hbitmap_png(HBITMAP bitmap, AttachmentSet *out);  // does not zero the batch
int composer_attach_hbitmap(HBITMAP bitmap, AttachmentSet *out);
int composer_attach_dib(HGLOBAL dib, AttachmentSet *out);
int composer_attach_png_bytes(const uint8_t *bytes, uint32_t size, AttachmentSet *out);
// The packed-DIB rules of composer_attach_dib over bytes in memory: 1 acceptable, 0 not.
int composer_dib_acceptable(const uint8_t *block, uint64_t size);
// 1 when width x height is within the limits for screenshots, pasted and dropped images.
int composer_image_size_ok(int64_t width, int64_t height);

// The tracked temporary files: only a tracked path is ever deleted here.
int composer_temp_track(const wchar_t *path);  // 1, or 0 when memory runs out
int composer_temp_is_tracked(const wchar_t *path);
void composer_temp_remove(const wchar_t *path, int delete_file);
void composer_temp_forget(const wchar_t *path);
void composer_temp_delete(const wchar_t *path);
void composer_temp_remove_all(void);
void composer_set_temp_removed_callback(void (*callback)(const wchar_t *path));
void composer_attachments_clear(AttachmentSet *set);

// The local application-data folder's "Quorvesti\<sub>" (made when missing), then a new
// "{GUID}" folder in it; folder of 260 units and the GUID's 38 characters. 1 when made.
int composer_make_guid_folder(const wchar_t *sub, wchar_t folder[260], wchar_t guid_text[40]);
// Test seam: where the local application-data folder is (NULL: the system's).
void composer_set_local_appdata_override(const wchar_t *folder);
int composer_local_appdata(wchar_t out[MAX_PATH]);
