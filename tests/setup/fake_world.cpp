/*
 * Answers the Windows calls a setup program makes from one in-memory FakeWorld that holds files,
 * device nodes, a service and the text written so far. fake_os selects the world and returns
 * kFakeOs, a table of functions that read and edit it through w() and hand out handles recorded in
 * g_handles. A failure queued with FakeWorld::fail is used up by the fake that asks for that call
 * name. Edits a program asks for, such as a deletion or a driver install, are logged in
 * world.changes, and so are wrong arguments, with the prefix "BUG: ". INF files are parsed by the
 * real setup API from a temporary copy. The state is global and has no locking, so one world is
 * active at a time.
 */
#include "fake_world.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

// Borrowed, not owned: fake_os sets it, and the world must outlive every call made through the
// table. It is null until then, so w() must not be used earlier.
FakeWorld *g_world;

// The tag lets find_handle refuse a handle of the wrong type, for example a service handle given
// where the service manager is expected.
enum class Kind { mutex, file, list, key, manager, service, module };

// The state behind one handle; just the fields of its kind have a meaning. Nodes are held as
// indices, not pointers, because creating a node can move the elements of world.nodes.
struct Handle {
    Kind kind;
    std::string data;      // file contents being read
    size_t position = 0;
    std::vector<size_t> nodes;  // device list: indices into world.nodes
    size_t node = 0;            // key: the node
    bool driver_key = false;    // key: DIREG_DRV rather than DIREG_DEV
};

// A pointer into this map stays good while other handles come and go, until its own entry is
// erased or fake_os clears the map.
std::map<void *, Handle> g_handles;
// Raised by 4 before use, so the first handle is 0x1004. fake_os does not reset it, so a handle
// kept from an earlier world matches nothing made for a later one.
int g_next_handle = 0x1000;

FakeWorld &w() { return *g_world; }

void *make_handle(Handle h)
{
    void *p = reinterpret_cast<void *>((uintptr_t)(g_next_handle += 4));
    g_handles[p] = h;
    return p;
}

// Gives null for an unknown handle, a closed one, or one of another kind. The pointer is to the
// live entry, so a change such as a moved read position persists.
Handle *find_handle(void *p, Kind kind)
{
    auto it = g_handles.find(p);
    return it != g_handles.end() && it->second.kind == kind ? &it->second : nullptr;
}

// The next failure of `call`, if one is due.
bool injected(const char *call, DWORD *error)
{
    // The first entry for the call decides alone: while its skip count runs down, later entries
    // for the same call are not touched. After fail("ReadFile", 5, 2), two reads go through, the
    // third fails with error 5, and the fourth looks at the next entry.
    for (auto it = w().failures.begin(); it != w().failures.end(); ++it) {
        if (it->call != call) continue;
        if (it->skip > 0) {
            --it->skip;
            return false;
        }
        *error = it->error;
        // The error is copied out before this, since erasing ends the entry's life and makes the
        // iterator unusable.
        w().failures.erase(it);
        return true;
    }
    return false;
}

// For calls that report through the last error; the registry fakes return their code and use
// injected directly. Each use counts down a skip or consumes a failure, so a fake should ask once
// per call and name.
bool failing(const char *call)
{
    DWORD error;
    if (!injected(call, &error)) return false;
    w().last_error = error;
    return true;
}

// The file map is keyed by this form, so each lookup has to go through it. Only A to Z are folded,
// and nothing else is normalised: a path with forward slashes is a different key.
std::wstring lower(const std::wstring &s)
{
    std::wstring out = s;
    for (wchar_t &c : out)
        if (c >= L'A' && c <= L'Z') c = (wchar_t)(c - L'A' + L'a');
    return out;
}

// For log lines only: each character outside ASCII becomes '?', so two different names can give
// the same text.
std::string narrow(const std::wstring &s)
{
    std::string out;
    for (wchar_t c : s) out += c < 0x80 ? (char)c : '?';
    return out;
}

void change(const std::string &what) { w().changes.push_back(what); }

// Reserved carries the index that fill_devinfo stored. The pointer returned goes stale as soon as
// a node is added to world.nodes.
FakeNode *node_of(PSP_DEVINFO_DATA data)
{
    if (!data || data->Reserved >= w().nodes.size()) return nullptr;
    return &w().nodes[data->Reserved];
}

std::wstring system_dir() { return w().windows_dir + L"\\system32"; }

// The setup API parses a real file: a copy of the fake one.
std::wstring real_copy(PCWSTR fake_path)
{
    // An empty result means that the fake file does not exist or the copy could not be created.
    // Otherwise the caller owns the copy and must delete it.
    auto it = w().files.find(lower(fake_path));
    if (it == w().files.end()) return std::wstring();
    wchar_t folder[MAX_PATH], path[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    // Numbers the copies 1, 2, 3 and so on, so that two copies made by one process do not share a
    // path.
    static int counter;
    swprintf(path, MAX_PATH, L"%lsqv-fake-%d.inf", folder, ++counter);
    // CREATE_ALWAYS matters because the counter starts again in each process: a copy left under
    // the same name is replaced instead of making the call fail.
    HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return std::wstring();
    DWORD written = 0;
    WriteFile(f, it->second.bytes.data(), (DWORD)it->second.bytes.size(), &written, nullptr);
    CloseHandle(f);
    return path;
}

void write_out(const char *text) { w().out += text; }
void write_err(const char *text) { w().err += text; }

UINT WINAPI fake_SetErrorMode(UINT mode)
{
    FakeWorld &world = w();
    // Decided on the first call alone: true if nothing was written, no named mutex was asked for
    // and no change was logged before it. Other earlier calls, such as a version query, do not
    // show here.
    if (world.error_modes.empty())
        world.error_mode_first = world.out.empty() && world.err.empty() && world.mutex_name.empty() &&
                                 world.changes.empty();
    UINT previous = world.error_modes.empty() ? 0 : world.error_modes.back();
    world.error_modes.push_back(mode);
    return previous;
}

DWORD WINAPI fake_GetLastError() { return w().last_error; }
void WINAPI fake_SetLastError(DWORD error) { w().last_error = error; }

HANDLE WINAPI fake_CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL, LPCWSTR name)
{
    // Recorded before the injected failure, so a test can see which name was asked for even when
    // creation fails.
    w().mutex_name = name ? name : L"";
    if (failing("CreateMutexW")) return nullptr;
    ++w().open_mutexes;
    // As in Windows, an existing mutex still yields a valid handle, and just the last error tells
    // the difference. The handle therefore counts as open and has to be closed in both cases; the
    // 0 keeps an older error from being taken for ERROR_ALREADY_EXISTS.
    w().last_error = w().mutex_exists ? ERROR_ALREADY_EXISTS : 0;
    Handle h{Kind::mutex};
    return make_handle(h);
}

BOOL WINAPI fake_CloseHandle(HANDLE handle)
{
    auto it = g_handles.find(handle);
    if (it == g_handles.end()) {
        // A second close of the same handle ends here too, since the first one erased its entry.
        w().changes.push_back("BUG: CloseHandle of an unknown handle");
        return FALSE;
    }
    if (it->second.kind == Kind::mutex) --w().open_mutexes;
    if (it->second.kind == Kind::file) --w().open_handles;
    g_handles.erase(it);
    return TRUE;
}

BOOL WINAPI fake_GetVersionExW(LPOSVERSIONINFOW info)
{
    if (failing("GetVersionExW")) return FALSE;
    // The major and minor numbers come from the world, while the build number stays 2600 whatever
    // they are.
    info->dwMajorVersion = w().major;
    info->dwMinorVersion = w().minor;
    info->dwBuildNumber = 2600;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    return TRUE;
}

int WINAPI fake_MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT flags)
{
    // Nothing is shown and nothing waits. A later box overwrites the texts and flags of an earlier
    // one, so a test sees the last.
    w().message_box_text = text;
    w().message_box_caption = caption;
    w().message_box_flags = flags;
    return w().message_box_answer;
}

int WINAPI fake_MultiByteToWideChar(UINT code_page, DWORD flags, LPCCH text, int length, LPWSTR out, int units)
{
    if (failing("MultiByteToWideChar")) return 0;
    return MultiByteToWideChar(code_page, flags, text, length, out, units);
}

HMODULE WINAPI fake_GetModuleHandleW(LPCWSTR) { return reinterpret_cast<HMODULE>(0x400000); }

// The result passes from fake_EndDialog to fake_DialogBoxParamW through these two, so dialogs
// cannot be nested.
INT_PTR ended;
bool dialog_ended;

// Runs the dialog procedure at once, without a window: WM_INITDIALOG first, then a single message
// picked by world.terms, which is OK, Cancel or WM_CLOSE. The procedure gives its result through
// fake_EndDialog.
INT_PTR WINAPI fake_DialogBoxParamW(HINSTANCE, LPCWSTR resource, HWND parent, DLGPROC proc, LPARAM param)
{
    if (failing("DialogBoxParamW")) return -1;
    w().terms_shown = true;
    // MAKEINTRESOURCEW packs the number into the pointer itself, so comparing pointers compares
    // resource numbers.
    if (resource != MAKEINTRESOURCEW(101) || parent != nullptr) change("BUG: wrong dialog resource or owner");
    HWND dialog = reinterpret_cast<HWND>(0xD1A);
    dialog_ended = false;
    proc(dialog, WM_INITDIALOG, 0, param);
    // The procedure may end the dialog while it initialises, for example when a text cannot be
    // set; no user answer is sent then.
    if (!dialog_ended) {
        if (w().terms == TermsAnswer::agree)
            proc(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        else if (w().terms == TermsAnswer::decline)
            proc(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        else
            proc(dialog, WM_CLOSE, 0, 0);
    }
    // If the procedure handled the answer without ending the dialog, this returns 0 where a real
    // dialog would go on waiting.
    return dialog_ended ? ended : 0;
}

BOOL WINAPI fake_SetWindowTextW(HWND, LPCWSTR text)
{
    w().dialog_caption = text;
    return TRUE;
}

BOOL WINAPI fake_SetDlgItemTextW(HWND, int item, LPCWSTR text)
{
    // The item is tested first, so setting other items neither fails nor uses up a queued failure
    // or its skip count.
    if (item == 1002 && failing("SetDlgItemTextW")) return FALSE;
    w().dialog_items[item] = text;
    return TRUE;
}

BOOL WINAPI fake_EndDialog(HWND, INT_PTR result)
{
    // The first result wins; a second call during the same dialog changes nothing.
    if (!dialog_ended) ended = result;
    dialog_ended = true;
    return TRUE;
}

DWORD WINAPI fake_GetFullPathNameW(LPCWSTR name, DWORD capacity, LPWSTR out, LPWSTR *file_part)
{
    if (failing("GetFullPathNameW")) return 0;
    std::wstring full = name;
    // Absolute means a drive letter, a colon and a backslash. Any other name is appended to
    // current_dir as it stands, with no handling of "..".
    bool absolute = full.size() >= 3 && full[1] == L':' && full[2] == L'\\';
    if (!absolute) full = w().current_dir + L"\\" + full;
    // Success returns the length without the terminator, a short buffer the size needed with it.
    // "b.inf" in "C:\a" becomes "C:\a\b.inf", 10 characters: a capacity of 10 returns 11 and
    // copies nothing, a capacity of 11 copies and returns 10.
    if (full.size() >= capacity) return (DWORD)full.size() + 1;
    wcscpy(out, full.c_str());
    if (file_part) *file_part = nullptr;
    return (DWORD)full.size();
}

DWORD WINAPI fake_GetModuleFileNameW(HMODULE, LPWSTR out, DWORD capacity)
{
    const std::wstring &p = w().module_path;
    // Unlike the directory calls, a short buffer gets a cut-off path and the result equals the
    // capacity. A 20-character path with capacity 20 gives 19 characters, a terminator and the
    // result 20, so the caller must treat a result equal to the capacity as truncated.
    if (p.size() >= capacity) {
        wcsncpy(out, p.c_str(), capacity - 1);
        out[capacity - 1] = 0;
        w().last_error = ERROR_INSUFFICIENT_BUFFER;
        return capacity;
    }
    wcscpy(out, p.c_str());
    return (DWORD)p.size();
}

UINT WINAPI fake_GetWindowsDirectoryW(LPWSTR out, UINT capacity)
{
    if (failing("GetWindowsDirectoryW")) return 0;
    if (w().windows_dir.size() >= capacity) return (UINT)w().windows_dir.size() + 1;
    wcscpy(out, w().windows_dir.c_str());
    return (UINT)w().windows_dir.size();
}

UINT WINAPI fake_GetSystemDirectoryW(LPWSTR out, UINT capacity)
{
    std::wstring s = system_dir();
    if (s.size() >= capacity) return (UINT)s.size() + 1;
    wcscpy(out, s.c_str());
    return (UINT)s.size();
}

HANDLE WINAPI fake_CreateFileW(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD,
                               HANDLE)
{
    if (failing("CreateFileW")) return INVALID_HANDLE_VALUE;
    // The program may open files for reading only. Anything else is logged and refused, so no fake
    // file can be changed through a handle.
    if (access != GENERIC_READ || disposition != OPEN_EXISTING) {
        change("BUG: a file was opened for writing");
        return INVALID_HANDLE_VALUE;
    }
    auto it = w().files.find(lower(path));
    if (it == w().files.end()) {
        w().last_error = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    // Folders live in the same map as files, marked by this attribute, and a plain open of one is
    // denied as in Windows.
    if (it->second.attributes & FILE_ATTRIBUTE_DIRECTORY) {
        w().last_error = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
    }
    Handle h{Kind::file};
    // The handle gets its own copy of the bytes, so deleting or replacing the file afterwards does
    // not change what is read.
    h.data = it->second.bytes;
    ++w().open_handles;
    return make_handle(h);
}

BOOL WINAPI fake_ReadFile(HANDLE file, LPVOID buffer, DWORD length, LPDWORD got, LPOVERLAPPED)
{
    Handle *h = find_handle(file, Kind::file);
    // The handle is tested first, so a read with a bad handle does not use up a queued ReadFile
    // failure.
    if (!h || failing("ReadFile")) {
        if (!h) w().last_error = ERROR_INVALID_HANDLE;
        *got = 0;
        return FALSE;
    }
    // The end of the file is a success with 0 bytes, not an error. A 10-byte file read 4 bytes at
    // a time gives 4, 4, 2 and then 0.
    size_t n = std::min<size_t>(length, h->data.size() - h->position);
    memcpy(buffer, h->data.data() + h->position, n);
    h->position += n;
    *got = (DWORD)n;
    return TRUE;
}

DWORD WINAPI fake_GetFileAttributesW(LPCWSTR path)
{
    DWORD error;
    if (injected("GetFileAttributesW", &error)) {
        w().last_error = error;
        return INVALID_FILE_ATTRIBUTES;
    }
    // A folder exists only if it was added as an entry of its own: adding "C:\a\b.txt" does not
    // make "C:\a" visible here.
    auto it = w().files.find(lower(path));
    if (it == w().files.end()) {
        w().last_error = ERROR_FILE_NOT_FOUND;
        return INVALID_FILE_ATTRIBUTES;
    }
    return it->second.attributes;
}

BOOL WINAPI fake_DeleteFileW(LPCWSTR path)
{
    if (failing("DeleteFileW")) return FALSE;
    if (!w().files.erase(lower(path))) {
        w().last_error = ERROR_FILE_NOT_FOUND;
        return FALSE;
    }
    change("delete file " + narrow(path));
    return TRUE;
}

CONFIGRET WINAPI fake_CM_Get_DevNode_Status(PULONG status, PULONG problem, DEVINST devinst, ULONG flags)
{
    // Device instances count from 1, as fill_devinfo numbers them, so 0 is invalid and with three
    // nodes 3 is still good.
    if (flags != 0 || devinst == 0 || devinst > w().nodes.size()) return CR_INVALID_DEVNODE;
    const FakeNode &n = w().nodes[devinst - 1];
    *status = n.status_flags;
    *problem = n.problem;
    // Status and problem are filled in even when the node is set to report an error, so the caller
    // has to look at this result first.
    return n.cm_result;
}

HMODULE WINAPI fake_LoadLibraryW(LPCWSTR path)
{
    if (failing("LoadLibraryW")) return nullptr;
    // Only the full path in the system folder is accepted, in any letter case. A bare
    // "cfgmgr32.dll", which Windows would look up along its search path, is logged and fails.
    if (lower(path) != lower(system_dir() + L"\\cfgmgr32.dll")) {
        change("BUG: loaded " + narrow(path));
        w().last_error = ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    Handle h{Kind::module};
    return reinterpret_cast<HMODULE>(make_handle(h));
}

FARPROC WINAPI fake_GetProcAddress(HMODULE module, LPCSTR name)
{
    if (!find_handle(module, Kind::module) || failing("GetProcAddress") || strcmp(name, "CM_Get_DevNode_Status"))
        return nullptr;
    FARPROC p;
    auto f = &fake_CM_Get_DevNode_Status;
    // Copies the bits of the pointer because the two function types differ; the caller has to
    // convert it back to the real signature before calling.
    memcpy(&p, &f, sizeof p);
    return p;
}

BOOL WINAPI fake_FreeLibrary(HMODULE module)
{
    g_handles.erase(module);
    return TRUE;
}

LSTATUS WINAPI fake_RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE *data, DWORD size)
{
    DWORD error;
    // Registry functions return their error code, so the injected one is returned and last_error
    // stays as it was.
    if (injected("RegSetValueExW", &error)) return (LSTATUS)error;
    Handle *h = find_handle(key, Kind::key);
    // The marker belongs to the hardware key; a driver key is refused like an unknown handle.
    if (!h || h->driver_key) return ERROR_INVALID_HANDLE;
    FakeNode &n = w().nodes[h->node];
    if (wcscmp(name, L"QuorvestiSetupPending") != 0) return ERROR_ACCESS_DENIED;
    n.has_marker = true;
    n.marker_type = type;
    // The size is in bytes and the data is kept raw with its type, so a terminator is stored only
    // if the caller counted it.
    n.marker.assign(data, data + size);
    change("write marker " + narrow(n.instance));
    return ERROR_SUCCESS;
}

// On entry *size is the room in bytes, on return the size of the value. With 24 bytes stored and
// room for 10, the result is ERROR_MORE_DATA with *size 24 and the buffer untouched. The room is
// compared even when data is null, so a size query with *size 0 ends the same way. The type is
// given in each case.
LSTATUS read_value(DWORD stored_type, const std::vector<BYTE> &stored, LPDWORD type, LPBYTE data, LPDWORD size)
{
    if (type) *type = stored_type;
    if (!size) return ERROR_INVALID_PARAMETER;
    if (stored.size() > *size) {
        *size = (DWORD)stored.size();
        return ERROR_MORE_DATA;
    }
    if (data) memcpy(data, stored.data(), stored.size());
    *size = (DWORD)stored.size();
    return ERROR_SUCCESS;
}

LSTATUS WINAPI fake_RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size)
{
    DWORD error;
    if (injected("RegQueryValueExW", &error)) return (LSTATUS)error;
    Handle *h = find_handle(key, Kind::key);
    if (!h) return ERROR_INVALID_HANDLE;
    FakeNode &n = w().nodes[h->node];
    // Each kind of key knows one value: InfPath under the driver key, the setup marker under the
    // hardware key. Any other name, or the right name under the wrong key, is reported as not
    // found.
    if (h->driver_key && wcscmp(name, L"InfPath") == 0 && !n.inf_path.empty())
        return read_value(n.inf_path_type, n.inf_path, type, data, size);
    if (!h->driver_key && wcscmp(name, L"QuorvestiSetupPending") == 0 && n.has_marker)
        return read_value(n.marker_type, n.marker, type, data, size);
    return ERROR_FILE_NOT_FOUND;
}

LSTATUS WINAPI fake_RegCloseKey(HKEY key)
{
    if (!find_handle(key, Kind::key)) return ERROR_INVALID_HANDLE;
    g_handles.erase(key);
    return ERROR_SUCCESS;
}

HDEVINFO WINAPI fake_SetupDiGetClassDevsW(const GUID *cls, PCWSTR enumerator, HWND, DWORD flags)
{
    if (failing("SetupDiGetClassDevsW")) return INVALID_HANDLE_VALUE;
    // DIGCF_ALLCLASSES without DIGCF_PRESENT also covers devices that are not present, which a
    // filtered list would miss.
    if (cls || enumerator || flags != DIGCF_ALLCLASSES) change("BUG: not a list of all nodes of all classes");
    Handle h{Kind::list};
    // The list is a snapshot of indices: a node removed later stays in lists that are already
    // open. The indices hold because removal sets a flag and does not erase the element.
    for (size_t i = 0; i < w().nodes.size(); ++i)
        if (w().nodes[i].registered && !w().nodes[i].removed) h.nodes.push_back(i);
    ++w().open_lists;
    return make_handle(h);
}

// Gives a node its two identities: the node with index 2 gets DevInst 3 for the status call and
// Reserved 2 for node_of. cbSize is left as the caller set it.
void fill_devinfo(size_t index, PSP_DEVINFO_DATA data)
{
    data->ClassGuid = w().nodes[index].class_guid;
    data->DevInst = (DEVINST)(index + 1);
    data->Reserved = index;
}

BOOL WINAPI fake_SetupDiEnumDeviceInfo(HDEVINFO list, DWORD index, PSP_DEVINFO_DATA data)
{
    Handle *h = find_handle(list, Kind::list);
    if (!h) {
        w().last_error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (failing("SetupDiEnumDeviceInfo")) return FALSE;
    // The caller must set cbSize before the call, as the real function demands.
    if (data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        w().last_error = ERROR_INVALID_USER_BUFFER;
        return FALSE;
    }
    // The index is a position in this list, not in world.nodes. Running off the end also returns
    // FALSE, so the caller needs the last error to tell a finished list from a failure.
    if (index >= h->nodes.size()) {
        w().last_error = ERROR_NO_MORE_ITEMS;
        return FALSE;
    }
    fill_devinfo(h->nodes[index], data);
    return TRUE;
}

BOOL WINAPI fake_SetupDiGetDeviceRegistryPropertyW(HDEVINFO, PSP_DEVINFO_DATA data, DWORD property, PDWORD type,
                                                   PBYTE buffer, DWORD size, PDWORD required)
{
    FakeNode *n = node_of(data);
    if (!n) {
        w().last_error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    // Gives each property a failure name of its own, so a test can break one query and let the
    // others pass. Properties other than the hardware ids and the service share the driver's name.
    const char *call = property == SPDRP_HARDWAREID ? "GetProperty:hardware" :
                       property == SPDRP_SERVICE ? "GetProperty:service" : "GetProperty:driver";
    if (failing(call)) return FALSE;
    bool present;
    DWORD stored_type = REG_SZ;
    std::vector<BYTE> value;
    if (property == SPDRP_HARDWAREID) {
        present = n->has_hardware_ids;
        stored_type = n->hardware_ids_type;
        value = n->hardware_ids;
    } else if (property == SPDRP_SERVICE) {
        present = n->has_service;
        stored_type = n->service_type;
        value = n->service;
    } else if (property == SPDRP_DRIVER) {
        present = n->has_driver;
        value = wide_sz(L"{4d36e96c-e325-11ce-bfc1-08002be10318}\\0007");
    } else {
        present = false;
    }
    // ERROR_INVALID_DATA is what Windows reports for a property the device does not have, so
    // callers can tell absence from a failed query.
    if (!present) {
        w().last_error = ERROR_INVALID_DATA;
        return FALSE;
    }
    // Size and type are set before the room is checked, so a first call with size 0 learns how
    // much to allocate for the second.
    if (required) *required = (DWORD)value.size();
    if (type) *type = stored_type;
    if (value.size() > size) {
        w().last_error = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    memcpy(buffer, value.data(), value.size());
    return TRUE;
}

BOOL WINAPI fake_SetupDiDestroyDeviceInfoList(HDEVINFO list)
{
    if (!find_handle(list, Kind::list)) return FALSE;
    g_handles.erase(list);
    --w().open_lists;
    // Elements created in the list but never registered go with it.
    for (FakeNode &n : w().nodes)
        if (!n.registered) n.removed = true;
    return TRUE;
}

BOOL WINAPI fake_SetupDiCreateDeviceInfoW(HDEVINFO list, PCWSTR name, const GUID *cls, PCWSTR description, HWND,
                                          DWORD flags, PSP_DEVINFO_DATA data)
{
    Handle *h = find_handle(list, Kind::list);
    if (!h || failing("SetupDiCreateDeviceInfoW")) return FALSE;
    if (flags != DICD_GENERATE_ID || wcscmp(name, L"MEDIA") != 0 ||
        wcscmp(description, L"Quorvesti System Audio") != 0)
        change("BUG: unexpected new node arguments");
    FakeNode n;
    wchar_t instance[64];
    // The name comes from the number of nodes so far: with two nodes present the new one is
    // ROOT\MEDIA\0002. Removed nodes still count, so two nodes created here do not get the same
    // name.
    swprintf(instance, 64, L"ROOT\\MEDIA\\%04u", (unsigned)w().nodes.size());
    n.instance = instance;
    n.class_guid = *cls;
    // Until DIF_REGISTERDEVICE sets this, new device lists and FakeWorld::node leave the node out,
    // and a driver update does not bind to it.
    n.registered = false;
    n.has_hardware_ids = false;
    n.status_flags = 0x0180200A;
    w().nodes.push_back(n);
    // The new node also joins the list it was created in, although its registration is still to
    // come.
    h->nodes.push_back(w().nodes.size() - 1);
    fill_devinfo(w().nodes.size() - 1, data);
    change("create node " + narrow(n.instance));
    return TRUE;
}

BOOL WINAPI fake_SetupDiSetDeviceRegistryPropertyW(HDEVINFO, PSP_DEVINFO_DATA data, DWORD property,
                                                   const BYTE *buffer, DWORD size)
{
    FakeNode *n = node_of(data);
    if (!n || failing("SetupDiSetDeviceRegistryPropertyW")) return FALSE;
    if (property != SPDRP_HARDWAREID) return FALSE;
    n->has_hardware_ids = true;
    // Kept byte for byte, because the driver update compares the whole value with multi_sz. The 27
    // characters of ROOT\QUORVESTI_SYSTEM_AUDIO with both terminators make 58 bytes; one
    // terminator fewer and the node would not match.
    n->hardware_ids.assign(buffer, buffer + size);
    change("set hardware ids " + std::to_string(size) + " bytes");
    return TRUE;
}

// Carries the parameters from fake_SetupDiSetClassInstallParamsW to the later DIF_REMOVE, one set
// for all nodes. Before the first such call Scope is 0, so a removal without parameters is logged
// as not global.
SP_REMOVEDEVICE_PARAMS g_remove_params;

BOOL WINAPI fake_SetupDiSetClassInstallParamsW(HDEVINFO, PSP_DEVINFO_DATA data, PSP_CLASSINSTALL_HEADER header,
                                               DWORD size)
{
    if (!node_of(data) || failing("SetupDiSetClassInstallParamsW")) return FALSE;
    // The header is the first member of SP_REMOVEDEVICE_PARAMS, so its address is that of the
    // whole structure. Checking the size first is what allows the copy to read past the header.
    if (size != sizeof(SP_REMOVEDEVICE_PARAMS) || header->InstallFunction != DIF_REMOVE) return FALSE;
    memcpy(&g_remove_params, header, sizeof g_remove_params);
    return TRUE;
}

BOOL WINAPI fake_SetupDiCallClassInstaller(DI_FUNCTION function, HDEVINFO, PSP_DEVINFO_DATA data)
{
    FakeNode *n = node_of(data);
    if (!n) return FALSE;
    if (function == DIF_REGISTERDEVICE) {
        if (failing("DIF_REGISTERDEVICE")) return FALSE;
        n->registered = true;
        change("register node " + narrow(n->instance));
        return TRUE;
    }
    if (function == DIF_REMOVE) {
        if (failing("DIF_REMOVE")) return FALSE;
        if (g_remove_params.Scope != DI_REMOVEDEVICE_GLOBAL || g_remove_params.HwProfile != 0)
            change("BUG: removal not global");
        // Flagged, not erased, because open lists and key handles refer to nodes by index.
        n->removed = true;
        // Removing a node stops the service but leaves it registered, and the published INF and
        // the driver file stay too; each needs its own call to go away.
        if (n->has_service && w().service.exists) w().service.state = SERVICE_STOPPED;
        change("remove node " + narrow(n->instance));
        return TRUE;
    }
    return FALSE;
}

BOOL WINAPI fake_SetupDiGetDeviceInstallParamsW(HDEVINFO, PSP_DEVINFO_DATA data, PSP_DEVINSTALL_PARAMS_W params)
{
    FakeNode *n = node_of(data);
    if (!n || failing("SetupDiGetDeviceInstallParamsW")) return FALSE;
    // The answer comes from the node's setting alone, whether or not a removal has run.
    params->Flags = n->reboot_on_remove ? DI_NEEDREBOOT : 0;
    return TRUE;
}

HKEY WINAPI fake_SetupDiCreateDevRegKeyW(HDEVINFO, PSP_DEVINFO_DATA data, DWORD scope, DWORD profile, DWORD type,
                                         HINF, PCWSTR)
{
    FakeNode *n = node_of(data);
    // This function and the one that opens a key fail with INVALID_HANDLE_VALUE, not null, so a
    // caller that tests for null would take a failure for a key.
    if (!n || failing("SetupDiCreateDevRegKeyW")) return reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    if (scope != DICS_FLAG_GLOBAL || profile != 0 || type != DIREG_DEV) change("BUG: not the global hardware key");
    n->hardware_key = true;
    change("create hardware key " + narrow(n->instance));
    Handle h{Kind::key};
    h.node = data->Reserved;
    return reinterpret_cast<HKEY>(make_handle(h));
}

HKEY WINAPI fake_SetupDiOpenDevRegKey(HDEVINFO, PSP_DEVINFO_DATA data, DWORD scope, DWORD, DWORD type, REGSAM access)
{
    FakeNode *n = node_of(data);
    if (!n || failing("SetupDiOpenDevRegKey")) return reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    if (scope != DICS_FLAG_GLOBAL || access != KEY_QUERY_VALUE) change("BUG: key opened beyond reading");
    // The driver key exists once a driver is bound, the hardware key once it has been created.
    // Neither appears by being opened.
    bool exists = type == DIREG_DRV ? n->has_driver : n->hardware_key;
    if (!exists) {
        w().last_error = ERROR_KEY_DOES_NOT_EXIST;
        return reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    Handle h{Kind::key};
    h.node = data->Reserved;
    h.driver_key = type == DIREG_DRV;
    return reinterpret_cast<HKEY>(make_handle(h));
}

BOOL WINAPI fake_SetupDiGetINFClassW(PCWSTR path, LPGUID cls, PWSTR name, DWORD size, PDWORD required)
{
    if (failing("SetupDiGetINFClassW")) return FALSE;
    std::wstring real = real_copy(path);
    if (real.empty()) {
        w().last_error = ERROR_FILE_NOT_FOUND;
        return FALSE;
    }
    // The real API reads class and name from the copy, which is not needed once the call returns.
    BOOL ok = SetupDiGetINFClassW(real.c_str(), cls, name, size, required);
    DeleteFileW(real.c_str());
    return ok;
}

HINF WINAPI fake_SetupOpenInfFileW(PCWSTR path, PCWSTR cls, DWORD style, PUINT error_line)
{
    if (failing("SetupOpenInfFileW")) return INVALID_HANDLE_VALUE;
    std::wstring real = real_copy(path);
    if (real.empty()) return INVALID_HANDLE_VALUE;
    // The result is the system's own handle and has no entry in g_handles; the line, count and
    // field functions below pass it straight to the real API.
    HINF inf = SetupOpenInfFileW(real.c_str(), cls, style, error_line);
    DeleteFileW(real.c_str());
    return inf;
}

void WINAPI fake_SetupCloseInfFile(HINF inf) { SetupCloseInfFile(inf); }

BOOL WINAPI fake_SetupFindFirstLineW(HINF inf, PCWSTR section, PCWSTR key, PINFCONTEXT context)
{
    return SetupFindFirstLineW(inf, section, key, context);
}

LONG WINAPI fake_SetupGetLineCountW(HINF inf, PCWSTR section) { return SetupGetLineCountW(inf, section); }

BOOL WINAPI fake_SetupGetStringFieldW(PINFCONTEXT context, DWORD field, PWSTR out, DWORD size, PDWORD required)
{
    if (failing("SetupGetStringFieldW")) return FALSE;
    return SetupGetStringFieldW(context, field, out, size, required);
}

BOOL WINAPI fake_SetupUninstallOEMInfW(PCWSTR name, DWORD flags, PVOID reserved)
{
    if (failing("SetupUninstallOEMInfW")) return FALSE;
    if (flags != 0 || reserved) change("BUG: uninstall with flags");
    // The name is a bare file name, looked up in the inf folder of the fake Windows directory.
    // Only that file goes: nodes that name it in inf_path keep their value.
    std::wstring path = w().windows_dir + L"\\inf\\" + name;
    if (!w().files.erase(lower(path))) {
        w().last_error = ERROR_FILE_NOT_FOUND;
        return FALSE;
    }
    change("uninstall " + narrow(name));
    return TRUE;
}

BOOL WINAPI fake_UpdateDriverForPlugAndPlayDevicesW(HWND parent, LPCWSTR hardware_id, LPCWSTR inf, DWORD flags,
                                                    PBOOL reboot)
{
    if (failing("UpdateDriverForPlugAndPlayDevicesW")) return FALSE;
    if (parent || flags != 0 || wcscmp(hardware_id, L"ROOT\\QUORVESTI_SYSTEM_AUDIO") != 0)
        change("BUG: unexpected driver update arguments");
    auto source = w().files.find(lower(inf));
    std::wstring folder = inf;
    // The driver must lie beside the INF: for "C:\s\a.inf" the folder is "C:\s" and the file
    // looked for is "C:\s\qvaudio.sys".
    folder = folder.substr(0, folder.rfind(L'\\'));
    auto driver = w().files.find(lower(folder + L"\\qvaudio.sys"));
    if (source == w().files.end() || driver == w().files.end()) {
        w().last_error = ERROR_FILE_NOT_FOUND;
        return FALSE;
    }
    bool bound = false;
    for (FakeNode &n : w().nodes) {
        // The whole id list must equal the single id given, byte for byte, so a node that has a
        // second id is not bound. Each node that matches gets the driver, not just the first.
        if (!n.registered || n.removed || n.hardware_ids != multi_sz({hardware_id})) continue;
        n.has_driver = true;
        n.inf_path = wide_sz(w().next_oem_name);
        n.has_service = true;
        n.service = wide_sz(L"QuorvestiSystemAudio");
        bound = true;
    }
    // With no match nothing has been changed yet. The program has to create a node, set its ids
    // and register it before it asks for the update.
    if (!bound) {
        w().last_error = ERROR_NO_SUCH_DEVINST;
        return FALSE;
    }
    // Both files appear only after a node was bound, so a failed update leaves the world as it
    // was. The INF is published under next_oem_name, the same name the bound nodes were given.
    w().add_file(w().windows_dir + L"\\inf\\" + w().next_oem_name, source->second.bytes);
    w().add_file(w().windows_dir + L"\\System32\\drivers\\qvaudio.sys", driver->second.bytes);
    w().service.exists = true;
    w().service.state = SERVICE_RUNNING;
    change("install driver " + narrow(w().next_oem_name));
    if (reboot) *reboot = w().install_asks_reboot;
    return TRUE;
}

SC_HANDLE WINAPI fake_OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access)
{
    if (failing("OpenSCManagerW")) return nullptr;
    if (machine || database || access != SC_MANAGER_CONNECT) change("BUG: service manager opened beyond connect");
    Handle h{Kind::manager};
    return reinterpret_cast<SC_HANDLE>(make_handle(h));
}

SC_HANDLE WINAPI fake_OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD)
{
    if (!find_handle(manager, Kind::manager) || failing("OpenServiceW")) return nullptr;
    // The world knows one service. It is found from the driver install, or from a test that sets
    // it up, until its deletion takes effect.
    if (!w().service.exists || wcscmp(name, L"QuorvestiSystemAudio") != 0) {
        w().last_error = ERROR_SERVICE_DOES_NOT_EXIST;
        return nullptr;
    }
    Handle h{Kind::service};
    return reinterpret_cast<SC_HANDLE>(make_handle(h));
}

BOOL WINAPI fake_QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD size, LPDWORD needed)
{
    if (!find_handle(service, Kind::service) || failing("QueryServiceConfigW")) return FALSE;
    // The path is stored in the caller's buffer right behind the structure, so the size covers
    // both: a 10-character path adds 11 wide characters with its terminator.
    size_t bytes = sizeof(QUERY_SERVICE_CONFIGW) + (w().service.binary.size() + 1) * sizeof(wchar_t);
    *needed = (DWORD)bytes;
    if (bytes > size) {
        w().last_error = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    memset(config, 0, sizeof *config);
    config->dwServiceType = w().service.type;
    config->dwStartType = SERVICE_DEMAND_START;
    wchar_t *binary = reinterpret_cast<wchar_t *>(config + 1);
    wcscpy(binary, w().service.binary.c_str());
    // Points into the caller's buffer and is good only as long as that buffer. The other string
    // pointers stay null from the memset.
    config->lpBinaryPathName = binary;
    return TRUE;
}

BOOL WINAPI fake_QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status)
{
    if (!find_handle(service, Kind::service) || failing("QueryServiceStatus")) return FALSE;
    memset(status, 0, sizeof *status);
    status->dwServiceType = w().service.type;
    status->dwCurrentState = w().service.state;
    return TRUE;
}

BOOL WINAPI fake_DeleteService(SC_HANDLE service)
{
    if (!find_handle(service, Kind::service) || failing("DeleteService")) return FALSE;
    change("delete service");
    // Windows keeps a deleted service until its last handle is closed. In the pending case exists
    // stays true, so opening the service again still succeeds after a successful deletion.
    if (w().service.deletion_stays_pending)
        w().service.deleted_pending = true;
    else
        w().service.exists = false;
    return TRUE;
}

BOOL WINAPI fake_CloseServiceHandle(SC_HANDLE handle)
{
    auto it = g_handles.find(handle);
    if (it == g_handles.end()) return FALSE;
    g_handles.erase(it);
    return TRUE;
}

// Filled by position, so the order must be that of the members of SetupOs. Two neighbours of the
// same type, such as write_out and write_err, could be swapped without an error from the compiler.
const SetupOs kFakeOs = {
    write_out, write_err, fake_SetErrorMode, fake_GetLastError, fake_SetLastError, fake_CreateMutexW, fake_CloseHandle,
    fake_GetVersionExW, fake_MessageBoxW, fake_MultiByteToWideChar, fake_GetModuleHandleW,
    fake_DialogBoxParamW, fake_SetWindowTextW, fake_SetDlgItemTextW, fake_EndDialog, fake_GetFullPathNameW,
    fake_GetModuleFileNameW, fake_GetWindowsDirectoryW, fake_GetSystemDirectoryW, fake_CreateFileW,
    fake_ReadFile, fake_GetFileAttributesW, fake_DeleteFileW, fake_LoadLibraryW, fake_GetProcAddress,
    fake_FreeLibrary, fake_RegSetValueExW, fake_RegQueryValueExW, fake_RegCloseKey,
    fake_SetupDiGetClassDevsW, fake_SetupDiEnumDeviceInfo, fake_SetupDiGetDeviceRegistryPropertyW,
    fake_SetupDiDestroyDeviceInfoList, fake_SetupDiCreateDeviceInfoW, fake_SetupDiSetDeviceRegistryPropertyW,
    fake_SetupDiCallClassInstaller, fake_SetupDiCreateDevRegKeyW, fake_SetupDiOpenDevRegKey,
    fake_SetupDiSetClassInstallParamsW, fake_SetupDiGetDeviceInstallParamsW, fake_SetupDiGetINFClassW,
    fake_SetupOpenInfFileW, fake_SetupCloseInfFile, fake_SetupFindFirstLineW, fake_SetupGetLineCountW,
    fake_SetupGetStringFieldW, fake_SetupUninstallOEMInfW, fake_UpdateDriverForPlugAndPlayDevicesW,
    fake_OpenSCManagerW, fake_OpenServiceW, fake_QueryServiceConfigW, fake_QueryServiceStatus,
    fake_DeleteService, fake_CloseServiceHandle,
};

}  // namespace

// Failures for the same call come up in the order they were queued; skip is the number of calls to
// let through first.
void FakeWorld::fail(const std::string &call, DWORD error, int skip) { failures.push_back({call, error, skip}); }

// A file already there under the same name, in any letter case, is replaced with its attributes.
void FakeWorld::add_file(const std::wstring &path, const std::string &bytes, DWORD attributes)
{
    files[lower(path)] = FakeFile{bytes, attributes};
}

bool FakeWorld::has_file(const std::wstring &path) const { return files.count(lower(path)) != 0; }

// Finds only registered nodes that were not removed. The name must match in letter case, unlike a
// file path, and the pointer is good only until world.nodes changes.
const FakeNode *FakeWorld::node(const std::wstring &instance) const
{
    for (const FakeNode &n : nodes)
        if (n.instance == instance && n.registered && !n.removed) return &n;
    return nullptr;
}

size_t FakeWorld::live_nodes() const
{
    size_t count = 0;
    for (const FakeNode &n : nodes) count += n.registered && !n.removed;
    return count;
}

// Call this before using the table. Handles given out for an earlier world stop working, while the
// open counts belong to each world and are not reset.
const SetupOs *fake_os(FakeWorld *world)
{
    g_world = world;
    g_handles.clear();
    return &kFakeOs;
}

// Builds a REG_MULTI_SZ value, low byte first: each string with its zero, then one more zero for
// the list. {"AB"} gives 41 00 42 00 00 00 00 00, and an empty list gives just two zero bytes.
std::vector<BYTE> multi_sz(const std::vector<std::wstring> &strings)
{
    std::vector<BYTE> out;
    auto put = [&out](wchar_t c) {
        out.push_back((BYTE)(c & 0xFF));
        out.push_back((BYTE)(c >> 8));
    };
    for (const std::wstring &s : strings) {
        for (wchar_t c : s) put(c);
        put(0);
    }
    put(0);
    return out;
}

// A single string is a list of one without the list's own terminator, the last two bytes. "AB"
// gives 6 bytes, and an empty text gives 2.
std::vector<BYTE> wide_sz(const std::wstring &text)
{
    std::vector<BYTE> out = multi_sz({text});
    out.resize(out.size() - 2);
    return out;
}

// Its id list is exactly the one a driver update looks for, so an update binds to it as long as it
// counts as registered and not removed.
FakeNode bridge_node(const std::wstring &instance)
{
    FakeNode n;
    n.instance = instance;
    n.class_guid = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    n.hardware_ids = multi_sz({L"ROOT\\QUORVESTI_SYSTEM_AUDIO"});
    return n;
}

// For nodes the setup should leave alone. A driver update passes over such a node even if the
// audio id is among several ids, because it compares the complete list.
FakeNode foreign_node(const std::wstring &instance, const std::vector<std::wstring> &ids)
{
    FakeNode n;
    n.instance = instance;
    n.class_guid = {0x4d36e97d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};  // System
    n.hardware_ids = multi_sz(ids);
    return n;
}
