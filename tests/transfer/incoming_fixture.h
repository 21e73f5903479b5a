/*
 * Feeds offers to the receiver's message handlers directly, with no socket in between. The
 * builders use the product's own formatters, offer() strings them into a full manifest, and
 * deliver() picks the handler by type. Replies end up in one static list that SetUp() empties.
 * Identity supplies an app with fresh keys, and know() enters one identity in another's directory,
 * in that direction only.
 */
#pragma once
// A receiving AppState with its own data folder, history store and one known sending peer in
// slot 0, a stand-in control session whose sends are captured, and builders of the sender's
// control messages.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../app/temp_dir.h"
#include "engine_app.h"
#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "secure/uuid_random.h"
#include "net/control_session.h"
#include "net/wire_frame.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "store/history.h"
#include "transfer/incoming_transfer.h"

// One list for the whole test program, so it outlives a single test and has to be cleared between
// them.
inline std::vector<std::string> &sent_json()
{
    static std::vector<std::string> sent;
    return sent;
}
// Ignores the session: replies to both peers land in the same list, in the order they were sent.
inline int capture_send(ControlSession *, const char *json)
{
    sent_json().push_back(json);
    return 1;
}

struct Identity {
    AppState *app = nullptr;
    TempDir dir{L"xferid"};
    Identity()
    {
        app = engine_app_alloc(dir.path().c_str(), nullptr);
        // EXPECT, because ASSERT returns from the function and cannot be used in a constructor.
        // The chain stops at the first step that fails.
        EXPECT_TRUE(app != nullptr && engine_app_open_secure(app) && engine_app_new_keys(app, nullptr) &&
                    engine_app_finish_identity(app));
    }
    ~Identity() { engine_app_free(app); }
    // The directory slot that knows `other`, with its key pinned.
    void know(int slot, const Identity &other)
    {
        PeerRecord *p = &app->peers[slot];
        // Clears everything the slot held, so a port or current_session has to be set after
        // know(), not before.
        memset(p, 0, sizeof(*p));
        p->in_use = 1;
        p->online = 1;
        memcpy(p->device_id, other.app->identity_keys.device_id, 16);
        strcpy(p->ipv4, "127.0.0.1");
        strcpy(p->key_fingerprint, other.app->fingerprint_hex);
        strcpy(p->process_nonce, other.app->process_nonce_hex);
        memcpy(p->pinned_key, other.app->identity_keys.public_key, 32);
        p->key_known = 1;
        p->endpoint_generation = 1;
    }
};

class IncomingFixture : public ::testing::Test {
public:
    struct Entry {
        std::string path;
        bool directory;
        std::string content;
        // Content of 5 bytes with extra 2 is declared as 7, while the hash still covers the 5.
        uint64_t extra = 0;   // declared beyond the content
    };

protected:
    Identity receiver, sender;
    TempDir destination{L"xferdest"};
    // Both sessions are allocated by make_session() and freed in TearDown(); the peer records
    // merely borrow them.
    ControlSession *session = nullptr;
    ControlSession *other_session = nullptr;

    void SetUp() override
    {
        sent_json().clear();
        IncomingCalls calls;
        // Every hook but send_json stays null.
        memset(&calls, 0, sizeof(calls));
        calls.send_json = capture_send;
        transfer_incoming_set_calls(&calls);
        ASSERT_EQ(history_open_store(receiver.app), 1);
        receiver.know(0, sender);
        session = make_session(0);
        receiver.app->peers[0].current_session = session;
        // a second known peer, for messages that must not touch slot 0's transfer
        Identity *stranger = &third;
        receiver.know(1, *stranger);
        other_session = make_session(1);
        receiver.app->peers[1].current_session = other_session;
    }
    void TearDown() override
    {
        // The transfer is released while the sessions still exist. The peer records then drop
        // their pointers before the memory goes, since the apps outlive this call.
        transfer_incoming_release(receiver.app);
        receiver.app->peers[0].current_session = nullptr;
        receiver.app->peers[1].current_session = nullptr;
        // gtest runs TearDown() even when an ASSERT ended SetUp() early; the pointers are then
        // still null, which free() accepts.
        free(session);
        free(other_session);
        transfer_incoming_set_calls(nullptr);
    }
    ControlSession *make_session(int slot)
    {
        ControlSession *s = (ControlSession *)calloc(1, sizeof(ControlSession));
        s->app = receiver.app;
        s->peer_slot = slot;
        s->alive = 1;
        // Set explicitly, because the zero left by calloc could pass for a real socket.
        s->socket = INVALID_SOCKET;
        // Random bytes take the place of a handshake, so the two sessions get different hashes. A
        // data connection later has to present the hash of its control session.
        secure_random(receiver.app->secure_context, s->channel.handshake_hash, 32, nullptr);
        return s;
    }
    IncomingTransfer *incoming() { return receiver.app->incoming_transfer; }
    // Gives -1 when no transfer is held, so a test can compare without a null check.
    LONG state() { return incoming() ? incoming()->state : -1; }

    // Builders of the sender's messages.
    const uint8_t *sender_id(const Identity *from = nullptr) const
    {
        return (from ? from : &sender)->app->identity_keys.device_id;
    }
    std::string offer_json(const uint8_t transfer_id[16], uint32_t entries, uint32_t top, uint64_t total,
                           const Identity *from = nullptr)
    {
        uint8_t offer_id[16];
        uuid_generate_v4(receiver.app, offer_id);
        // Kept so that a test can match a reply to the offer it answers.
        memcpy(last_offer_id, offer_id, 16);
        char json[TRANSFER_CONTROL_TEXT_MAX];
        EXPECT_TRUE(transfer_format_offer(json, sizeof(json), offer_id, sender_id(from), transfer_id, "batch", entries,
                                          top, total));
        return json;
    }
    static std::string sha_of(const std::string &bytes)
    {
        TransferHash h;
        transfer_hash_begin(&h);
        transfer_hash_add(&h, bytes.data(), bytes.size());
        char hex[65];
        transfer_hash_end(&h, hex);
        return hex;
    }
    // A non-empty sha replaces the true hash, which lets a test declare a wrong one; it must fit
    // the entry's field. Directories get size 0 and no hash, whatever content or sha says.
    std::string entry_json(const uint8_t transfer_id[16], uint32_t index, const Entry &e, const std::string &sha = "")
    {
        OutgoingEntry *o = (OutgoingEntry *)calloc(1, sizeof(OutgoingEntry));
        // Copying one byte less than the field into zeroed memory keeps the path terminated even
        // when it is cut.
        strncpy(o->manifest_path, e.path.c_str(), sizeof(o->manifest_path) - 1);
        o->is_directory = e.directory ? 1 : 0;
        o->size = e.directory ? 0 : e.content.size() + e.extra;
        strcpy(o->sha256, e.directory ? "" : (sha.empty() ? sha_of(e.content) : sha).c_str());
        char tail[TRANSFER_CONTROL_TEXT_MAX], json[TRANSFER_CONTROL_TEXT_MAX];
        uint8_t id[16];
        uuid_generate_v4(receiver.app, id);
        EXPECT_TRUE(transfer_tail_manifest_entry(tail, sizeof(tail), index, o, "2024-02-29T23:59:59.999Z"));
        EXPECT_TRUE(transfer_format_message(json, sizeof(json), "MANIFEST_ENTRY", id, sender_id(), transfer_id, tail));
        free(o);
        return json;
    }
    std::string message(const char *type, const uint8_t transfer_id[16], const char *tail, const Identity *from = nullptr)
    {
        char json[TRANSFER_CONTROL_TEXT_MAX];
        uint8_t id[16];
        uuid_generate_v4(receiver.app, id);
        EXPECT_TRUE(transfer_format_message(json, sizeof(json), type, id, sender_id(from), transfer_id, tail));
        return json;
    }
    // The frame points into the caller's string and owns nothing: the string must outlive it and
    // stay unchanged in size, and the frame must not go to wire_free_frame().
    static WireFrame frame_of(std::string &json)
    {
        WireFrame f;
        memset(&f, 0, sizeof(f));
        f.json = &json[0];
        f.json_length = (uint32_t)json.size();
        return f;
    }
    // Takes the text by value, so whatever a handler does to the frame leaves the caller's string
    // alone. A type not listed here is dropped silently.
    void deliver(ControlSession *s, const char *type, std::string json)
    {
        WireFrame f = frame_of(json);
        if (strcmp(type, "TRANSFER_OFFER") == 0) transfer_handle_offer(s, &f);
        else if (strcmp(type, "MANIFEST_ENTRY") == 0) transfer_handle_manifest_entry(s, &f);
        else if (strcmp(type, "MANIFEST_END") == 0) transfer_handle_manifest_end(s, &f);
        else if (strcmp(type, "CANCEL") == 0) transfer_handle_cancel(s, &f);
    }
    // The whole offer: TRANSFER_OFFER, every entry, MANIFEST_END with the right digest.
    void offer(const uint8_t transfer_id[16], const std::vector<Entry> &entries, uint32_t top, int64_t total_delta = 0)
    {
        uint64_t total = 0;
        for (const Entry &e : entries) total += e.directory ? 0 : e.content.size() + e.extra;
        // total_delta makes the offer disagree with its entries: a true total of 10 with -3 is
        // offered as 7, as the unsigned sum wraps back into range.
        deliver(session, "TRANSFER_OFFER", offer_json(transfer_id, (uint32_t)entries.size(), top, total + total_delta));
        TransferHash h;
        transfer_hash_begin(&h);
        for (uint32_t i = 0; i < entries.size(); ++i) {
            std::string json = entry_json(transfer_id, i, entries[i]);
            // The digest runs over the exact JSON texts in index order. Each text contains a new
            // random message id, so the string hashed must be the very one delivered; building the
            // entry a second time would give another digest.
            transfer_hash_add(&h, json.data(), json.size());
            deliver(session, "MANIFEST_ENTRY", json);
        }
        char digest[65], tail[160];
        transfer_hash_end(&h, digest);
        EXPECT_TRUE(transfer_tail_manifest_end(tail, sizeof(tail), (uint32_t)entries.size(), digest));
        deliver(session, "MANIFEST_END", message("MANIFEST_END", transfer_id, tail));
    }
    std::string log() { return read_file(receiver.dir.file(L"diagnostics-xp.log")); }
    uint8_t last_offer_id[16];
    // Known to the receiver in slot 1. Tests pass it as `from` to build messages that name a
    // device other than the sender.
    Identity third;
};
