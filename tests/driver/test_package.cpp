// The packaged driver files: the INF as Windows' setup API reads it, and the driver image's
// header checksum as Windows' image helper computes it.
#include <gtest/gtest.h>

#include <windows.h>
#include <imagehlp.h>
#include <wchar.h>
#include <setupapi.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host_path.h"

namespace {

// Checks the packaged files as bytes and through Windows' own readers. One test takes the INF as
// raw text, for its characters, line ends and blank lines; the next opens it with the setup API
// and compares the class, model, service and interface entries. The last maps the driver image as
// a plain file and has its checksum computed afresh. The field helpers return marker texts instead
// of failing, so a missing line or field shows up in the comparison that wanted it.
const std::wstring kInf = host_path(QV_TEST_INF);
const std::wstring kSys = host_path(QV_TEST_SYS);

// The result is empty both for a file that cannot be opened and for one without content, so a
// caller has to check for that first. A failed read ends the loop as the end of the file does, and
// keeps what came before it.
std::string read_file(const wchar_t *path)
{
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return std::string();
    std::string data;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(f, chunk, sizeof chunk, &got, nullptr) && got) data.append(chunk, got);
    CloseHandle(f);
    return data;
}

// Index 0 is the key left of the equals sign and the values count from 1. A field that does not
// fit the 512 characters gives the marker too, while an empty field gives an empty string, so the
// two stay distinct.
std::wstring field(INFCONTEXT *ctx, DWORD index)
{
    wchar_t buffer[512];
    DWORD needed = 0;
    if (!SetupGetStringFieldW(ctx, index, buffer, 512, &needed)) return L"<missing>";
    return buffer;
}

// A null key takes the first line of the section, whatever its key is.
std::wstring first_line_field(HINF inf, const wchar_t *section, const wchar_t *key, DWORD index)
{
    INFCONTEXT ctx;
    if (!SetupFindFirstLineW(inf, section, key, &ctx)) return L"<no line>";
    return field(&ctx, index);
}

}  // namespace

TEST(BridgeInf, PlainAsciiWithLineFeedsAndTheBlankLinesWhereTheyBelong)
{
    std::string inf = read_file(kInf.c_str());
    ASSERT_FALSE(inf.empty());
    EXPECT_EQ(inf.back(), '\n');
    // The bytes are taken as unsigned: as signed characters those from 0x80 up would be negative
    // and pass the upper limit.
    for (unsigned char c : inf) {
        ASSERT_NE(c, '\r');
        ASSERT_NE(c, 0);
        ASSERT_LT(c, 0x80);
    }
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < inf.size()) {
        size_t end = inf.find('\n', at);
        lines.push_back(inf.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_GT(lines.size(), 4u);
    EXPECT_EQ(lines[0], "; Quorvesti XP x86 development bridge. Not signed or release-qualified.");
    EXPECT_EQ(lines[1], "; Install only through an explicit administrator action on an acceptance VM.");
    EXPECT_EQ(lines[2], "; This INF does not choose a default audio device or modify physical drivers.");
    EXPECT_EQ(lines[3], "[Version]");
    // Comparing the whole list fixes the place and the number of the blank lines: a second blank
    // line in a row would add an empty entry, and a section without one above it would be missing.
    std::vector<std::string> after_blank;
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i].empty()) after_blank.push_back(lines[i + 1]);
    std::vector<std::string> expected = {"[Manufacturer]", "[SourceDisksNames]", "[Bridge.NT]",
                                         "[Bridge.NT.Interfaces]", "[Bridge.NT.Services]", "[Strings]"};
    EXPECT_EQ(after_blank, expected);
    // The loop above stops one line before the end, so a blank last line would go unnoticed there.
    EXPECT_FALSE(lines.back().empty());
}

TEST(BridgeInf, SetupApiReadsTheBridgeIdentity)
{
    GUID cls;
    wchar_t class_name[64];
    ASSERT_TRUE(SetupDiGetINFClassW(kInf.c_str(), &cls, class_name, 64, nullptr)) << GetLastError();
    const GUID media = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    EXPECT_TRUE(IsEqualGUID(cls, media));
    EXPECT_STREQ(class_name, L"MEDIA");

    UINT error_line = 0;
    // Naming the class makes the open fail for an INF of another class.
    HINF inf = SetupOpenInfFileW(kInf.c_str(), L"MEDIA", INF_STYLE_WIN4, &error_line);
    ASSERT_NE(inf, INVALID_HANDLE_VALUE) << "error at line " << error_line;
    EXPECT_EQ(SetupGetLineCountW(inf, L"Models.NTx86.5.1"), 1);
    // Field 0 is the device description, 1 the install section and 2 the hardware id.
    EXPECT_EQ(first_line_field(inf, L"Models.NTx86.5.1", nullptr, 0), L"Quorvesti System Audio");
    EXPECT_EQ(first_line_field(inf, L"Models.NTx86.5.1", nullptr, 1), L"Bridge");
    EXPECT_EQ(first_line_field(inf, L"Models.NTx86.5.1", nullptr, 2), L"ROOT\\QUORVESTI_SYSTEM_AUDIO");
    EXPECT_EQ(first_line_field(inf, L"Bridge.NT.Services", L"AddService", 1), L"QuorvestiSystemAudio");
    // This is compared as text, so the spelling of the flag counts as well as its value.
    EXPECT_EQ(first_line_field(inf, L"Bridge.NT.Services", L"AddService", 2), L"0x00000002");
    EXPECT_EQ(first_line_field(inf, L"Bridge.NT.Services", L"AddService", 3), L"Bridge.Service");
    EXPECT_EQ(first_line_field(inf, L"Version", L"Provider", 1), L"Tamberlyn");
    EXPECT_EQ(first_line_field(inf, L"Manufacturer", nullptr, 0), L"Tamberlyn");
    EXPECT_EQ(first_line_field(inf, L"Manufacturer", nullptr, 1), L"Models");
    EXPECT_EQ(first_line_field(inf, L"Manufacturer", nullptr, 2), L"NTx86.5.1");
    EXPECT_EQ(first_line_field(inf, L"SourceDisksFiles", L"qvaudio.sys", 1), L"1");
    EXPECT_EQ(first_line_field(inf, L"DestinationDirs", L"Bridge.Copy", 1), L"12");
    EXPECT_EQ(first_line_field(inf, L"Bridge.Service", L"DisplayName", 1), L"Quorvesti System Audio");
    // The service is a kernel driver (1), started on demand (3), with normal error handling (1).
    struct Number {
        const wchar_t *key;
        INT value;
    } numbers[] = {{L"ServiceType", 1}, {L"StartType", 3}, {L"ErrorControl", 1}};
    for (const Number &n : numbers) {
        INFCONTEXT ctx;
        ASSERT_TRUE(SetupFindFirstLineW(inf, L"Bridge.Service", n.key, &ctx));
        INT value = -1;
        ASSERT_TRUE(SetupGetIntField(&ctx, 1, &value));
        EXPECT_EQ(value, n.value);
    }
    EXPECT_EQ(SetupGetLineCountW(inf, L"Bridge.NT.Interfaces"), 4);
    // The search stops at the first AddInterface line, so the other three are covered only by the
    // count.
    EXPECT_EQ(first_line_field(inf, L"Bridge.NT.Interfaces", L"AddInterface", 1),
              L"{6994AD04-93EF-11D0-A3CC-00A0C9223196}");
    EXPECT_EQ(first_line_field(inf, L"Bridge.NT.Interfaces", L"AddInterface", 2), L"Wave");
    // "HKR,,CLSID,,%Proxy%": root, empty subkey, value name, empty flags, then the data.
    const wchar_t *reg_sections[] = {L"Wave.Reg", L"Topology.Reg"};
    for (const wchar_t *section : reg_sections) {
        EXPECT_EQ(first_line_field(inf, section, nullptr, 1), L"HKR");
        EXPECT_EQ(first_line_field(inf, section, nullptr, 2), L"");
        EXPECT_EQ(first_line_field(inf, section, nullptr, 3), L"CLSID");
        EXPECT_EQ(first_line_field(inf, section, nullptr, 4), L"");
        // The setup API replaces %Proxy% from the strings section, which is why the GUID is
        // expected here.
        EXPECT_EQ(first_line_field(inf, section, nullptr, 5), L"{17CCA71B-ECD7-11D0-B908-00A0C9223196}");
    }
    SetupCloseInfFile(inf);
}

TEST(DriverImage, HeaderChecksumIsTheImagesOwn)
{
    HANDLE file = CreateFileW(kSys.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD size = GetFileSize(file, nullptr);
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(mapping, nullptr);
    // The view shows the file as it lies on disk, not laid out as a loaded image, because the
    // checksum is computed over the file's bytes.
    void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    // looked up at run time: the import check has no XP export list for imagehlp.dll
    wchar_t path[MAX_PATH];
    UINT n = GetSystemDirectoryW(path, MAX_PATH);
    // The 14 is the 13 characters of "\imagehlp.dll" and the terminator. A result of 0 means that
    // the directory could not be read.
    ASSERT_TRUE(n > 0 && n + 14 < MAX_PATH);
    wcscpy(path + n, L"\\imagehlp.dll");
    HMODULE imagehlp = LoadLibraryW(path);
    ASSERT_NE(imagehlp, nullptr);
    typedef IMAGE_NT_HEADERS *(WINAPI * CheckSumFn)(void *, DWORD, DWORD *, DWORD *);
    CheckSumFn check_sum = (CheckSumFn)(void *)GetProcAddress(imagehlp, "CheckSumMappedFile");
    ASSERT_NE(check_sum, nullptr);
    DWORD header = 0, computed = 0;
    IMAGE_NT_HEADERS *nt = check_sum(view, size, &header, &computed);
    ASSERT_NE(nt, nullptr);
    // A header value of 0 is what an image carries when no checksum was written into it.
    EXPECT_NE(header, 0u);
    EXPECT_EQ(header, computed);
    // The header pointer leads into the mapped view, so it has to be read before the view is
    // unmapped.
    EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_NATIVE);
    FreeLibrary(imagehlp);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    CloseHandle(file);
}
