// The attachment outbox self-test in this process: it passes and removes its folder, and it
// fails with the number of the check that a broken walk or a digest that sees no bytes must trip.
#include <gtest/gtest.h>
#include <windows.h>

#include <string.h>

#include <string>
#include <vector>

#include "selftest/selftest.h"
#include "transfer/transfer_files.h"

namespace {

const char kPass[] =
    "PASS XP attachments: async prepare; storage failure preserves selection; per-root cards; DPAPI reference; "
    "reopen; directory and empty folder; source change; uncertain recovery; atomic cancel rollback; late callback "
    "and clear; completed receiver guard\n";

TransferFileCalls g_system;

std::wstring temp_path()
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    return temp;
}

void remove_tree(const std::wstring &folder)
{
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring path = folder + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    RemoveDirectoryW(folder.c_str());
}

// The fixture folders of this process that are still there.
std::vector<std::wstring> fixture_folders()
{
    std::vector<std::wstring> out;
    std::wstring pattern = temp_path() + L"Quorvesti-Attachment-Own-" + std::to_wstring(GetCurrentProcessId()) + L"-*";
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(pattern.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return out;
    do {
        out.push_back(temp_path() + found.cFileName);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return out;
}

// Reads as the system does, then hands back zeros: every file of one size has one digest.
BOOL WINAPI blind_read(HANDLE h, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED overlapped)
{
    BOOL ok = g_system.read_file(h, buffer, size, got, overlapped);
    if (ok && got != nullptr) memset(buffer, 0, *got);
    return ok;
}

// The system's answer with one fixed write time: a rewrite looks like the file it replaced.
BOOL WINAPI timeless_attributes(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID out)
{
    BOOL ok = g_system.get_attributes(path, level, out);
    if (ok) memset(&((WIN32_FILE_ATTRIBUTE_DATA *)out)->ftLastWriteTime, 0, sizeof(FILETIME));
    return ok;
}

bool is_empty_folder(const WIN32_FIND_DATAW *found) { return wcscmp(found->cFileName, L"empty") == 0; }

BOOL WINAPI find_next_skipping(HANDLE find, LPWIN32_FIND_DATAW found)
{
    BOOL ok;
    do {
        ok = g_system.find_next(find, found);
    } while (ok && is_empty_folder(found));
    return ok;
}

// A listing that never shows the folder named "empty".
HANDLE WINAPI find_first_skipping(LPCWSTR pattern, LPWIN32_FIND_DATAW found)
{
    HANDLE find = g_system.find_first(pattern, found);
    if (find != INVALID_HANDLE_VALUE && is_empty_folder(found) && !find_next_skipping(find, found)) {
        DWORD error = GetLastError();
        g_system.find_close(find);
        SetLastError(error == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : error);
        return INVALID_HANDLE_VALUE;
    }
    return find;
}

class AttachmentOutboxSelfTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        transfer_set_file_calls(nullptr);
        g_system = *transfer_file_calls();
        for (const std::wstring &folder : fixture_folders()) remove_tree(folder);
    }
    void TearDown() override
    {
        transfer_set_file_calls(nullptr);
        for (const std::wstring &folder : fixture_folders()) remove_tree(folder);
    }
    int run(std::string *err)
    {
        testing::internal::CaptureStderr();
        int passed = selftest_attachment_outbox();
        *err = testing::internal::GetCapturedStderr();
        return passed;
    }
};

TEST_F(AttachmentOutboxSelfTest, PassesAndRemovesItsFolder)
{
    std::string err;
    EXPECT_TRUE(run(&err));
    EXPECT_EQ(err, kPass);
    EXPECT_TRUE(fixture_folders().empty());
}

// Each fault must end the run at its check; the fixed write time alone must not, since the digest
// still sees the rewrite.
TEST_F(AttachmentOutboxSelfTest, FailsAtTheCheckItsFaultBreaks)
{
    struct Case {
        const char *name;
        void (*install)(TransferFileCalls *calls);
        const char *err;
    };
    const Case cases[] = {
        {"same write time", [](TransferFileCalls *c) { c->get_attributes = timeless_attributes; }, kPass},
        // a rewritten source of the same size and time goes unnoticed
        {"same write time, digest of zeros",
         [](TransferFileCalls *c) {
             c->get_attributes = timeless_attributes;
             c->read_file = blind_read;
         },
         "XP attachment queue failed line 7\n"},
        // the batch comes back without its empty folder
        {"empty folder not walked",
         [](TransferFileCalls *c) {
             c->find_first = find_first_skipping;
             c->find_next = find_next_skipping;
         },
         "XP attachment queue failed line 6\n"},
    };
    for (const Case &c : cases) {
        bool should_pass = c.err == kPass;
        TransferFileCalls calls = g_system;
        c.install(&calls);
        transfer_set_file_calls(&calls);
        std::string err;
        EXPECT_EQ(run(&err) != 0, should_pass) << c.name;
        transfer_set_file_calls(nullptr);
        EXPECT_EQ(err, c.err) << c.name;
        // a failed run keeps its folder for a look
        std::vector<std::wstring> kept = fixture_folders();
        EXPECT_EQ(kept.size(), should_pass ? 0u : 1u) << c.name;
        for (const std::wstring &folder : kept) remove_tree(folder);
    }
}

}  // namespace
