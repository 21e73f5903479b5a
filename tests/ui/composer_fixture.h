#pragma once
// g_app with the main window's children as plain controls of a test window, a private local
// application-data folder, and the message boxes the composer shows.
#include <windows.h>
#include <ole2.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.h"

extern std::vector<std::wstring> g_composer_boxes;

class ComposerWindow : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    HWND child(const wchar_t *cls, int id, DWORD style, int x, int y, int w, int h);
    void add_peer(int slot, uint8_t id_byte, const wchar_t *name);
    // Files left under the private "Quorvesti" folder (relative paths), folders included.
    std::vector<std::wstring> left_over() const;
    std::wstring make_file(const wchar_t *name, const std::string &bytes) const;
    void pump(DWORD ms = 0);
    AppState *app_ = nullptr;
    HWND host_ = nullptr;
    std::wstring root_;  // the private local application-data folder
};
