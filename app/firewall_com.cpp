// The firewall seam's real side: INetFwMgr's current profile and its authorized applications.
// COM is already initialised (single-threaded apartment) by the program entry.
#include <windows.h>
#include <ole2.h>
#include <netfw.h>

#include <stdlib.h>

#include "app/firewall_helper.h"

namespace {

// Travels through the seam as the opaque `apps` pointer. It owns one reference on the collection
// and the BSTR of the path, so each successful com_open needs one com_close.
struct ComApps {
    INetFwAuthorizedApplications *apps;
    BSTR path;
};

HRESULT com_open(void *, const wchar_t *path, void **out)
{
    *out = NULL;
    ComApps *c = (ComApps *)calloc(1, sizeof(ComApps));
    if (c == NULL) return E_OUTOFMEMORY;
    c->path = SysAllocString(path);
    INetFwMgr *manager = NULL;
    INetFwPolicy *policy = NULL;
    INetFwProfile *profile = NULL;
    // From here hr carries the first failure: each later step runs only while it is a success, and
    // the pointers not reached stay NULL, which the releases below test for.
    HRESULT hr = c->path != NULL ? S_OK : E_OUTOFMEMORY;
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(__uuidof(NetFwMgr), NULL, CLSCTX_INPROC_SERVER, __uuidof(INetFwMgr), (void **)&manager);
    if (SUCCEEDED(hr)) hr = manager->get_LocalPolicy(&policy);
    if (SUCCEEDED(hr)) hr = policy->get_CurrentProfile(&profile);
    if (SUCCEEDED(hr)) hr = profile->get_AuthorizedApplications(&c->apps);
    // The collection holds its own reference, so the three objects passed on the way to it can go
    // now, whether or not the chain succeeded.
    if (profile) profile->Release();
    if (policy) policy->Release();
    if (manager) manager->Release();
    // A success code without a collection becomes E_FAIL, so S_OK from here means that *out is
    // usable.
    if (FAILED(hr) || c->apps == NULL) {
        if (c->apps) c->apps->Release();
        SysFreeString(c->path);
        free(c);
        return FAILED(hr) ? hr : E_FAIL;
    }
    *out = c;
    return S_OK;
}

HRESULT com_remove(void *, void *apps)
{
    ComApps *c = (ComApps *)apps;
    return c->apps->Remove(c->path);
}

HRESULT com_add(void *, void *apps, const wchar_t *name, int scope)
{
    ComApps *c = (ComApps *)apps;
    INetFwAuthorizedApplication *app = NULL;
    HRESULT hr = CoCreateInstance(__uuidof(NetFwAuthorizedApplication), NULL, CLSCTX_INPROC_SERVER,
                                  __uuidof(INetFwAuthorizedApplication), (void **)&app);
    BSTR name_text = NULL;
    // The entry is tied to the path given to com_open, the same key that com_remove and
    // com_read_back use.
    if (SUCCEEDED(hr)) hr = app->put_ProcessImageFileName(c->path);
    if (SUCCEEDED(hr)) {
        // COM wants a length-prefixed BSTR, so the plain wide string is copied. If creation fails
        // earlier, name_text stays NULL, which SysFreeString accepts.
        name_text = SysAllocString(name);
        hr = name_text != NULL ? app->put_Name(name_text) : E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) hr = app->put_Scope((NET_FW_SCOPE)scope);
    if (SUCCEEDED(hr)) hr = app->put_Enabled(VARIANT_TRUE);
    if (SUCCEEDED(hr)) hr = c->apps->Add(app);
    SysFreeString(name_text);
    // Drops only our own reference; an added entry is kept by the collection.
    if (app) app->Release();
    return hr;
}

// Both outputs are written even on failure, then usually as 0 and NET_FW_SCOPE_ALL, so the result
// must be checked before they are used.
HRESULT com_read_back(void *, void *apps, int *enabled, int *scope)
{
    ComApps *c = (ComApps *)apps;
    INetFwAuthorizedApplication *app = NULL;
    HRESULT hr = c->apps->Item(c->path, &app);
    VARIANT_BOOL on = VARIANT_FALSE;
    NET_FW_SCOPE read_scope = NET_FW_SCOPE_ALL;
    if (SUCCEEDED(hr) && app == NULL) hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = app->get_Enabled(&on);
    if (SUCCEEDED(hr)) hr = app->get_Scope(&read_scope);
    if (app) app->Release();
    *enabled = on == VARIANT_TRUE;
    *scope = (int)read_scope;
    return hr;
}

void com_close(void *, void *apps)
{
    ComApps *c = (ComApps *)apps;
    c->apps->Release();
    SysFreeString(c->path);
    free(c);
}

const FirewallCalls k_com = {com_open, com_remove, com_add, com_read_back, com_close, NULL};

}  // namespace

const FirewallCalls *firewall_com_calls(void) { return &k_com; }
