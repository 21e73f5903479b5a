// The engine alone, linked without any object of the interface: what it tells a registered window
// and asks of it, and that nothing reaches a window when none is registered.
#include <gtest/gtest.h>
#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "app/app_events.h"
#include "app/app_state.h"
#include "net/session_transfers.h"
#include "secure/secure_context.h"
#include "store/history.h"
#include "transfer/incoming_transfer.h"
#include "transfer/transfer.h"
#include "transfer/transfer_sessions.h"

namespace {

struct Notice {
    char what;   // 'd' directory, 'c' conversation, 'n' note, 't' transfer state, 'p' progress
    int slot;
};

struct Recorder {
    std::vector<Notice> notices;
    int on_screen_slot = -2;   // the slot the window shows in front
    int progress_result = 1;
};
Recorder g_rec;

void on_directory(AppState *, int slot) { g_rec.notices.push_back({'d', slot}); }
void on_conversation(AppState *, int slot) { g_rec.notices.push_back({'c', slot}); }
void on_note(AppState *, int slot) { g_rec.notices.push_back({'n', slot}); }
void on_transfer(AppState *, int slot) { g_rec.notices.push_back({'t', slot}); }
int on_progress(AppState *)
{
    g_rec.notices.push_back({'p', -1});
    return g_rec.progress_result;
}
int on_screen(AppState *, int slot) { return slot == g_rec.on_screen_slot; }

const AppEventSink k_recorder = {on_directory, on_conversation, on_note, on_transfer, on_progress, on_screen};

class EngineEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_rec = Recorder();
        app_ = (AppState *)calloc(1, sizeof(AppState));
        ASSERT_NE(app_, nullptr);
        InitializeCriticalSection(&app_->lock);
        app_->lock_ready = 1;
        app_->selected_peer = -1;
        SecureContextConfig config = {sizeof(SecureContextConfig), 1, app_, app_provider_random, app_provider_wipe};
        ASSERT_EQ(secure_context_create(&config, &app_->secure_context, nullptr), SECURE_OK);
        // no store and no data folder: records are kept in the cache only
        for (int slot = 0; slot < 3; ++slot) {
            app_->peers[slot].in_use = 1;
            app_->peers[slot].device_id[0] = (uint8_t)(0x40 + slot);
        }
    }
    void TearDown() override
    {
        app_events_register(nullptr);
        session_transfers_register(nullptr);
        if (app_ == nullptr) return;
        secure_context_destroy(app_->secure_context);
        DeleteCriticalSection(&app_->lock);
        free(app_);
    }
    HistoryRecord text_for(int slot, uint8_t id)
    {
        HistoryRecord r;
        memset(&r, 0, sizeof(r));
        memcpy(r.peer, app_->peers[slot].device_id, 16);
        r.id[0] = id;
        r.kind = HISTORY_KIND_TEXT;
        wcscpy(r.text, L"hello");
        return r;
    }
    AppState *app_ = nullptr;
};

TEST_F(EngineEvents, WithoutAWindowNothingIsOnScreenAndEveryNoticeIsDropped)
{
    app_->selected_peer = 1;
    EXPECT_EQ(app_conversation_on_screen(app_, 1), 0);
    EXPECT_EQ(app_event_transfer_progress(app_), 0);
    HistoryRecord r = text_for(1, 1);
    ASSERT_EQ(history_append_cached(app_, &r, 1, 0), 1);
    EXPECT_EQ(app_->peers[1].unread_count, 1u);   // the selected peer, but no window shows it
    // a progress notice nobody takes leaves the flag free for the next one
    transfer_notify_ui(app_, TRANSFER_SENDING, 1);
    EXPECT_EQ(app_->progress_posted, 0);
    EXPECT_TRUE(g_rec.notices.empty());
}

TEST_F(EngineEvents, RecordsTellTheWindowWhichConversationChangedAndAskWhetherItIsOnScreen)
{
    app_events_register(&k_recorder);
    g_rec.on_screen_slot = 1;
    struct Case {
        int slot;
        uint32_t kind;
        int count_unread;
        uint32_t unread_after;
        char notice;
    } cases[] = {
        {1, HISTORY_KIND_TEXT, 1, 0, 'c'},   // shown in front: read at once
        {2, HISTORY_KIND_TEXT, 1, 1, 'c'},   // another conversation: unread
        {2, HISTORY_KIND_TEXT, 0, 1, 'c'},   // not counted (an outgoing record)
        {0, HISTORY_KIND_NOTE, 0, 0, 'n'},   // a note
    };
    uint8_t id = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "slot " << c.slot << " kind " << c.kind);
        g_rec.notices.clear();
        HistoryRecord r = text_for(c.slot, id++);
        r.kind = c.kind;
        ASSERT_EQ(history_append_cached(app_, &r, c.count_unread, 0), 1);
        EXPECT_EQ(app_->peers[c.slot].unread_count, c.unread_after);
        ASSERT_EQ(g_rec.notices.size(), 1u);
        EXPECT_EQ(g_rec.notices[0].what, c.notice);
        EXPECT_EQ(g_rec.notices[0].slot, c.slot);
    }
    // a system note goes the same way
    g_rec.notices.clear();
    ASSERT_EQ(history_add_system_note(app_, 2, L"note"), 1);
    ASSERT_EQ(g_rec.notices.size(), 1u);
    EXPECT_EQ(g_rec.notices[0].what, 'n');
    EXPECT_EQ(g_rec.notices[0].slot, 2);
}

TEST_F(EngineEvents, TransferProgressWaitsOnceAndOtherStatesNameTheSlot)
{
    app_events_register(&k_recorder);
    transfer_notify_ui(app_, TRANSFER_SENDING, 2);
    transfer_notify_ui(app_, TRANSFER_SENDING, 2);   // the first notice is still waiting
    ASSERT_EQ(g_rec.notices.size(), 1u);
    EXPECT_EQ(g_rec.notices[0].what, 'p');
    EXPECT_EQ(app_->progress_posted, 1);
    InterlockedExchange(&app_->progress_posted, 0);   // as the window does when it handles it
    g_rec.progress_result = 0;                          // the window could not be told
    transfer_notify_ui(app_, TRANSFER_SENDING, 2);
    EXPECT_EQ(app_->progress_posted, 0);
    g_rec.notices.clear();
    transfer_notify_ui(app_, TRANSFER_COMPLETE, 2);
    ASSERT_EQ(g_rec.notices.size(), 1u);
    EXPECT_EQ(g_rec.notices[0].what, 't');
    EXPECT_EQ(g_rec.notices[0].slot, 2);
}

TEST_F(EngineEvents, TheTransfersRegisterTheirHandlersWithTheSessions)
{
    EXPECT_EQ(session_transfers(), nullptr);
    transfer_register_with_sessions();
    const SessionTransferCalls *calls = session_transfers();
    ASSERT_NE(calls, nullptr);
    EXPECT_EQ(calls->start_receiver, &transfer_start_receiver);
    EXPECT_EQ(calls->start_queued_batch, &transfer_start_queued_batch);
    EXPECT_EQ(calls->handle_response, &transfer_handle_response);
    EXPECT_EQ(calls->handle_offer, &transfer_handle_offer);
    EXPECT_EQ(calls->handle_manifest_entry, &transfer_handle_manifest_entry);
    EXPECT_EQ(calls->handle_manifest_end, &transfer_handle_manifest_end);
    EXPECT_EQ(calls->handle_cancel, &transfer_handle_cancel);
    EXPECT_EQ(calls->fail_for_session, &transfer_fail_for_session);
    // the shutdown steps run on a record without transfers
    calls->shutdown_sockets(app_);
    calls->join(app_);
    calls->release(app_);
    EXPECT_EQ(app_->outgoing_transfer, nullptr);
    EXPECT_EQ(app_->incoming_transfer, nullptr);
}

}  // namespace
