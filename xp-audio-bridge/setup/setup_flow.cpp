/*
 * Takes the command line through a fixed series of gates: known command, fitting arguments, no
 * second instance, Windows XP for commands that change something, and consent. It then counts the
 * devices that belong to this tool and hands the count, and where needed the device list, to one
 * run function per command. More than one owned device stops every command. Each outcome is
 * printed as a stage or status line and returned as the exit code.
 */
#include "setup_flow.h"

#include "setup_cleanup.h"
#include "setup_identity.h"
#include "setup_os.h"
#include "setup_text.h"

namespace {

enum Command { COMMAND_NONE, COMMAND_STATUS, COMMAND_INSTALL, COMMAND_REMOVE, COMMAND_CLEANUP };

// The Global prefix makes the name common to all sessions, so a run by another logged-on user is
// noticed too.
const wchar_t kMutexName[] = L"Global\\QuorvestiXpAudioSetup";
// Registry value that run_install writes on a node it has created; is_unbound_node_of_ours looks
// for it before such a node may be removed without a verified package.
const wchar_t kPendingValue[] = L"QuorvestiSetupPending";
// The one-entry multi-string: the id, its terminator and the list's (58 bytes).
const wchar_t kHardwareIdList[] = SETUP_BRIDGE_HARDWARE_ID L"\0";
// With two-byte characters, 58 bytes are 29 characters: 27 of the id and two terminators. A change
// to the id's length must change this number as well.
static_assert(sizeof(kHardwareIdList) == 58, "hardware id list");

// Global rather than a member of the guard, so that setup_close_mutex_guard can also close it from
// outside this file.
HANDLE g_run_mutex;

struct MutexGuard {
    ~MutexGuard() { setup_close_mutex_guard(); }
};

Command parse_command(const wchar_t *word)
{
    struct Entry {
        const wchar_t *word;
        Command command;
    } table[] = {{L"status", COMMAND_STATUS}, {L"install", COMMAND_INSTALL},
                 {L"remove", COMMAND_REMOVE}, {L"cleanup", COMMAND_CLEANUP}};
    for (const Entry &e : table) {
        const wchar_t *a = word, *b = e.word;
        while (*a && *a == *b) ++a, ++b;
        // Equal here only if both words ended together. "stat" against "status" stops at the
        // terminator and 'u' and does not match; case matters too.
        if (*a == *b) return e.command;
    }
    return COMMAND_NONE;
}

bool equals(const wchar_t *a, const wchar_t *b)
{
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// argc counts the program name, so "install", an INF path and the flag make 4. The exact count is
// also what lets setup_main read argv[2] later without a check.
bool arguments_fit(Command command, int argc, wchar_t **argv)
{
    switch (command) {
    case COMMAND_STATUS:
        return argc == 2;
    case COMMAND_REMOVE:
        return argc == 3 && equals(argv[2], L"--lab-test");
    case COMMAND_INSTALL:
    case COMMAND_CLEANUP:
        return argc == 4 && equals(argv[3], L"--lab-test");
    default:
        return false;
    }
}

int fail(const char *stage, DWORD error)
{
    setup_print_failure(stage, error);
    return SETUP_EXIT_FAILED;
}

bool is_windows_xp()
{
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof version;
    if (!os().GetVersionExW(&version)) return false;
    // Version 5.1 is 32-bit XP; the x64 edition reports 5.2 and is refused, as is a system whose
    // version cannot be read.
    return version.dwMajorVersion == 5 && version.dwMinorVersion == 1;
}

bool warning_accepted()
{
    int answer = os().MessageBoxW(
        nullptr,
        L"This is an experimental Quorvesti audio driver. Use only on a test system with a verified "
        L"full recovery image and console access. Close audio applications first. The installer will "
        L"not change default sound devices, driver-signing policy, or restart Windows. Continue?",
        L"Quorvesti audio bridge test", MB_OKCANCEL | MB_ICONWARNING | MB_DEFBUTTON2);
    // The default button is Cancel, so a stray Enter declines. A closed or failed box does not
    // give IDOK either.
    return answer == IDOK;
}

// Removes a node this run has just created, and says how that went.
void roll_back_new_node(HDEVINFO list, SP_DEVINFO_DATA *node)
{
    bool reboot = false;
    bool removed = setup_remove_device(list, node, &reboot);
    setup_printf("new_node_rollback=%s reboot_required=%d\n", removed ? "removed" : "failed",
                 removed && reboot ? 1 : 0);
}

int run_status(int owned, SP_DEVINFO_DATA *node)
{
    ULONG flags = 0, problem = 0;
    // Printed unchanged when no device is owned, so that case does not look like a device with
    // status 0.
    CONFIGRET cm = CR_NO_SUCH_DEVINST;
    if (owned == 1) cm = setup_get_devnode_status(node->DevInst, &flags, &problem);
    setup_printf("owned_instances=%d cm_result=%lu devnode_flags=%lu problem=%lu\n", owned,
                 (unsigned long)cm, (unsigned long)flags, (unsigned long)problem);
    return SETUP_EXIT_OK;
}

// Enumerates again, because the caller's list was taken before the driver was installed. This is
// only a report: a failure here is printed and does not change the result of the installation.
void print_readback()
{
    HDEVINFO list = os().SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    if (list == INVALID_HANDLE_VALUE) {
        setup_printf("readback=failed win32_error=%lu\n", (unsigned long)os().GetLastError());
        return;
    }
    SP_DEVINFO_DATA node;
    int count = setup_find_owned_devices(list, &node);
    ULONG flags = 0, problem = 0;
    CONFIGRET cm = CR_NO_SUCH_DEVINST;
    wchar_t name[SETUP_OEM_NAME_CHARS];
    const wchar_t *oem = L"unavailable";
    if (count == 1) {
        cm = setup_get_devnode_status(node.DevInst, &flags, &problem);
        if (setup_read_device_inf_path(list, &node, name, SETUP_OEM_NAME_CHARS)) oem = name;
    }
    setup_printf("readback_instances=%d cm_result=%lu devnode_flags=%lu problem=%lu oem_inf=%s\n", count,
                 (unsigned long)cm, (unsigned long)flags, (unsigned long)problem, setup_narrow(oem));
    os().SetupDiDestroyDeviceInfoList(list);
}

// Expects owned to be 0 or 1. With 0 it creates a device node first; with 1 it only updates the
// driver of the existing node. A rollback touches only a node created in this run.
int run_install(HDEVINFO list, int owned, SP_DEVINFO_DATA *node, const wchar_t *inf_argument)
{
    wchar_t inf[SETUP_PATH_CHARS], driver[SETUP_PATH_CHARS];
    DWORD length = os().GetFullPathNameW(inf_argument, SETUP_PATH_CHARS, inf, nullptr);
    // On success the length excludes the terminator; when the buffer is too small it is the size
    // needed. Equal or greater therefore means that inf holds no usable path.
    if (length == 0 || length >= SETUP_PATH_CHARS) return fail("package_identity", ERROR_INVALID_DATA);
    if (!setup_verify_inf(inf)) return fail("package_identity", ERROR_INVALID_DATA);
    // Windows copies the qvaudio.sys beside the INF into the kernel: it must be the one built
    // with this tool, proved before anyone is asked to agree to anything.
    for (DWORD i = 0; i <= length; ++i) driver[i] = inf[i];
    if (!setup_replace_file_name(driver, L"qvaudio.sys") || !setup_verify_packaged_driver(driver))
        return fail("package_identity", ERROR_INVALID_DATA);

    if (setup_show_terms() != 0) return SETUP_EXIT_FAILED;

    bool created = false;
    SP_DEVINFO_DATA fresh = {};
    // SetupAPI rejects the structure unless its size is filled in beforehand.
    fresh.cbSize = sizeof fresh;
    if (owned == 0) {
        if (!os().SetupDiCreateDeviceInfoW(list, L"MEDIA", &setup_media_class_guid, SETUP_BRIDGE_DESCRIPTION,
                                           nullptr, DICD_GENERATE_ID, &fresh) ||
            !os().SetupDiSetDeviceRegistryPropertyW(list, &fresh, SPDRP_HARDWAREID,
                                                    reinterpret_cast<const BYTE *>(kHardwareIdList),
                                                    sizeof kHardwareIdList) ||
            !os().SetupDiCallClassInstaller(DIF_REGISTERDEVICE, list, &fresh))
            return fail("register", os().GetLastError());
        // The node is now registered with Plug and Play and outlives the list, so each failure
        // from here on has to roll it back.
        created = true;
        HKEY key = os().SetupDiCreateDevRegKeyW(list, &fresh, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
        if (key == INVALID_HANDLE_VALUE) {
            DWORD error = os().GetLastError();
            roll_back_new_node(list, &fresh);
            return fail("pending_ownership", error);
        }
        // The marker is written before the driver is installed, so a run that breaks off in
        // between leaves a node that "remove" can still recognise.
        DWORD one = 1;
        LONG written = os().RegSetValueExW(key, kPendingValue, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&one),
                                           sizeof one);
        os().RegCloseKey(key);
        if (written != ERROR_SUCCESS) {
            roll_back_new_node(list, &fresh);
            // Registry functions return their error directly, so the last error is not consulted
            // here.
            return fail("pending_ownership", (DWORD)written);
        }
        node = &fresh;
    }
    BOOL reboot = FALSE;
    // Flags of 0 do not force the installation: Windows keeps a driver that it ranks as a better
    // match, and the call then fails.
    if (!os().UpdateDriverForPlugAndPlayDevicesW(nullptr, SETUP_BRIDGE_HARDWARE_ID, inf, 0, &reboot)) {
        // Read before the rollback, whose own calls could replace it.
        DWORD error = os().GetLastError();
        if (created) roll_back_new_node(list, node);
        return fail("install", error);
    }
    setup_printf("stage=install result=completed reboot_required=%d\n", reboot ? 1 : 0);
    print_readback();
    return reboot ? SETUP_EXIT_REBOOT : SETUP_EXIT_OK;
}

// A node of this tool that never got a driver: no driver key, no service, and our marker.
bool is_unbound_node_of_ours(HDEVINFO list, SP_DEVINFO_DATA *node)
{
    BYTE value[512];
    DWORD type = 0, size = 0;
    const DWORD properties[] = {SPDRP_DRIVER, SPDRP_SERVICE};
    for (DWORD property : properties) {
        // Success means that the node has a driver key or a service, so it is not unbound.
        if (os().SetupDiGetDeviceRegistryPropertyW(list, node, property, &type, value, sizeof value, &size))
            return false;
        // This is the error for a property that does not exist. Another error leaves the question
        // open, and the node then counts as not ours.
        if (os().GetLastError() != ERROR_INVALID_DATA) return false;
    }
    HKEY key = os().SetupDiOpenDevRegKey(list, node, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    if (key == INVALID_HANDLE_VALUE) return false;
    DWORD marker = 0;
    size = sizeof marker;
    LONG read = os().RegQueryValueExW(key, kPendingValue, nullptr, &type, reinterpret_cast<BYTE *>(&marker), &size);
    os().RegCloseKey(key);
    // Type, size and content must all match; a string value or a number other than 1 under the
    // same name does not prove ownership.
    return read == ERROR_SUCCESS && type == REG_DWORD && size == sizeof marker && marker == 1;
}

int run_remove(HDEVINFO list, int owned, SP_DEVINFO_DATA *node)
{
    if (owned == 0) {
        // There is no device to learn the package name from, so the cleanup runs without one. It
        // fails if the driver file still exists, and only otherwise is the bridge reported as
        // absent.
        if (setup_cleanup_package(nullptr) != 0) return SETUP_EXIT_FAILED;
        setup_printf("stage=remove result=already_absent\n");
        return SETUP_EXIT_OK;
    }
    wchar_t name[SETUP_OEM_NAME_CHARS], inf[SETUP_PATH_CHARS];
    // The package name is read while the device still exists, since it is needed for the cleanup
    // after the device is gone.
    if (setup_read_device_inf_path(list, node, name, SETUP_OEM_NAME_CHARS) && setup_verify_oem_inf(name, inf)) {
        bool reboot = false;
        if (!setup_remove_device(list, node, &reboot)) return fail("remove", os().GetLastError());
        if (reboot) {
            // The package stays for a "cleanup" after the restart.
            setup_printf("stage=remove result=reboot_required retained_package=%s\n", setup_narrow(name));
            return SETUP_EXIT_REBOOT;
        }
        // Must follow the removal: the cleanup enumerates devices itself and stops with ERROR_BUSY
        // while an owned one remains.
        if (setup_cleanup_package(name) != 0) {
            setup_printf("stage=remove result=cleanup_pending retained_package=%s\n", setup_narrow(name));
            return SETUP_EXIT_FAILED;
        }
        setup_printf("stage=remove result=completed reboot_required=0\n");
        return SETUP_EXIT_OK;
    }
    // Without a verified package only a node with the marker and no driver may go; it has no
    // package to clean up afterwards.
    if (!is_unbound_node_of_ours(list, node)) return fail("installed_package_identity", ERROR_INVALID_OWNER);
    bool reboot = false;
    if (!setup_remove_device(list, node, &reboot)) return fail("remove_unbound", os().GetLastError());
    setup_printf("stage=remove_unbound result=completed reboot_required=%d\n", reboot ? 1 : 0);
    return reboot ? SETUP_EXIT_REBOOT : SETUP_EXIT_OK;
}

int run_cleanup(int owned, const wchar_t *oem_name)
{
    if (owned > 0) return fail("device_still_installed", ERROR_BUSY);
    wchar_t inf[SETUP_PATH_CHARS];
    // The name comes from the command line, so it must be verified as this tool's package before
    // it may lead to a deletion.
    if (!setup_verify_oem_inf(oem_name, inf)) return fail("package_identity", ERROR_INVALID_OWNER);
    if (setup_cleanup_package(oem_name) != 0) return SETUP_EXIT_FAILED;
    setup_printf("stage=cleanup result=completed\n");
    return SETUP_EXIT_OK;
}

}  // namespace

void setup_close_mutex_guard()
{
    if (g_run_mutex) os().CloseHandle(g_run_mutex);
    // Cleared so that the guard's later call does not close the handle a second time.
    g_run_mutex = nullptr;
}

int setup_main(int argc, wchar_t **argv)
{
    // first: a path on a drive without a medium fails instead of raising XP's "No Disk" box
    os().SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    Command command = argc >= 2 ? parse_command(argv[1]) : COMMAND_NONE;
    if (command == COMMAND_NONE) {
        setup_print_usage();
        return SETUP_EXIT_USAGE;
    }
    if (!arguments_fit(command, argc, argv)) return fail("arguments", ERROR_INVALID_PARAMETER);

    // Declared before the mutex is created, so that each return below closes the handle, even the
    // one for a second instance.
    MutexGuard guard;
    g_run_mutex = os().CreateMutexW(nullptr, FALSE, kMutexName);
    // Ownership of the mutex is never requested; the existence of its name is the lock.
    // CreateMutexW returns a valid handle for an existing name too, so only the last error tells
    // the cases apart. Windows drops the name with the last handle, even after a crash.
    if (!g_run_mutex || os().GetLastError() == ERROR_ALREADY_EXISTS)
        return fail("setup_in_progress", ERROR_BUSY);
    if (command != COMMAND_STATUS && !is_windows_xp()) return fail("requires_xp_x86", ERROR_OLD_WIN_VERSION);
    // "install" is not asked here: run_install shows its terms after it has verified the package.
    if ((command == COMMAND_REMOVE || command == COMMAND_CLEANUP) && !warning_accepted())
        return fail("cancelled", ERROR_CANCELLED);

    HDEVINFO list = os().SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    if (list == INVALID_HANDLE_VALUE) return fail("enumerate", os().GetLastError());
    SP_DEVINFO_DATA node = {};
    int owned = setup_find_owned_devices(list, &node);
    // The branches set a result instead of returning, so that the list is destroyed on each path
    // and the last error is read before that happens.
    int result;
    if (owned < 0)
        result = fail("identity", os().GetLastError());
    else if (owned > 1)
        result = fail("identity", ERROR_DUP_NAME);
    else if (command == COMMAND_STATUS)
        result = run_status(owned, &node);
    else if (command == COMMAND_INSTALL)
        result = run_install(list, owned, &node, argv[2]);
    else if (command == COMMAND_REMOVE)
        result = run_remove(list, owned, &node);
    else
        result = run_cleanup(owned, argv[2]);
    os().SetupDiDestroyDeviceInfoList(list);
    return result;
}
