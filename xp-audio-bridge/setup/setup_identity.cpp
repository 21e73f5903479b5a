/*
 * Decides whether devices, INF files, driver files and a service belong to the bridge, by
 * comparing them with compiled-in names, bytes and a hash. An INF must match the embedded text
 * byte for byte before its fields are parsed, and an installed driver is compared with a packaged
 * copy that first matched the embedded hash. An object that cannot be read or matches only in part
 * is refused, not skipped. setup_remove_device makes no ownership check itself, so its node should
 * come from setup_find_owned_devices. Static buffers are shared between calls, so these functions
 * must not run concurrently.
 */
#include "setup_identity.h"

#include <string.h>

#include "mbedtls/sha256.h"
#include "setup_os.h"
#include "setup_package.h"
#include "setup_text.h"

// The Windows setup class for sound, video and game controllers. Both the device node and the INF
// have to carry it.
const GUID setup_media_class_guid = {0x4d36e96c, 0xe325, 0x11ce,
                                     {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// A byte comparison is exact here because the GUID's 4 + 2 + 2 + 8 bytes leave no padding that
// could differ.
static bool guid_equal(const GUID &a, const GUID &b)
{
    const unsigned char *x = reinterpret_cast<const unsigned char *>(&a);
    const unsigned char *y = reinterpret_cast<const unsigned char *>(&b);
    for (unsigned i = 0; i < sizeof(GUID); ++i)
        if (x[i] != y[i]) return false;
    return true;
}

// The hardware-id list of a node: 2,048 bytes first, then the size the call asks for.
static BYTE g_hardware_ids[SETUP_HARDWARE_ID_MAX_BYTES + 2];

// NONE means the node has no hardware-id property and can be passed over. FAILED means its ids are
// unknown, which ends the whole search.
enum HardwareIdRead { HARDWARE_IDS_READ, HARDWARE_IDS_NONE, HARDWARE_IDS_FAILED };

// Fills g_hardware_ids and reports the value's type and its size in bytes. On FAILED the last
// error says why, and the caller passes it on.
static HardwareIdRead read_hardware_ids(HDEVINFO list, SP_DEVINFO_DATA *node, DWORD *type, DWORD *size)
{
    DWORD capacity = SETUP_HARDWARE_ID_FIRST_READ;
    // The list can grow between two calls, so the size is asked for again up to three times. If
    // 3,000 bytes are required, the first try with 2,048 fails and the second uses 3,000.
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD required = 0;
        // Clears what an earlier node left in this range, so old ids cannot be taken for this
        // node's.
        for (DWORD i = 0; i < capacity; ++i) g_hardware_ids[i] = 0;
        if (os().SetupDiGetDeviceRegistryPropertyW(list, node, SPDRP_HARDWAREID, type, g_hardware_ids,
                                                   capacity, &required)) {
            *size = required;
            return HARDWARE_IDS_READ;
        }
        DWORD error = os().GetLastError();
        // Windows reports a property that does not exist as invalid data, so this is an answer and
        // not a failure.
        if (error == ERROR_INVALID_DATA) return HARDWARE_IDS_NONE;
        if (error != ERROR_INSUFFICIENT_BUFFER) return HARDWARE_IDS_FAILED;
        // A required size that is no larger than the buffer just refused would only repeat the
        // failure, and one above the maximum would overrun the static buffer.
        if (required <= capacity || required > SETUP_HARDWARE_ID_MAX_BYTES) {
            os().SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return HARDWARE_IDS_FAILED;
        }
        capacity = required;
    }
    os().SetLastError(ERROR_INSUFFICIENT_BUFFER);  // the list kept growing
    return HARDWARE_IDS_FAILED;
}

// True when the node has no service or exactly the bridge's. read_failed separates "could not
// tell" from "another service", since both return false.
static bool service_is_absent_or_bridge(HDEVINFO list, SP_DEVINFO_DATA *node, bool *read_failed)
{
    BYTE buffer[512];
    for (BYTE &b : buffer) b = 0;
    DWORD type = 0, size = 0;
    *read_failed = false;
    if (!os().SetupDiGetDeviceRegistryPropertyW(list, node, SPDRP_SERVICE, &type, buffer, sizeof buffer,
                                                &size)) {
        if (os().GetLastError() == ERROR_INVALID_DATA) return true;  // no driver installed yet
        *read_failed = true;
        return false;
    }
    // The size is in bytes and includes the terminator, so it must be even and at least 2 before
    // the last character can be indexed.
    if (type != REG_SZ || size < 2 || size > sizeof buffer || size % 2) return false;
    const wchar_t *text = reinterpret_cast<const wchar_t *>(buffer);
    if (text[size / 2 - 1] != 0) return false;
    const wchar_t *want = SETUP_BRIDGE_SERVICE;
    // Both strings are terminated, so the loop ends at the first difference or at the common end.
    // Unlike the hardware-id comparison, this one is case-sensitive.
    for (size_t i = 0;; ++i) {
        if (text[i] != want[i]) return false;
        if (!want[i]) return true;
    }
}

// Returns how many nodes in the list are the bridge's, or -1 with the last error set. With more
// than one match, out_node holds the last one found, so a caller that needs a single device must
// check the count.
int setup_find_owned_devices(HDEVINFO list, SP_DEVINFO_DATA *out_node)
{
    int count = 0;
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA node = {};
        node.cbSize = sizeof node;
        // Running out of items is the normal end. Another enumeration error discards the count,
        // because nodes not yet seen might matter.
        if (!os().SetupDiEnumDeviceInfo(list, index, &node))
            return os().GetLastError() == ERROR_NO_MORE_ITEMS ? count : -1;
        DWORD type = 0, size = 0;
        HardwareIdRead read = read_hardware_ids(list, &node, &type, &size);
        if (read == HARDWARE_IDS_NONE) continue;
        if (read == HARDWARE_IDS_FAILED) return -1;
        if (type != REG_MULTI_SZ || size % 2) {
            os().SetLastError(ERROR_INVALID_DATA);
            return -1;
        }
        const wchar_t *ids = reinterpret_cast<const wchar_t *>(g_hardware_ids);
        size_t units = size / 2;
        bool names_bridge = false;
        // Walks the zero-separated strings until an empty one or the reported size. The bridge's
        // id is looked for at every position, so a foreign node that lists it second is noticed
        // too.
        for (size_t at = 0; at < units && ids[at];) {
            size_t end = at;
            while (end < units && ids[end]) ++end;
            if (end == units) break;  // no terminator inside the reported size
            if (setup_equal_nocase(ids + at, SETUP_BRIDGE_HARDWARE_ID)) {
                names_bridge = true;
                break;
            }
            at = end + 1;
        }
        if (!names_bridge) continue;

        // It names the bridge: it must be the bridge's own node, or nothing may be touched.
        size_t first_end = 0;
        while (first_end < units && ids[first_end]) ++first_end;
        // The list must be the bridge's id, its terminator and the closing empty string. The id
        // has 27 characters, so first_end is 27, index 28 must be zero and the size is at least 58
        // bytes.
        bool only_id = first_end > 0 && first_end + 1 < units && ids[first_end + 1] == 0 &&
                       setup_equal_nocase(ids, SETUP_BRIDGE_HARDWARE_ID);
        // Padding after the closing zero is accepted only if it is all zero, so no further id can
        // hide behind it.
        for (size_t i = first_end + 1; only_id && i < units; ++i) only_id = ids[i] == 0;
        bool read_failed = false;
        // The service is queried last and only if id and class already match. Otherwise
        // read_failed stays false and the node counts as foreign.
        bool owned = only_id && guid_equal(node.ClassGuid, setup_media_class_guid) &&
                     service_is_absent_or_bridge(list, &node, &read_failed);
        if (read_failed) return -1;
        if (!owned) {
            // One foreign node that claims the bridge's id fails the search, even if proper nodes
            // were counted before it.
            os().SetLastError(ERROR_INVALID_OWNER);
            return -1;
        }
        *out_node = node;
        ++count;
    }
}

// Field 0 is the key and values start at 1. A null key selects the section's first line. A missing
// line or a value too long for the buffer counts as unequal.
bool setup_inf_field_equals(HINF inf, const wchar_t *section, const wchar_t *key, DWORD field,
                            const wchar_t *expected)
{
    INFCONTEXT line;
    if (!os().SetupFindFirstLineW(inf, section, key, &line)) return false;
    wchar_t value[512];
    if (!os().SetupGetStringFieldW(&line, field, value, 512, nullptr)) return false;
    value[511] = 0;
    return setup_equal_nocase(value, expected);
}

static bool file_is_embedded_inf(const wchar_t *path)
{
    HANDLE file = os().CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    // One byte more than the text, so a longer file shows itself.
    static unsigned char data[8192];
    // For a text of 3,000 bytes this asks for 3,001. An equal file stops at 3,000 on a zero-byte
    // read, while a longer one reaches 3,001 and fails the length test.
    size_t want = EmbeddedBridgeInfLength + 1, have = 0;
    bool ok = want <= sizeof data;
    // One read may deliver less than asked, so reading goes on until the target, the end of the
    // file or an error.
    while (ok && have < want) {
        DWORD got = 0;
        if (!os().ReadFile(file, data + have, (DWORD)(want - have), &got, nullptr)) ok = false;
        else if (got == 0) break;
        else have += got;
    }
    os().CloseHandle(file);
    if (!ok || have != EmbeddedBridgeInfLength) return false;
    for (size_t i = 0; i < have; ++i)
        if (data[i] != EmbeddedBridgeInf[i]) return false;
    return true;
}

// The byte comparison comes first, so the parser is given only a file that equalled the embedded
// text. The field checks then tie that text to the names in the header.
bool setup_verify_inf(const wchar_t *path)
{
    if (!file_is_embedded_inf(path)) return false;
    GUID inf_class;
    wchar_t class_name[MAX_CLASS_NAME_LEN];
    if (!os().SetupDiGetINFClassW(path, &inf_class, class_name, MAX_CLASS_NAME_LEN, nullptr)) return false;
    if (!guid_equal(inf_class, setup_media_class_guid)) return false;
    HINF inf = os().SetupOpenInfFileW(path, L"MEDIA", INF_STYLE_WIN4, nullptr);
    if (inf == INVALID_HANDLE_VALUE) return false;
    // Exactly one model line means the INF installs no other device. Its fields are the install
    // section and the hardware id; AddService holds the service name in field 1 and its section in
    // field 3.
    bool ok = os().SetupGetLineCountW(inf, L"Models.NTx86.5.1") == 1 &&
              setup_inf_field_equals(inf, L"Models.NTx86.5.1", nullptr, 1, L"Bridge") &&
              setup_inf_field_equals(inf, L"Models.NTx86.5.1", nullptr, 2, SETUP_BRIDGE_HARDWARE_ID) &&
              setup_inf_field_equals(inf, L"Bridge.NT.Services", L"AddService", 1, SETUP_BRIDGE_SERVICE) &&
              setup_inf_field_equals(inf, L"Bridge.NT.Services", L"AddService", 3, L"Bridge.Service") &&
              setup_inf_field_equals(inf, L"Version", L"Provider", 1, SETUP_BRIDGE_PROVIDER);
    os().SetupCloseInfFile(inf);
    return ok;
}

// Accepts "oem", one or more digits and ".inf", in either case. Nothing else fits, so an accepted
// name cannot contain a folder or a backslash.
bool setup_is_oem_inf_name(const wchar_t *name)
{
    // "oem.inf" has 7 characters, so a name with a digit has at least 8. This also keeps the fixed
    // indexes below inside the string.
    if (!name || setup_wlen(name) <= 7) return false;
    if ((name[0] | 0x20) != L'o' || (name[1] | 0x20) != L'e' || (name[2] | 0x20) != L'm') return false;
    size_t at = 3;
    if (name[at] < L'0' || name[at] > L'9') return false;
    while (name[at] >= L'0' && name[at] <= L'9') ++at;
    // For "oem12.inf" the digits end at index 5, and the rest must be the extension alone.
    return setup_equal_nocase(name + at, L".inf");
}

// out_path needs room for SETUP_PATH_CHARS characters. It is filled before the content is checked,
// so use it only after a true result.
bool setup_verify_oem_inf(const wchar_t *name, wchar_t *out_path)
{
    if (!setup_is_oem_inf_name(name)) return false;
    wchar_t windows[SETUP_PATH_CHARS];
    UINT length = os().GetWindowsDirectoryW(windows, SETUP_PATH_CHARS);
    // When the buffer is too small Windows returns the size it needs, so a length at or above the
    // capacity means no path was written.
    if (length == 0 || length >= SETUP_PATH_CHARS) return false;
    if (length + setup_wlen(name) + 5 >= SETUP_PATH_CHARS) return false;
    wchar_t folder[SETUP_PATH_CHARS];
    if (!setup_wjoin(folder, SETUP_PATH_CHARS, windows, L"\\inf\\")) return false;
    if (!setup_wjoin(out_path, SETUP_PATH_CHARS, folder, name)) return false;
    return setup_verify_inf(out_path);
}

// Reads the INF name recorded in the node's driver key and checks its form only. Whether that INF
// is the bridge's is for setup_verify_oem_inf to tell.
bool setup_read_device_inf_path(HDEVINFO list, SP_DEVINFO_DATA *node, wchar_t *out_name, DWORD capacity)
{
    HKEY key = os().SetupDiOpenDevRegKey(list, node, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_QUERY_VALUE);
    if (key == INVALID_HANDLE_VALUE) return false;
    DWORD type = 0, size = capacity * sizeof(wchar_t);
    for (DWORD i = 0; i < capacity; ++i) out_name[i] = 0;
    LONG result = os().RegQueryValueExW(key, L"InfPath", nullptr, &type,
                                        reinterpret_cast<BYTE *>(out_name), &size);
    os().RegCloseKey(key);
    // Registry strings need not be terminated, so the last character is tested. "oem12.inf" gives
    // 20 bytes and its zero at index 9.
    if (result != ERROR_SUCCESS || type != REG_SZ || size < 2 || size % 2 ||
        size > capacity * sizeof(wchar_t) || out_name[size / 2 - 1] != 0)
        return false;
    return setup_is_oem_inf_name(out_name);
}

CONFIGRET setup_get_devnode_status(DEVINST node, ULONG *status, ULONG *problem)
{
    wchar_t path[SETUP_PATH_CHARS];
    UINT length = os().GetSystemDirectoryW(path, SETUP_PATH_CHARS);
    // The appended name takes 13 characters and its terminator one more.
    if (length == 0 || length + 14 >= SETUP_PATH_CHARS) return CR_FAILURE;
    wchar_t system[SETUP_PATH_CHARS];
    for (UINT i = 0; i <= length; ++i) system[i] = path[i];
    // By full path, so no cfgmgr32.dll from the current folder is loaded instead.
    if (!setup_wjoin(path, SETUP_PATH_CHARS, system, L"\\cfgmgr32.dll")) return CR_FAILURE;
    HMODULE library = os().LoadLibraryW(path);
    if (!library) return CR_FAILURE;
    FARPROC export_address = os().GetProcAddress(library, "CM_Get_DevNode_Status");
    SetupCmGetDevNodeStatus get_status;
    static_assert(sizeof get_status == sizeof export_address, "function pointers");
    memcpy(&get_status, &export_address, sizeof get_status);  // FARPROC is untyped
    CONFIGRET result = CR_FAILURE;
    // Without the export the result stays CR_FAILURE. The call must come before FreeLibrary, which
    // may unmap the code.
    if (export_address) result = get_status(status, problem, node, 0);
    os().FreeLibrary(library);
    return result;
}

bool setup_remove_device(HDEVINFO list, SP_DEVINFO_DATA *node, bool *reboot_needed)
{
    SP_REMOVEDEVICE_PARAMS params = {};
    // cbSize is the size of the header alone, not of the whole parameter block.
    params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    params.ClassInstallHeader.InstallFunction = DIF_REMOVE;
    params.Scope = DI_REMOVEDEVICE_GLOBAL;
    params.HwProfile = 0;
    if (!os().SetupDiSetClassInstallParamsW(list, node, &params.ClassInstallHeader, sizeof params)) return false;
    if (!os().SetupDiCallClassInstaller(DIF_REMOVE, list, node)) return false;
    SP_DEVINSTALL_PARAMS_W install = {};
    install.cbSize = sizeof install;
    // The removal has already succeeded here, so unreadable flags are reported as a needed reboot
    // and not as a failure.
    if (!os().SetupDiGetDeviceInstallParamsW(list, node, &install))
        *reboot_needed = true;
    else
        *reboot_needed = (install.Flags & (DI_NEEDREBOOT | DI_NEEDRESTART)) != 0;
    return true;
}

// Returns 0 when the service is gone or never existed. With deletion_allowed false it only checks:
// an existing bridge service gives ERROR_BUSY, a foreign one ERROR_INVALID_OWNER. A running
// service is not stopped.
DWORD setup_remove_service(const wchar_t *driver_path, bool deletion_allowed)
{
    SC_HANDLE manager = os().OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return os().GetLastError();
    DWORD result = 0;
    SC_HANDLE service = os().OpenServiceW(manager, SETUP_BRIDGE_SERVICE,
                                          DELETE | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    if (!service) {
        DWORD error = os().GetLastError();
        os().CloseServiceHandle(manager);
        return error == ERROR_SERVICE_DOES_NOT_EXIST ? 0 : error;
    }
    static BYTE config_buffer[8192];
    QUERY_SERVICE_CONFIGW *config = reinterpret_cast<QUERY_SERVICE_CONFIGW *>(config_buffer);
    DWORD needed = 0;
    SERVICE_STATUS status = {};
    if (!os().QueryServiceConfigW(service, config, sizeof config_buffer, &needed) ||
        !os().QueryServiceStatus(service, &status)) {
        result = os().GetLastError();
    } else {
        const wchar_t *binary = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
        // The same driver path can be stored relative, with the \SystemRoot prefix or in full, so
        // all three spellings count as the bridge's.
        bool ours = config->dwServiceType == SERVICE_KERNEL_DRIVER &&
                    (setup_equal_nocase(binary, L"System32\\drivers\\qvaudio.sys") ||
                     setup_equal_nocase(binary, L"\\SystemRoot\\System32\\drivers\\qvaudio.sys") ||
                     setup_equal_nocase(binary, driver_path));
        if (!ours) {
            result = ERROR_INVALID_OWNER;
        } else if (!deletion_allowed || status.dwCurrentState != SERVICE_STOPPED) {
            result = ERROR_BUSY;
        } else if (!os().DeleteService(service)) {
            result = os().GetLastError();
        } else {
            // Windows keeps a deleted service until its last handle is closed, so this handle must
            // go before the service is looked up again.
            os().CloseServiceHandle(service);
            service = os().OpenServiceW(manager, SETUP_BRIDGE_SERVICE, SERVICE_QUERY_STATUS);
            if (service) {
                result = ERROR_BUSY;  // deletion pending
            } else {
                DWORD error = os().GetLastError();
                result = error == ERROR_SERVICE_DOES_NOT_EXIST ? 0 : error;
            }
        }
    }
    if (service) os().CloseServiceHandle(service);
    os().CloseServiceHandle(manager);
    return result;
}

// Check the result before exists: a missing folder gives an error with exists false, and a
// directory or reparse point gives ERROR_INVALID_OWNER with exists true.
DWORD setup_probe_file(const wchar_t *path, bool *exists)
{
    DWORD attributes = os().GetFileAttributesW(path);
    *exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (*exists)
        return attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT) ? ERROR_INVALID_OWNER : 0;
    DWORD error = os().GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? 0 : error;
}

bool setup_replace_file_name(wchar_t *path, const wchar_t *name)
{
    // path must be a buffer of SETUP_PATH_CHARS. For "C:\pkg\setup.exe" slash becomes 7, so the
    // folder and its backslash stay. On failure the path is unchanged.
    size_t length = setup_wlen(path), slash = length;
    while (slash > 0 && path[slash - 1] != L'\\') --slash;
    if (slash == 0) return false;
    size_t name_length = setup_wlen(name);
    if (slash + name_length >= SETUP_PATH_CHARS) return false;
    for (size_t i = 0; i <= name_length; ++i) path[slash + i] = name[i];
    return true;
}

bool setup_verify_packaged_driver(const wchar_t *path)
{
    HANDLE file = os().CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    mbedtls_sha256_starts(&sha, 0);
    static unsigned char chunk[4096];
    uint64_t total = 0;
    bool ok = true;
    for (;;) {
        DWORD got = 0;
        if (!os().ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0) break;
        total += got;
        // Stops as soon as the file is too long, so an oversized file is not hashed to its end.
        if (total > EmbeddedDriverLength) {
            ok = false;
            break;
        }
        mbedtls_sha256_update(&sha, chunk, got);
    }
    os().CloseHandle(file);
    unsigned char digest[32];
    mbedtls_sha256_finish(&sha, digest);
    mbedtls_sha256_free(&sha);
    // The digest counts only if every read succeeded and the length is exact.
    if (!ok || total != EmbeddedDriverLength) return false;
    unsigned char difference = 0;
    for (int i = 0; i < 32; ++i) difference |= (unsigned char)(digest[i] ^ EmbeddedDriverSha256[i]);
    return difference == 0;
}

// Returns 0 when the installed driver equals the qvaudio.sys beside this program. The packaged INF
// and driver are verified first, since a match with an unproven copy would prove nothing.
DWORD setup_verify_driver_file(const wchar_t *installed_path)
{
    wchar_t package[SETUP_PATH_CHARS];
    DWORD length = os().GetModuleFileNameW(nullptr, package, SETUP_PATH_CHARS);
    if (length == 0 || length >= SETUP_PATH_CHARS) return ERROR_INVALID_NAME;
    package[length] = 0;
    size_t slash = length;
    while (slash > 0 && package[slash - 1] != L'\\') --slash;
    // Both file names have 11 characters, so 12 places are needed with the terminator.
    if (slash == 0 || slash + 12 > SETUP_PATH_CHARS) return ERROR_INVALID_NAME;
    if (!setup_replace_file_name(package, L"qvaudio.inf") || !setup_verify_inf(package))
        return ERROR_INVALID_OWNER;
    if (!setup_replace_file_name(package, L"qvaudio.sys") || !setup_verify_packaged_driver(package))
        return ERROR_INVALID_OWNER;

    HANDLE packaged = os().CreateFileW(package, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (packaged == INVALID_HANDLE_VALUE) return os().GetLastError();
    HANDLE installed = os().CreateFileW(installed_path, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (installed == INVALID_HANDLE_VALUE) {
        DWORD error = os().GetLastError();
        os().CloseHandle(packaged);
        return error;
    }
    static unsigned char a[4096], b[4096];
    DWORD result = 0;
    for (;;) {
        DWORD got_a = 0, got_b = 0;
        if (!os().ReadFile(packaged, a, sizeof a, &got_a, nullptr) ||
            !os().ReadFile(installed, b, sizeof b, &got_b, nullptr)) {
            result = os().GetLastError();
            break;
        }
        // Both files are read in equal chunks, so a length difference shows as unequal counts.
        // With 10,000 against 10,001 bytes the third reads give 1,808 and 1,809.
        if (got_a != got_b) {
            result = ERROR_INVALID_OWNER;
            break;
        }
        if (got_a == 0) break;
        bool same = true;
        for (DWORD i = 0; i < got_a; ++i) same &= a[i] == b[i];
        if (!same) {
            result = ERROR_INVALID_OWNER;
            break;
        }
    }
    os().CloseHandle(installed);
    os().CloseHandle(packaged);
    return result;
}
