/*
 * Sets up a zeroed AppState for each test with only the lock, the secure context and the data
 * folder path filled in. SetUp makes the lock before the context, and TearDown frees the transfer
 * records first, then the context, the lock and the state. Tests build input files with
 * write_file, prepare a record with walk and read the log text back through log.
 */
#pragma once
// A private AppState for the transfer tests: lock, random source and a data folder for the log.
#include <gtest/gtest.h>
#include <windows.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "app/app_state.h"
#include "secure/secure_context.h"
#include "tests/app/temp_dir.h"
#include "transfer/transfer.h"

// Returns void because the ASSERT macros need it; a failed one leaves only this helper, so the
// calling test goes on.
inline void write_file(const std::wstring &path, const std::string &content)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    if (!content.empty()) {
        ASSERT_TRUE(WriteFile(h, content.data(), (DWORD)content.size(), &written, nullptr));
    }
    CloseHandle(h);
}

inline std::string read_log(const std::wstring &folder)
{
    std::wstring path = folder + L"\\diagnostics-xp.log";
    // Sharing write access lets the log be opened while another handle still has it open for
    // writing.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return "";
    // One read of at most 70000 bytes; text past that is not returned, and a failed read leaves
    // got at 0 and gives an empty string.
    std::string text(70000, '\0');
    DWORD got = 0;
    ReadFile(h, &text[0], (DWORD)text.size(), &got, nullptr);
    CloseHandle(h);
    text.resize(got);
    return text;
}

class TransferFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        app_ = (AppState *)calloc(1, sizeof(AppState));
        ASSERT_NE(app_, nullptr);
        InitializeCriticalSection(&app_->lock);
        app_->lock_ready = 1;
        SecureContextConfig config = {sizeof(SecureContextConfig), 1, app_, app_provider_random, app_provider_wipe};
        ASSERT_EQ(secure_context_create(&config, &app_->secure_context, nullptr), SECURE_OK);
        wcscpy(app_->data_folder, data_.path().c_str());
    }
    void TearDown() override
    {
        for (OutgoingTransfer *t : made_) transfer_outgoing_free(t);
        secure_context_destroy(app_->secure_context);
        DeleteCriticalSection(&app_->lock);
        free(app_);
    }
    // A record prepared over the given top-level paths; null when the walk failed.
    OutgoingTransfer *walk(const std::vector<std::wstring> &tops)
    {
        OutgoingTransfer *t = transfer_outgoing_new(app_);
        // Kept before the walk runs, so a record whose walk fails, and which the caller sees as
        // null, is still freed in TearDown.
        made_.push_back(t);
        t->peer_slot = 0;
        t->top_count = (uint32_t)tops.size();
        for (size_t i = 0; i < tops.size(); ++i) wcscpy(t->top_paths[i], tops[i].c_str());
        return transfer_walk_top_paths(t) ? t : nullptr;
    }
    std::string log() const { return read_log(data_.path()); }

    TempDir data_{L"xfer-data"};
    TempDir files_{L"xfer-files"};
    AppState *app_ = nullptr;
    std::vector<OutgoingTransfer *> made_;
};
