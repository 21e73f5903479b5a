// GDI+ from the system folder, started once for however many users need it at a time.
#include <string.h>

#include "app/diag_log.h"
#include "ui/gdiplus_api.h"
#include "ui/main_window.h"
#include "ui/system_dll.h"

namespace {
// These two are resolved apart from the function table, as gdiplus_start and gdiplus_stop alone
// call them.
typedef Gdiplus::Status(WINAPI *StartupFn)(ULONG_PTR *, const Gdiplus::GdiplusStartupInput *,
                                           Gdiplus::GdiplusStartupOutput *);
typedef void(WINAPI *ShutdownFn)(ULONG_PTR);
HMODULE library;
ULONG_PTR token;
ShutdownFn shutdown;
// Counts successful starts not yet stopped; the library, token and table are valid only while it
// is above zero.
unsigned users;
GdiplusApi api;
bool ready;
Gdiplus::GpFontFamily *sans_serif;

// Stops at the first missing name and leaves the table partly filled; gdiplus_start then clears
// it.
bool resolve(void)
{
#define QV_GDIPLUS_RESOLVE(name)                                                                    \
    api.name = (decltype(api.name))(void *)GetProcAddress(library, #name);                          \
    if (api.name == NULL) {                                                                         \
        diag_log_event(ui_window_app(), "gdiplus-function-missing", GetLastError());                \
        return false;                                                                               \
    }
    QV_GDIPLUS_FUNCTIONS(QV_GDIPLUS_RESOLVE)
#undef QV_GDIPLUS_RESOLVE
    return true;
}
}  // namespace

bool gdiplus_start(void)
{
    if (users > 0) {
        ++users;
        return true;
    }
    library = system_dll_load(L"gdiplus.dll");
    if (library == NULL) {
        diag_log_event(ui_window_app(), "gdiplus-missing", GetLastError());
        return false;
    }
    StartupFn startup = (StartupFn)(void *)GetProcAddress(library, "GdiplusStartup");
    shutdown = (ShutdownFn)(void *)GetProcAddress(library, "GdiplusShutdown");
    Gdiplus::GdiplusStartupInput input;  // version 1, no debug callback, background thread on
    // Startup comes last in the chain, so any failure here needs only the library freed and no
    // shutdown call.
    if (startup == NULL || shutdown == NULL || !resolve() || startup(&token, &input, NULL) != Gdiplus::Ok) {
        diag_log_event(ui_window_app(), "gdiplus-failed", 0);
        memset(&api, 0, sizeof(api));
        FreeLibrary(library);
        library = NULL;
        return false;
    }
    ready = true;
    users = 1;
    return true;
}

void gdiplus_stop(void)
{
    // A stop without a start is ignored, and only the last user goes on to the teardown.
    if (users == 0 || --users > 0) return;
    // The family must go while GDI+ is still running, so before the shutdown and before the table
    // is cleared.
    if (sans_serif != NULL) api.GdipDeleteFontFamily(sans_serif);
    sans_serif = NULL;
    shutdown(token);
    ready = false;
    memset(&api, 0, sizeof(api));
    FreeLibrary(library);
    library = NULL;
}

// The table is zeroed at the last stop, so a kept pointer then leads to null functions.
const GdiplusApi *gdiplus(void) { return ready ? &api : NULL; }

Gdiplus::GpFontFamily *gdiplus_sans_serif(void)
{
    if (!ready) return NULL;
    // A failure is not remembered; the next call tries again.
    if (sans_serif == NULL && api.GdipGetGenericFontFamilySansSerif(&sans_serif) != Gdiplus::Ok) sans_serif = NULL;
    return sans_serif;
}
