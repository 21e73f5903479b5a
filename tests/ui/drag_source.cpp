// A second Wine program that starts an OLE drag when its window is pressed: ordinary files (the
// paths given) or two virtual files ("virtual"). Prints "drag-ended EFFECT" and exits a
// few seconds later.
//   drag-source files PATH... | drag-source virtual
#include <windows.h>
#include <ole2.h>
#include <stdio.h>
#include <string.h>

#include "tests/ui/fake_data_object.h"

class Source final : public IDropSource {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override
    {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDropSource)) {
            *out = this;
            return S_OK;
        }
        *out = NULL;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE QueryContinueDrag(BOOL escape, DWORD keys) override
    {
        if (escape) return DRAGDROP_S_CANCEL;
        return (keys & MK_LBUTTON) ? S_OK : DRAGDROP_S_DROP;
    }
    HRESULT STDMETHODCALLTYPE GiveFeedback(DWORD) override { return DRAGDROP_S_USEDEFAULTCURSORS; }
};

static FakeDataObject *g_data;

static LRESULT CALLBACK proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_LBUTTONDOWN) {
        Source source;
        DWORD effect = DROPEFFECT_NONE;
        HRESULT hr = DoDragDrop(g_data, &source, DROPEFFECT_COPY, &effect);
        printf("drag-ended %lu hr=%08lx\n", effect, (unsigned long)hr);
        fflush(stdout);
        // a source without asynchronous extraction must stay and answer "FileContents" while
        // the target's worker reads it, as a mail program does
        SetTimer(window, 1, 8000, NULL);
        return 0;
    }
    if (message == WM_TIMER && wparam == 1) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2) return 2;
    OleInitialize(NULL);
    g_data = new FakeDataObject();
    if (wcscmp(argv[1], L"virtual") == 0) {
        FakeVirtualFile a, b;
        a.name = L"mail.eml";
        a.bytes = "From: a\r\n\r\nbody";
        b.name = L"notes.txt";
        b.bytes = "notes";
        b.as_stream = false;
        g_data->files = {a, b};
    } else {
        for (int i = 2; i < argc; ++i) g_data->hdrop.push_back(argv[i]);
    }
    WNDCLASSW wc;
    memset(&wc, 0, sizeof(wc));
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(NULL);
    wc.hCursor = LoadCursorW(NULL, IDC_ARROW);
    wc.hbrBackground = (HBRUSH)GetStockObject(GRAY_BRUSH);
    wc.lpszClassName = L"QvDragSource";
    RegisterClassW(&wc);
    HWND window = CreateWindowExW(0, L"QvDragSource", L"Quorvesti drag source", WS_POPUP | WS_VISIBLE, 900, 60, 200,
                                  150, NULL, NULL, wc.hInstance, NULL);
    if (window == NULL) return 3;
    printf("source-ready\n");
    fflush(stdout);
    MSG msg;
    SetTimer(NULL, 0, 30000, NULL);
    while (GetMessageW(&msg, NULL, 0, 0) > 0) {
        if (msg.message == WM_TIMER && msg.hwnd == NULL) break;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    g_data->Release();
    OleUninitialize();
    return 0;
}
