// Two network services in one process over 127.0.0.1 (the run's own namespace): the composer's
// batch goes from one to the other through the real offer, the real data sender and the real data
// receiver, with both data sockets' buffers as small as XP's defaults.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "../app/temp_dir.h"
#include "agent/agent_received.h"
#include "app/app_state.h"
#include "engine_app.h"
#include "net/control_session.h"
#include "transfer/incoming_transfer.h"
#include "transfer/transfer.h"
#include "transfer/transfer_files.h"
#include "transfer/transfer_sessions.h"

namespace {

struct Service {
    AppState *app = nullptr;
    TempDir dir{L"xferpair"};

    Service()
    {
        app = engine_app_alloc(dir.path().c_str(), L"Pair");
        EXPECT_TRUE(app != nullptr && engine_app_setup(app, nullptr, 1));
    }
    ~Service() { engine_app_free(app); }
    int learn(const Service &other) { return engine_app_learn(app, other.app, other.app->listen_port); }
    bool has_session(int slot)
    {
        EnterCriticalSection(&app->lock);
        bool yes = app->peers[slot].current_session != nullptr;
        LeaveCriticalSection(&app->lock);
        return yes;
    }
    // The incoming transfer's state and stage code, -1 without one.
    LONG incoming_state(LONG *stage = nullptr)
    {
        EnterCriticalSection(&app->lock);
        IncomingTransfer *t = app->incoming_transfer;
        LONG state = t ? InterlockedCompareExchange(&t->state, 0, 0) : -1;
        if (stage) *stage = t ? InterlockedCompareExchange(&t->stage_code, 0, 0) : -1;
        LeaveCriticalSection(&app->lock);
        return state;
    }
    // Where the receiver's reader is: the entry and the bytes of it checked.
    uint64_t position()
    {
        EnterCriticalSection(&app->lock);
        IncomingTransfer *t = app->incoming_transfer;
        uint64_t at = t ? (uint64_t)t->current_index << 32 | (uint32_t)t->current_received : 0;
        LeaveCriticalSection(&app->lock);
        return at;
    }
    LONG outgoing_state()
    {
        EnterCriticalSection(&app->lock);
        LONG state = app->outgoing_transfer ? transfer_state(app->outgoing_transfer) : -1;
        LeaveCriticalSection(&app->lock);
        return state;
    }
    std::string log() { return read_file(dir.file(L"diagnostics-xp.log")); }
};

template <class F>
bool wait_until(F done, DWORD ms)
{
    for (DWORD start = GetTickCount(); GetTickCount() - start < ms; Sleep(20)) {
        if (done()) return true;
    }
    return done();
}

// XP's default socket buffers; the sockets whose buffers read back as set are counted.
volatile LONG g_small_sockets;
void xp_socket_buffers(SOCKET s)
{
    int size = 8192, sent = 0, received = 0, length = sizeof(int);
    if (setsockopt(s, SOL_SOCKET, SO_SNDBUF, (const char *)&size, sizeof(size)) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char *)&size, sizeof(size)) != 0 ||
        getsockopt(s, SOL_SOCKET, SO_SNDBUF, (char *)&sent, &length) != 0 ||
        getsockopt(s, SOL_SOCKET, SO_RCVBUF, (char *)&received, &length) != 0)
        return;
    if (sent == size && received == size) InterlockedIncrement(&g_small_sockets);
}

std::string small_file(int n)
{
    char head[32];
    snprintf(head, sizeof(head), "file %d\n", n);
    std::string bytes(1024, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (char)('a' + (i * 7 + (size_t)n) % 26);
    memcpy(&bytes[0], head, strlen(head));
    return bytes;
}

class TransferPair : public ::testing::Test {
protected:
    void SetUp() override
    {
        WSADATA wsa;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
        transfer_register_with_sessions();
        agent_files_register_handover();
        ASSERT_TRUE(net_start(sender.app));
        ASSERT_TRUE(net_start(receiver.app));
        to_receiver = sender.learn(receiver);
        to_sender = receiver.learn(sender);
        ASSERT_GE(to_receiver, 0);
        ASSERT_GE(to_sender, 0);
        session_start_connector(sender.app, to_receiver);
        ASSERT_TRUE(wait_until([&] { return sender.has_session(to_receiver) && receiver.has_session(to_sender); },
                               30000));
        g_small_sockets = 0;
        transfer_set_data_socket_hook(xp_socket_buffers);
    }
    void TearDown() override
    {
        transfer_set_data_socket_hook(nullptr);
        net_shutdown(sender.app);
        net_shutdown(receiver.app);
        WSACleanup();
    }
    Service sender, receiver;
    TempDir source{L"xferpair-src"}, destination{L"xferpair-dest"};
    int to_receiver = -1, to_sender = -1;
};

// The sender gathers the frames of many small files into one send while the receiver answers
// every chunk: with 8 KiB buffers both ends fill, and a sender that reads no feedback until its
// send returns waits for a receiver that waits for it.
TEST_F(TransferPair, SmallFilesOverXpSizedSocketBuffersCommit)
{
    const int files = 2000;
    std::wstring folder = source.file(L"small");
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    for (int n = 0; n < files; ++n)
        ASSERT_TRUE(write_plain_file(folder + L"\\f" + std::to_wstring(n) + L".txt", small_file(n)));
    static wchar_t chosen[64][1024];
    memset(chosen, 0, sizeof(chosen));
    wcscpy(chosen[0], folder.c_str());
    ASSERT_EQ(transfer_send_paths(sender.app, to_receiver, chosen, 1), 2);
    ASSERT_TRUE(wait_until([&] { return receiver.incoming_state() == INCOMING_OFFERED; }, 120000))
        << "no offer: sender " << sender.outgoing_state() << "\n" << sender.log();
    uint8_t id[16];
    EnterCriticalSection(&receiver.app->lock);
    memcpy(id, receiver.app->incoming_transfer->transfer_id, 16);
    LeaveCriticalSection(&receiver.app->lock);
    ASSERT_TRUE(transfer_accept_offer(receiver.app, id, destination.path().c_str()));

    // A stalled pair stands still until the receiver gives up on a frame (15 s) or the sender on
    // its send (a minute); a working one moves on at every file.
    DWORD began = GetTickCount(), moved = began;
    uint64_t seen = 0;
    LONG state = -1, stage = 0;
    bool still = false;
    for (;;) {
        state = receiver.incoming_state(&stage);
        if (state >= INCOMING_COMMITTED) break;
        uint64_t at = receiver.position();
        if (at != seen) {
            seen = at;
            moved = GetTickCount();
        }
        if (GetTickCount() - moved > 20000 || GetTickCount() - began > 300000) {
            still = true;
            break;
        }
        Sleep(20);
    }
    DWORD took = GetTickCount() - began;
    printf("2,000 files of 1 KiB over 8 KiB buffers: receiver state %ld (stage %ld, entry %u) after %lu ms\n",
           (long)state, (long)stage, (unsigned)(seen >> 32), (unsigned long)took);
    EXPECT_EQ(g_small_sockets, 2) << "both ends of the data connection with 8 KiB buffers";
    ASSERT_FALSE(still) << "stood still at entry " << (seen >> 32) << ": receiver state " << state << " stage " << stage
                        << ", sender state " << sender.outgoing_state();
    ASSERT_EQ(state, INCOMING_COMMITTED) << "stage " << stage << "\nreceiver:\n"
                                         << receiver.log() << "\nsender:\n" << sender.log();
    EXPECT_TRUE(wait_until([&] { return sender.outgoing_state() == TRANSFER_COMPLETE; }, 30000))
        << "sender state " << sender.outgoing_state() << "\n" << sender.log();
    int equal = 0;
    for (int n = 0; n < files; ++n)
        equal += read_file(destination.file(L"small") + L"\\f" + std::to_wstring(n) + L".txt") == small_file(n);
    EXPECT_EQ(equal, files);
}

}  // namespace
