/*
 * Gives file tests a scratch folder and small helpers that write, read and probe files by full
 * path. The constructor creates the folder and the destructor deletes its tree depth first, so
 * whatever a test puts below path() goes when the object leaves scope. The helpers call Win32
 * directly and report failure through their return value.
 */
#pragma once
// A fresh folder under the temp path for one test, removed with its content afterwards.
#include <windows.h>

#include <string>

class TempDir {
public:
    explicit TempDir(const wchar_t *word)
    {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        // Wine gives every process id 32: the tick and a counter keep names apart.
        static LONG counter;
        wchar_t name[MAX_PATH];
        // GetTempPathW returns a path that ends in a backslash, so the format puts none before the
        // name.
        wsprintfW(name, L"%sQuorvesti-%s-%lu-%lu-%ld", base, word, GetCurrentProcessId(), GetTickCount(),
                  InterlockedIncrement(&counter));
        path_ = name;
        CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~TempDir() { remove_tree(path_); }
    const std::wstring &path() const { return path_; }
    std::wstring file(const wchar_t *name) const { return path_ + L"\\" + name; }

private:
    static void remove_tree(const std::wstring &dir)
    {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = data.cFileName;
                if (name == L"." || name == L"..") continue;
                std::wstring full = dir + L"\\" + name;
                // DeleteFileW refuses a read-only file, so the attributes are cleared first. The
                // folder test below uses the attributes found earlier, which this call does not
                // change.
                SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    remove_tree(full);
                else
                    DeleteFileW(full.c_str());
            } while (FindNextFileW(find, &data));
            FindClose(find);
        }
        // Only an empty folder can be removed, so this follows the loop and the closing of the
        // search handle.
        RemoveDirectoryW(dir.c_str());
    }
    std::wstring path_;
};

inline std::string read_file(const std::wstring &path)
{
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    // The marker tells a missing file from an empty one, which gives an empty string.
    if (f == INVALID_HANDLE_VALUE) return std::string("<missing>");
    std::string out;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(f, buf, sizeof(buf), &n, nullptr) && n > 0) out.append(buf, n);
    CloseHandle(f);
    return out;
}

inline bool write_plain_file(const std::wstring &path, const std::string &content)
{
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    // A short write counts as a failure too.
    bool ok = WriteFile(f, content.data(), (DWORD)content.size(), &n, nullptr) && n == content.size();
    CloseHandle(f);
    return ok;
}

inline bool exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
