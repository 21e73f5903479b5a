// The IDropTarget of one drop window: classifies what is dragged, asks the owner and delivers
// files and images at once, virtual files through a job (attachment_drop_job.cpp), text into an
// edit control.
#include <windows.h>
#include <ole2.h>
#include <shellapi.h>
#include <commctrl.h>
#include <stdlib.h>
#include <string.h>

#include "app/diag_log.h"
#include "ui/attachment_drop.h"
#include "ui/attachment_drop_internal.h"
#include "ui/composer_attach.h"
#include "ui/main_window.h"

// Gives a window an OLE drop target and turns what is dropped on it into callback events, a job or
// inserted text. drag_enter classifies the data object and keeps the result in kind; drag_over and
// drop reuse it through effect_for, and drag_leave and drop reset it. The window property holds
// the target from registration until drop_revoke_target, which the subclass also calls when the
// window is destroyed. Registering and revoking belong on the window's own thread, because
// OleInitialize and OleUninitialize are paired per thread.
static const wchar_t drop_property[] = L"Quorvesti.AttachmentDrop.v1";

static FORMATETC format(CLIPFORMAT cf, DWORD tymed)
{
    FORMATETC f = {cf, NULL, DVASPECT_CONTENT, -1, tymed};
    return f;
}

CLIPFORMAT drop_format(int which)
{
    // Zero means not registered yet. Registering a name again returns the same id, so a repeated
    // first call does no harm.
    static CLIPFORMAT descriptor, contents;
    if (descriptor == 0) descriptor = (CLIPFORMAT)RegisterClipboardFormatW(L"FileGroupDescriptorW");
    if (contents == 0) contents = (CLIPFORMAT)RegisterClipboardFormatW(L"FileContents");
    return which == 0 ? descriptor : contents;
}

static int offered(IDataObject *data, CLIPFORMAT cf, DWORD tymed)
{
    FORMATETC f = format(cf, tymed);
    return data->QueryGetData(&f) == S_OK;
}

// Returns the kind of drop: 0 nothing usable, 1 files or an image read at once, 2 text, 3 virtual
// files. The order of the tests is the priority, so an object offering both a bitmap and text is
// kind 1 even over an edit control.
static uint32_t classify(AttachmentDropTarget *t, IDataObject *data)
{
    if (data == NULL) return 0;
    if (offered(data, CF_HDROP, TYMED_HGLOBAL)) return 1;
    if (offered(data, drop_format(0), TYMED_HGLOBAL)) return 3;
    if (offered(data, CF_BITMAP, TYMED_GDI) || offered(data, CF_DIB, TYMED_HGLOBAL)) return 1;
    if (t->accepts_text && offered(data, CF_UNICODETEXT, TYMED_HGLOBAL)) return 2;
    return 0;
}

static DWORD effect_for(AttachmentDropTarget *t, DWORD allowed, POINTL point)
{
    // A drop is refused while an earlier job is still attached to the target.
    if (!(allowed & DROPEFFECT_COPY) || t->job != NULL || t->kind == 0) return DROPEFFECT_NONE;
    // Text goes straight into the edit control, so the owner is not asked.
    if (t->kind == 2) return DROPEFFECT_COPY;
    return t->callback(t->context, t->window, point.x, point.y, DROP_EVENT_HOVER, NULL) ? DROPEFFECT_COPY
                                                                                          : DROPEFFECT_NONE;
}

static HRESULT STDMETHODCALLTYPE query_interface(AttachmentDropTarget *t, REFIID iid, void **out)
{
    if (out == NULL) return E_POINTER;
    *out = NULL;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IDropTarget)) return E_NOINTERFACE;
    // The caller owns this reference and gives it back through release.
    InterlockedIncrement(&t->refs);
    *out = t;
    return S_OK;
}

static ULONG STDMETHODCALLTYPE add_ref(AttachmentDropTarget *t) { return (ULONG)InterlockedIncrement(&t->refs); }

static ULONG STDMETHODCALLTYPE release(AttachmentDropTarget *t)
{
    LONG left = InterlockedDecrement(&t->refs);
    if (left == 0) free(t);
    return (ULONG)left;
}

static HRESULT STDMETHODCALLTYPE drag_enter(AttachmentDropTarget *t, IDataObject *data, DWORD, POINTL point, DWORD *effect)
{
    if (effect == NULL) return E_INVALIDARG;
    t->kind = classify(t, data);
    *effect = effect_for(t, *effect, point);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE drag_over(AttachmentDropTarget *t, DWORD, POINTL point, DWORD *effect)
{
    if (effect == NULL) return E_INVALIDARG;
    *effect = effect_for(t, *effect, point);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE drag_leave(AttachmentDropTarget *t)
{
    t->kind = 0;
    t->callback(t->context, t->window, 0, 0, DROP_EVENT_LEFT, NULL);
    return S_OK;
}

static int insert_text(AttachmentDropTarget *t, IDataObject *data)
{
    FORMATETC f = format(CF_UNICODETEXT, TYMED_HGLOBAL);
    STGMEDIUM medium;
    memset(&medium, 0, sizeof(medium));
    if (data->GetData(&f, &medium) != S_OK) return 0;
    int inserted = 0;
    if (medium.tymed == TYMED_HGLOBAL && medium.hGlobal != NULL) {
        SIZE_T size = GlobalSize(medium.hGlobal);
        const wchar_t *text = (const wchar_t *)GlobalLock(medium.hGlobal);
        if (text != NULL) {
            // EM_REPLACESEL reads up to a terminating zero, so one must lie inside the block,
            // which may hold at most 2 MiB. size / 2 counts whole UTF-16 units and ignores an odd
            // last byte.
            if (size >= 2 && size <= 0x200000 && wmemchr(text, 0, size / 2) != NULL) {
                SendMessageW(t->window, EM_REPLACESEL, TRUE, (LPARAM)text);
                inserted = 1;
            }
            GlobalUnlock(medium.hGlobal);
        }
    }
    ReleaseStgMedium(&medium);
    return inserted;
}

static HRESULT STDMETHODCALLTYPE drop(AttachmentDropTarget *t, IDataObject *data, DWORD, POINTL point, DWORD *effect)
{
    if (effect == NULL) return E_INVALIDARG;
    // The owner is asked again at the moment of the drop, since its answer may have changed after
    // the last drag_over.
    if (effect_for(t, *effect, point) == DROPEFFECT_NONE) {
        *effect = DROPEFFECT_NONE;
        t->kind = 0;
        return S_OK;
    }
    add_ref(t);  // the callback may revoke the window
    DWORD result = DROPEFFECT_NONE;
    if (t->kind == 2) {
        if (insert_text(t, data)) result = DROPEFFECT_COPY;
    } else if (t->kind == 3) {
        // COPY here means that the job was started, not that the files have already arrived.
        if (drop_job_start(t, data, point.x, point.y))
            result = DROPEFFECT_COPY;
        else
            t->callback(t->context, t->window, point.x, point.y, DROP_EVENT_FAILED, NULL);
    } else {
        // The paths alone take 64 x 1024 x 2 = 131,072 bytes, so the batch lives on the heap and
        // not on the stack.
        AttachmentSet *set = (AttachmentSet *)calloc(1, sizeof(AttachmentSet));
        int taken = 0;
        if (set == NULL) diag_log_event(ui_window_app(), "drop-out-of-memory", 0);
        if (set != NULL && drop_read_files(data, set) == 1)
            taken = t->callback(t->context, t->window, point.x, point.y, DROP_EVENT_FILES, set);
        // A nonzero answer means that the owner took the batch. Otherwise it is cleared here, so
        // that a temporary PNG is not left behind. The set itself is freed either way, so the
        // callback must copy what it wants to keep.
        if (taken) {
            result = DROPEFFECT_COPY;
        } else {
            if (set != NULL) composer_attachments_clear(set);
            t->callback(t->context, t->window, point.x, point.y, DROP_EVENT_FAILED, NULL);
        }
        free(set);
    }
    t->kind = 0;
    t->callback(t->context, t->window, point.x, point.y, DROP_EVENT_LEFT, NULL);
    *effect = result;
    // This may be the last reference, so t must not be touched afterwards.
    release(t);
    return S_OK;
}

// OLE calls through this table by position, so the order must stay that of IDropTarget: the three
// IUnknown methods, then DragEnter, DragOver, DragLeave and Drop. The cast in drop_register_target
// also needs the table pointer to be the first field of the target.
static const AttachmentDropMethods methods = {query_interface, add_ref, release, drag_enter,
                                              drag_over,       drag_leave, drop};

// Returns 1 with a filled batch or -1 with an empty one. Once a file list is offered it decides
// the result; a refused list does not fall back to an image.
int drop_read_files(IDataObject *data, AttachmentSet *out)
{
    memset(out, 0, sizeof(*out));
    FORMATETC f = format(CF_HDROP, TYMED_HGLOBAL);
    STGMEDIUM medium;
    memset(&medium, 0, sizeof(medium));
    if (data->QueryGetData(&f) == S_OK) {
        int ok = 0;
        if (data->GetData(&f, &medium) == S_OK) {
            HDROP list = medium.tymed == TYMED_HGLOBAL ? (HDROP)medium.hGlobal : NULL;
            UINT count = list != NULL ? DragQueryFileW(list, 0xFFFFFFFF, NULL, 0) : 0;
            // The list is taken whole or not at all: one bad entry ends the loop and empties the
            // batch below.
            ok = count >= 1 && count <= ATTACHMENT_SET_PATHS;
            for (UINT i = 0; ok && i < count; ++i) {
                UINT length = DragQueryFileW(list, i, NULL, 0);
                // A path may have 1 to 1023 units, which leaves room for the zero. The second call
                // must copy exactly the length that the first one reported.
                ok = length >= 1 && length <= ATTACHMENT_PATH_UNITS - 1 &&
                     DragQueryFileW(list, i, out->paths[i], ATTACHMENT_PATH_UNITS) == length;
                DWORD attributes = ok ? GetFileAttributesW(out->paths[i]) : INVALID_FILE_ATTRIBUTES;
                // Symbolic links and junctions carry the reparse attribute, so one of them refuses
                // the whole list.
                ok = ok && attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
                if (ok) out->count = i + 1;
            }
            ReleaseStgMedium(&medium);
        }
        if (!ok) {
            memset(out, 0, sizeof(*out));
            diag_log_event(ui_window_app(), "drop-files-refused", 0);
            return -1;
        }
        return 1;
    }
    int result = -1;
    f = format(CF_BITMAP, TYMED_GDI);
    memset(&medium, 0, sizeof(medium));
    // A bitmap that could be fetched settles the result; CF_DIB is tried when this GetData fails.
    if (data->GetData(&f, &medium) == S_OK) {
        if (medium.tymed == TYMED_GDI) result = composer_attach_hbitmap(medium.hBitmap, out);
        ReleaseStgMedium(&medium);
        return result;
    }
    f = format(CF_DIB, TYMED_HGLOBAL);
    memset(&medium, 0, sizeof(medium));
    if (data->GetData(&f, &medium) == S_OK) {
        if (medium.tymed == TYMED_HGLOBAL) result = composer_attach_dib(medium.hGlobal, out);
        ReleaseStgMedium(&medium);
    }
    if (result != 1) memset(out, 0, sizeof(*out));
    return result;
}

static LRESULT CALLBACK drop_subclass_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                                           DWORD_PTR)
{
    AttachmentDropTarget *t = (AttachmentDropTarget *)GetPropW(window, drop_property);
    // The timer id must equal the target's address, so the control's own timers pass on to
    // DefSubclassProc.
    if (message == WM_TIMER && t != NULL && wparam == (WPARAM)t) {
        drop_job_poll(t);
        return 0;
    }
    // WM_NCDESTROY is the last message a window receives, so this is the final chance to release
    // the target of an owner that did not revoke it.
    if (message == WM_NCDESTROY) drop_revoke_target(window);
    return DefSubclassProc(window, message, wparam, lparam);
}

static uint32_t window_accepts_text(HWND window)
{
    wchar_t name[64];
    int length = GetClassNameW(window, name, 64);
    if (length <= 0) return 0;
    // The bit has this meaning for edit controls only, but other classes end in 0 anyway, so it
    // can be tested before the class name.
    if (GetWindowLongW(window, GWL_STYLE) & ES_READONLY) return 0;
    if (_wcsicmp(name, L"Edit") == 0) return 1;
    // The prefix covers the versioned class names, such as RichEdit20W and RICHEDIT50W.
    return _wcsnicmp(name, L"RichEdit", 8) == 0;
}

// Returns 1 when the window has become a drop target and 0 otherwise, including when it already
// has one from here. Each failure undoes the steps before it, so a 0 leaves no property,
// registration or OLE count behind.
int drop_register_target(HWND window, AttachmentDropCallback callback, void *context)
{
    if (window == NULL || callback == NULL || GetPropW(window, drop_property) != NULL) return 0;
    HRESULT init = OleInitialize(NULL);
    // S_FALSE, meaning OLE was already initialised on this thread, passes as success and also
    // needs its OleUninitialize.
    if (FAILED(init)) {
        diag_log_event(ui_window_app(), "drop-ole-init-failed", (unsigned long)init);
        return 0;
    }
    AttachmentDropTarget *t = (AttachmentDropTarget *)calloc(1, sizeof(AttachmentDropTarget));
    if (t == NULL) {
        OleUninitialize();
        return 0;
    }
    t->methods = &methods;
    // This first reference belongs to the registration and is released by drop_revoke_target; OLE
    // adds its own in RegisterDragDrop.
    t->refs = 1;
    t->window = window;
    t->callback = callback;
    t->context = context;
    t->accepts_text = window_accepts_text(window);
    IDropTarget *target = (IDropTarget *)t;
    HRESULT hr = RegisterDragDrop(window, target);
    // An existing target is displaced in editable text controls only; in other windows the
    // registration fails.
    if (hr == DRAGDROP_E_ALREADYREGISTERED && t->accepts_text) {
        RevokeDragDrop(window);  // the edit control's own text dropping
        hr = RegisterDragDrop(window, target);
    }
    if (FAILED(hr)) {
        diag_log_event(ui_window_app(), "drop-register-failed", (unsigned long)hr);
        release(t);
        OleUninitialize();
        return 0;
    }
    if (!SetPropW(window, drop_property, t)) {
        RevokeDragDrop(window);
        release(t);
        OleUninitialize();
        return 0;
    }
    if (!SetWindowSubclass(window, drop_subclass_proc, (UINT_PTR)drop_subclass_proc, 0)) {
        RemovePropW(window, drop_property);
        RevokeDragDrop(window);
        release(t);
        OleUninitialize();
        return 0;
    }
    return 1;
}

// The pointer is borrowed: no reference is added, so a caller that keeps it past a revoke must
// call AddRef itself.
IDropTarget *drop_target_of(HWND window)
{
    return window != NULL ? (IDropTarget *)GetPropW(window, drop_property) : NULL;
}

void drop_revoke_target(HWND window)
{
    if (window == NULL) return;
    // Taking the property away first makes a second or nested call find NULL and return, so the
    // reference and the OLE count are given back once.
    AttachmentDropTarget *t = (AttachmentDropTarget *)RemovePropW(window, drop_property);
    if (t == NULL) return;
    if (t->job != NULL) drop_job_abandon(t);
    RemoveWindowSubclass(window, drop_subclass_proc, (UINT_PTR)drop_subclass_proc);
    RevokeDragDrop(window);
    // During a drop the target outlives this call, because drop holds a reference of its own.
    release(t);
    OleUninitialize();
}
