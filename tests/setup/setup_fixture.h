// Runs setup_main in a FakeWorld and collects what it printed, returned and changed.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../driver/host_path.h"
#include "fake_world.h"
#include "setup_flow.h"
#include "setup_os.h"
#include "setup_package.h"

struct RunResult {
    std::string out, err;
    int code;
};

inline RunResult run_tool(FakeWorld &world, const std::vector<std::wstring> &args)
{
    std::vector<std::wstring> all = {L"quorvesti-xp-audio-setup.exe"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<wchar_t *> argv;
    for (std::wstring &a : all) argv.push_back(&a[0]);
    g_setup_os = fake_os(&world);
    int code = setup_main((int)argv.size(), argv.data());
    g_setup_os = &setup_os_win32;
    return RunResult{world.out, world.err, code};
}

inline std::string read_real_file(const wchar_t *path)
{
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    std::string data;
    if (f == INVALID_HANDLE_VALUE) return data;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(f, chunk, sizeof chunk, &got, nullptr) && got) data.append(chunk, got);
    CloseHandle(f);
    return data;
}

inline std::string embedded_inf()
{
    return std::string(reinterpret_cast<const char *>(EmbeddedBridgeInf), EmbeddedBridgeInfLength);
}

// The driver file this tool was built with.
inline const std::string &packaged_driver()
{
    static std::string bytes = read_real_file(host_path(QV_TEST_SYS).c_str());
    return bytes;
}

// XP with the package in C:\bridge beside the tool, and nothing installed.
inline void clean_xp(FakeWorld &w)
{
    w.add_file(L"C:\\bridge\\qvaudio.inf", embedded_inf());
    w.add_file(L"C:\\bridge\\qvaudio.sys", packaged_driver());
}

// A bridge installed by this tool: node, driver key, service, OEM INF and driver file.
inline void installed_xp(FakeWorld &w)
{
    clean_xp(w);
    FakeNode n = bridge_node(L"ROOT\\MEDIA\\0000");
    n.has_driver = true;
    n.inf_path = wide_sz(L"oem7.inf");
    n.has_service = true;
    n.service = wide_sz(L"QuorvestiSystemAudio");
    n.hardware_key = true;
    n.has_marker = true;
    n.marker = {1, 0, 0, 0};
    w.nodes.push_back(n);
    w.add_file(L"C:\\WINDOWS\\inf\\oem7.inf", embedded_inf());
    w.add_file(L"C:\\WINDOWS\\System32\\drivers\\qvaudio.sys", packaged_driver());
    w.service.exists = true;
    w.service.state = SERVICE_RUNNING;
}

// The node was removed but Windows wanted a restart: the package is still there.
inline void removed_before_restart_xp(FakeWorld &w)
{
    installed_xp(w);
    w.nodes[0].removed = true;
    w.service.state = SERVICE_STOPPED;
}
