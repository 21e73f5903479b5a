/*
 * Checks first and deletes afterwards, so that a refusal leaves the system as it was. No owned
 * device may remain, and an existing driver file must pass verification; then the service, the
 * file and the INF package go in that order, and the first failure ends the run.
 */
#include "setup_cleanup.h"

#include "setup_identity.h"
#include "setup_os.h"
#include "setup_text.h"

static int fail(const char *stage, DWORD error)
{
    setup_print_failure(stage, error);
    return 1;
}

int setup_cleanup_package(const wchar_t *oem_inf_name)
{
    HDEVINFO list = os().SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    if (list == INVALID_HANDLE_VALUE) return fail("cleanup_enumerate", os().GetLastError());
    SP_DEVINFO_DATA node;
    int owned = setup_find_owned_devices(list, &node);
    // Saved now because destroying the list can overwrite the last error.
    DWORD error = os().GetLastError();
    os().SetupDiDestroyDeviceInfoList(list);
    if (owned < 0) return fail("cleanup_enumerate", error);
    if (owned > 0) return fail("cleanup_enumerate", ERROR_BUSY);

    wchar_t windows[SETUP_PATH_CHARS], driver[SETUP_PATH_CHARS];
    UINT length = os().GetWindowsDirectoryW(windows, SETUP_PATH_CHARS);
    // A length at or above the buffer size is the size Windows would have needed, not a path.
    if (length == 0 || length >= SETUP_PATH_CHARS ||
        !setup_wjoin(driver, SETUP_PATH_CHARS, windows, L"\\System32\\drivers\\qvaudio.sys"))
        return fail("cleanup_path", ERROR_INVALID_NAME);

    bool exists = false;
    DWORD code = setup_probe_file(driver, &exists);
    if (code) return fail("cleanup_driver_identity", code);
    if (oem_inf_name) {
        if (exists && (code = setup_verify_driver_file(driver)) != 0)
            return fail("cleanup_driver_identity", code);
    } else if (exists) {
        // Without the package name nothing is deleted; "cleanup" with the name does it.
        return fail("cleanup_requires_oem_inf", ERROR_INVALID_OWNER);
    }
    code = setup_remove_service(driver, oem_inf_name != nullptr);
    if (code) return fail("cleanup_service", code);
    if (exists && !os().DeleteFileW(driver)) return fail("cleanup_driver_file", os().GetLastError());
    // A successful delete may only mark the file while another handle is open, so its absence is
    // checked separately.
    bool still = false;
    code = setup_probe_file(driver, &still);
    if (code) return fail("cleanup_driver_readback", code);
    if (still) return fail("cleanup_driver_readback", ERROR_BUSY);
    // Last, so that after an earlier failure the package is still there for another "cleanup" by
    // name.
    if (oem_inf_name && !os().SetupUninstallOEMInfW(oem_inf_name, 0, nullptr))
        return fail("cleanup_package", os().GetLastError());
    return 0;
}
