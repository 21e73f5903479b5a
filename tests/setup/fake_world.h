// A scripted Windows for the setup tool's flow tests: device nodes with their properties and
// keys, files, the bridge service, the UI's answers and errors injected into any call. Every
// change the tool makes is logged in order. INF parsing goes to the real setup API on copies
// of the fake files, since the tool only ever parses the embedded text.
#pragma once
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "setup_os.h"

struct FakeNode {
    std::wstring instance;
    GUID class_guid;
    bool registered = true;
    bool removed = false;
    bool has_hardware_ids = true;
    DWORD hardware_ids_type = REG_MULTI_SZ;
    std::vector<BYTE> hardware_ids;
    bool has_service = false;
    DWORD service_type = REG_SZ;
    std::vector<BYTE> service;
    bool has_driver = false;        // SPDRP_DRIVER and the driver key
    std::vector<BYTE> inf_path;     // InfPath in the driver key, as stored
    DWORD inf_path_type = REG_SZ;
    bool hardware_key = false;      // DIREG_DEV key
    bool has_marker = false;
    DWORD marker_type = REG_DWORD;
    std::vector<BYTE> marker;
    CONFIGRET cm_result = CR_SUCCESS;
    ULONG status_flags = 0x0180200A;
    ULONG problem = 0;
    bool reboot_on_remove = false;
};

struct FakeFile {
    std::string bytes;
    DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
};

struct FakeService {
    bool exists = false;
    DWORD type = SERVICE_KERNEL_DRIVER;
    std::wstring binary = L"System32\\drivers\\qvaudio.sys";
    DWORD state = SERVICE_STOPPED;
    bool deletion_stays_pending = false;
    bool deleted_pending = false;
};

enum class TermsAnswer { agree, decline, close };

struct FakeWorld {
    DWORD major = 5, minor = 1;
    bool mutex_exists = false;
    int message_box_answer = IDOK;
    TermsAnswer terms = TermsAnswer::agree;
    std::vector<FakeNode> nodes;
    std::map<std::wstring, FakeFile> files;  // keys are lower-case paths
    std::wstring windows_dir = L"C:\\WINDOWS";
    std::wstring module_path = L"C:\\bridge\\quorvesti-xp-audio-setup.exe";
    std::wstring current_dir = L"C:\\bridge";
    FakeService service;
    BOOL install_asks_reboot = FALSE;
    std::wstring next_oem_name = L"oem7.inf";

    // What the tool did, and said.
    std::vector<UINT> error_modes;     // each SetErrorMode
    bool error_mode_first = false;     // the first one came before any output or the run mutex
    std::vector<std::string> changes;
    std::string out, err;
    std::wstring message_box_caption, message_box_text;
    UINT message_box_flags = 0;
    bool terms_shown = false;
    std::wstring dialog_caption;
    std::map<int, std::wstring> dialog_items;
    std::wstring mutex_name;
    int open_mutexes = 0;
    int open_lists = 0;
    int open_handles = 0;

    // Makes the `skip`+1-th call of `call` fail with `error` (a Win32 error, or the returned
    // registry or CONFIGRET code where the call returns one).
    void fail(const std::string &call, DWORD error, int skip = 0);

    void add_file(const std::wstring &path, const std::string &bytes, DWORD attributes = FILE_ATTRIBUTE_ARCHIVE);
    bool has_file(const std::wstring &path) const;
    const FakeNode *node(const std::wstring &instance) const;
    size_t live_nodes() const;

    struct Failure {
        std::string call;
        DWORD error;
        int skip;
    };
    std::vector<Failure> failures;
    DWORD last_error = 0;
};

// The table whose calls act on `world`; the tool reaches it through g_setup_os.
const SetupOs *fake_os(FakeWorld *world);

// Builders.
std::vector<BYTE> multi_sz(const std::vector<std::wstring> &strings);
std::vector<BYTE> wide_sz(const std::wstring &text);
FakeNode bridge_node(const std::wstring &instance);
FakeNode foreign_node(const std::wstring &instance, const std::vector<std::wstring> &ids);
