#pragma once
// The OLE drop layer of the main window's drop windows: files, folders and images read at once,
// virtual files ("FileGroupDescriptorW"/"FileContents") extracted by a worker thread into a
// folder of their own, text inserted into an edit control.
#include <windows.h>
#include <objidl.h>
#include <stdint.h>

struct AttachmentSet;

// Events of the owner's callback; x, y are screen coordinates.
enum {
    DROP_EVENT_HOVER = 0,
    DROP_EVENT_FILES = 1,
    DROP_EVENT_LEFT = 2,
    DROP_EVENT_FAILED = 3,
    DROP_EVENT_EXTRACT_START = 4,
    DROP_EVENT_EXTRACTED = 5,
    DROP_EVENT_EXTRACT_ENDED = 6,
};
typedef int (*AttachmentDropCallback)(void *context, HWND window, int x, int y, int event, AttachmentSet *set);

enum { DROP_JOBS_MAX = 4, DROP_JOB_TIME_LIMIT_MS = 120000 };
static const uint64_t DROP_VIRTUAL_BYTES_MAX = 0x80000000ull;  // per file and per drop

int drop_register_target(HWND window, AttachmentDropCallback callback, void *context);
void drop_revoke_target(HWND window);
// The target registered on a window (its IDropTarget; no reference added), or null.
IDropTarget *drop_target_of(HWND window);

int drop_read_files(IDataObject *data, AttachmentSet *out);
int drop_extract_virtual_files(IDataObject *data, HANDLE cancel, AttachmentSet *out);
bool drop_is_safe_file_name(const wchar_t *name);
bool drop_is_cancelled(HANDLE cancel);
bool drop_ensure_directory(const wchar_t *path, int create);
void composer_attachments_delete_files(AttachmentSet *set);
// Jobs alive anywhere in the process (tests watch it drain).
LONG drop_live_jobs(void);
// Test seam: the time limit of a job in milliseconds (0: the normal 120,000).
void drop_set_time_limit_for_test(DWORD ms);
