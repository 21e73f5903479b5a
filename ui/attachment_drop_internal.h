#pragma once
// Inside the drop layer: the target and the virtual-file job shared by its two files.
#include <windows.h>
#include <ole2.h>
#include <shldisp.h>
#include <shlobj.h>
#include <wchar.h>

#include "ui/attachment_drop.h"
#include "ui/composer_attach.h"

struct AttachmentDropTarget;
struct VirtualFileJob;

// The IDropTarget operations in slot order.
struct AttachmentDropMethods {
    HRESULT(STDMETHODCALLTYPE *query_interface)(AttachmentDropTarget *, REFIID, void **);
    ULONG(STDMETHODCALLTYPE *add_ref)(AttachmentDropTarget *);
    ULONG(STDMETHODCALLTYPE *release)(AttachmentDropTarget *);
    HRESULT(STDMETHODCALLTYPE *drag_enter)(AttachmentDropTarget *, IDataObject *, DWORD, POINTL, DWORD *);
    HRESULT(STDMETHODCALLTYPE *drag_over)(AttachmentDropTarget *, DWORD, POINTL, DWORD *);
    HRESULT(STDMETHODCALLTYPE *drag_leave)(AttachmentDropTarget *);
    HRESULT(STDMETHODCALLTYPE *drop)(AttachmentDropTarget *, IDataObject *, DWORD, POINTL, DWORD *);
};

struct AttachmentDropTarget {
    const AttachmentDropMethods *methods;
    volatile LONG refs;
    HWND window;
    AttachmentDropCallback callback;
    void *context;
    uint32_t kind;  // 0 nothing usable, 1 files or an image, 2 text, 3 virtual files
    uint32_t accepts_text;
    VirtualFileJob *job;
};

struct VirtualFileJob {
    volatile LONG refs;
    HANDLE cancel;
    HANDLE done;
    IStream *volatile stream;  // taken once, by the worker or by the UI thread giving up
    AttachmentSet result;
    IDataObjectAsyncCapability *async;
    volatile LONG extracted;
    uint32_t accepted;
    uint32_t async_started;
    DWORD start_tick;
};

CLIPFORMAT drop_format(int which);  // 0 "FileGroupDescriptorW", 1 "FileContents"
int drop_job_start(AttachmentDropTarget *target, IDataObject *data, int x, int y);
void drop_job_poll(AttachmentDropTarget *target);
void drop_job_end_async(VirtualFileJob *job, int accepted);
void drop_job_release(VirtualFileJob *job);
// Revocation while a job runs: cancel it, tell the source E_ABORT, drop the target's reference.
void drop_job_abandon(AttachmentDropTarget *target);
