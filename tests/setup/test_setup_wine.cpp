// What real Wine can show of the tool's calls: the INF and driver-file proofs on the packaged
// files, a root node created and removed with DIF_REMOVE (the removal parameters through the
// seam, Wine has no real call for them), and the service manager.
#include <gtest/gtest.h>

#include <windows.h>
#include <setupapi.h>

#include <cstring>
#include <string>

#include "../driver/host_path.h"
#include "setup_identity.h"
#include "setup_os.h"
#include "setup_text.h"

namespace {

const std::wstring kInf = host_path(QV_TEST_INF);
const std::wstring kSys = host_path(QV_TEST_SYS);

// GetTempPathW gives a folder that ends in a backslash, so the name is appended directly.
std::wstring temp_path(const wchar_t *name)
{
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    return std::wstring(folder) + name;
}

// An empty result means either an unopened file or one with no bytes, so callers assert that it is
// not empty before they use it. The loop ends when ReadFile succeeds with a count of zero, which
// is how end of file shows.
std::string read_all(const std::wstring &path)
{
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    std::string data;
    if (f == INVALID_HANDLE_VALUE) return data;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(f, chunk, sizeof chunk, &got, nullptr) && got) data.append(chunk, got);
    CloseHandle(f);
    return data;
}

// CREATE_ALWAYS cuts off any older content, so a longer leftover file cannot leave a tail behind.
// The handle allows no sharing and is closed before the return, so the proof can open the file
// next.
bool write_all(const std::wstring &path, const std::string &data)
{
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(f, data.data(), (DWORD)data.size(), &written, nullptr);
    CloseHandle(f);
    return ok && written == data.size();
}

const GUID kMedia = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

int count_owned()
{
    // Without DIGCF_PRESENT the list also holds nodes that are registered but not present.
    HDEVINFO list = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    // The negative value keeps a failed listing apart from a true count, so a test expecting 0 or
    // 1 fails on it.
    if (list == INVALID_HANDLE_VALUE) return -100;
    SP_DEVINFO_DATA node;
    int n = setup_find_owned_devices(list, &node);
    SetupDiDestroyDeviceInfoList(list);
    return n;
}

// Wine's SetupDiSetClassInstallParamsW is a stub that returns FALSE, so the removal parameters
// are taken and checked here; the class installer's DIF_REMOVE that follows is Wine's own.
struct RemoveParamsSeen {
    int calls;
    DWORD size;
    SP_REMOVEDEVICE_PARAMS params;
};
RemoveParamsSeen g_remove_seen;

BOOL WINAPI take_remove_params(HDEVINFO, PSP_DEVINFO_DATA, PSP_CLASSINSTALL_HEADER header, DWORD size)
{
    ++g_remove_seen.calls;
    g_remove_seen.size = size;
    // Copied only at the exact size, so a wrong size never reads past the caller's block. The
    // record then stays zeroed and the field checks fail.
    if (size == sizeof g_remove_seen.params) memcpy(&g_remove_seen.params, header, size);
    return TRUE;
}

}  // namespace

TEST(SetupOnWine, InfProofOnThePackagedFile)
{
    EXPECT_TRUE(setup_verify_inf(kInf.c_str()));
    std::string inf = read_all(kInf);
    ASSERT_FALSE(inf.empty());
    std::string crlf;
    // Each "\n" becomes "\r\n", so "a\nb" grows from 3 bytes to 4 while the text lines stay the
    // same.
    for (char c : inf) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    // The same bytes must pass under another name and folder, while changed line ends or one added
    // byte must fail.
    struct Case {
        const wchar_t *name;
        std::string bytes;
        bool proved;
    } cases[] = {{L"qv-same.inf", inf, true}, {L"qv-crlf.inf", crlf, false}, {L"qv-longer.inf", inf + ";", false}};
    for (const Case &c : cases) {
        std::wstring path = temp_path(c.name);
        ASSERT_TRUE(write_all(path, c.bytes));
        EXPECT_EQ(setup_verify_inf(path.c_str()), c.proved) << setup_narrow(c.name);
        DeleteFileW(path.c_str());
    }
}

TEST(SetupOnWine, PackagedDriverProof)
{
    EXPECT_TRUE(setup_verify_packaged_driver(kSys.c_str()));
    std::string sys = read_all(kSys);
    ASSERT_FALSE(sys.empty());
    // Flips a single bit and keeps the length, so a proof that compared only sizes would wrongly
    // pass here.
    sys[sys.size() / 2] ^= 0x40;
    std::wstring path = temp_path(L"qv-other.sys");
    ASSERT_TRUE(write_all(path, sys));
    EXPECT_FALSE(setup_verify_packaged_driver(path.c_str()));
    DeleteFileW(path.c_str());
}

TEST(SetupOnWine, RootNodeCreatedFoundAndRemoved)
{
    // A node left from before would spoil the later counts of one and zero.
    ASSERT_EQ(count_owned(), 0);
    HDEVINFO list = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    ASSERT_NE(list, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA node = {};
    node.cbSize = sizeof node;
    // DICD_GENERATE_ID makes "MEDIA" the base of a new root-enumerated instance ID, such as
    // ROOT\MEDIA\0000.
    ASSERT_TRUE(SetupDiCreateDeviceInfoW(list, L"MEDIA", &kMedia, L"Quorvesti System Audio", nullptr,
                                         DICD_GENERATE_ID, &node))
        << GetLastError();
    // The hardware ID property is a multi-string and needs two ending nulls: one is written out,
    // the literal adds the other. With 27 characters that makes 29 units, or 58 bytes, and sizeof
    // passes them all.
    static const wchar_t ids[] = L"ROOT\\QUORVESTI_SYSTEM_AUDIO\0";
    ASSERT_TRUE(SetupDiSetDeviceRegistryPropertyW(list, &node, SPDRP_HARDWAREID,
                                                  reinterpret_cast<const BYTE *>(ids), sizeof ids));
    // Registration makes the node outlive this list; without it the fresh list below would not
    // find it.
    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REGISTERDEVICE, list, &node)) << GetLastError();
    HKEY key = SetupDiCreateDevRegKeyW(list, &node, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
    ASSERT_NE(key, INVALID_HANDLE_VALUE);
    DWORD one = 1;
    EXPECT_EQ(RegSetValueExW(key, L"QuorvestiSetupPending", 0, REG_DWORD, reinterpret_cast<BYTE *>(&one), 4),
              ERROR_SUCCESS);
    RegCloseKey(key);
    SetupDiDestroyDeviceInfoList(list);

    // A fresh list sees it as the bridge's own node, without a driver.
    list = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    ASSERT_NE(list, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA found;
    // The found element belongs to this list, so the list must stay open until the removal is
    // done.
    ASSERT_EQ(setup_find_owned_devices(list, &found), 1);
    wchar_t name[64];
    EXPECT_FALSE(setup_read_device_inf_path(list, &found, name, 64));
    // A copy of the real table with one entry replaced, so the other calls still reach Wine.
    SetupOs wine_os = setup_os_win32;
    wine_os.SetupDiSetClassInstallParamsW = take_remove_params;
    g_remove_seen = RemoveParamsSeen{};
    // The pointer refers to a local, so it is put back before any ASSERT can leave the test early.
    g_setup_os = &wine_os;
    bool reboot = false;
    bool removed = setup_remove_device(list, &found, &reboot);
    // Read at once, before another call can overwrite the error.
    DWORD error = GetLastError();
    g_setup_os = &setup_os_win32;
    EXPECT_TRUE(removed) << error;
    ASSERT_EQ(g_remove_seen.calls, 1);
    EXPECT_EQ(g_remove_seen.size, sizeof(SP_REMOVEDEVICE_PARAMS));
    // The header's cbSize covers the header alone, 8 bytes, while the size passed to the call
    // covers the whole 16-byte structure.
    EXPECT_EQ(g_remove_seen.params.ClassInstallHeader.cbSize, sizeof(SP_CLASSINSTALL_HEADER));
    EXPECT_EQ(g_remove_seen.params.ClassInstallHeader.InstallFunction, (DI_FUNCTION)DIF_REMOVE);
    EXPECT_EQ(g_remove_seen.params.Scope, (DWORD)DI_REMOVEDEVICE_GLOBAL);
    EXPECT_EQ(g_remove_seen.params.HwProfile, 0u);
    // Wine drops the removed element from the list, so its install parameters can no longer be
    // read; an unreadable answer counts as "restart needed".
    EXPECT_TRUE(reboot);
    SetupDiDestroyDeviceInfoList(list);
    EXPECT_EQ(count_owned(), 0);
}

TEST(SetupOnWine, ServiceManagerProof)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    wchar_t windows[MAX_PATH];
    GetWindowsDirectoryW(windows, MAX_PATH);
    std::wstring driver = std::wstring(windows) + L"\\System32\\drivers\\qvaudio.sys";
    EXPECT_EQ(setup_remove_service(driver.c_str(), true), 0u);  // none there: nothing to do
    // A matching path without permission gives ERROR_BUSY, and permission with another driver's
    // path gives ERROR_INVALID_OWNER; both leave the service in place. The last two rows spell the
    // same file in two ways, and both must match the full path in driver.
    struct Case {
        const wchar_t *binary;
        bool allowed;
        DWORD result;
        bool gone;
    } cases[] = {
        {L"System32\\drivers\\qvaudio.sys", false, ERROR_BUSY, false},
        {L"System32\\drivers\\other.sys", true, ERROR_INVALID_OWNER, false},
        {L"System32\\drivers\\qvaudio.sys", true, 0, true},
        {L"\\SystemRoot\\System32\\drivers\\qvaudio.sys", true, 0, true},
    };
    for (const Case &c : cases) {
        SC_HANDLE service = CreateServiceW(manager, L"QuorvestiSystemAudio", L"Quorvesti System Audio",
                                           SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                           SERVICE_ERROR_NORMAL, c.binary, nullptr, nullptr, nullptr, nullptr,
                                           nullptr);
        ASSERT_NE(service, nullptr) << GetLastError();
        // A service marked for deletion stays until its last handle closes, so an open one here
        // would make a removed service look present.
        CloseServiceHandle(service);
        EXPECT_EQ(setup_remove_service(driver.c_str(), c.allowed), c.result) << setup_narrow(c.binary);
        service = OpenServiceW(manager, L"QuorvestiSystemAudio", DELETE);
        EXPECT_EQ(service == nullptr, c.gone);
        // Rows that keep the service delete it here, since the next row creates one with the same
        // name.
        if (service) {
            DeleteService(service);
            CloseServiceHandle(service);
        }
    }
    CloseServiceHandle(manager);
}
