// A build-tree path handed in at compile time ("Z:/..."), as a Windows path with backslashes
// (the setup API reads a name without a backslash as one in the system INF folder).
#pragma once
#include <string>

inline std::wstring host_path(const wchar_t *path)
{
    std::wstring p = path;
    for (wchar_t &c : p)
        if (c == L'/') c = L'\\';
    return p;
}
