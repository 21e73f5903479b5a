// Step 3 of "--self-test": the network service's helpers one by one on private records, with the
// staging, socket, transfer, receipt, directory, trust and session fixtures in between.
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/app_state.h"
#include "net/announce.h"
#include "net/chat.h"
#include "net/control_session.h"
#include "net/directory.h"
#include "net/discovery.h"
#include "selftest/network_selftest.h"
#include "selftest/selftest.h"
#include "store/history.h"
#include "transfer/incoming_transfer.h"
#include "transfer/transfer.h"

// Checks the network helpers by calling them on made-up records and comparing the results with
// fixed expectations. selftest_network runs the checks in a chain that stops at the first failure;
// the failing check prints a number through selftest_net_fail_line, whose 0 result becomes the
// result of the chain. The numbers are literals and some are used in more than one place, so one
// number can stand for several checks. Many checks share one heap-allocated Frame and must reset
// the parts they use, while the cancellation, unread, generation and propagation checks also share
// an AppState and run in a set order.
int selftest_net_fail_line(int line)
{
    fprintf(stderr, "XP network self-test failed at line %d\n", line);
    fflush(stderr);
    return 0;
}

namespace {

// Storage for the records under test, in one block. The manifest and top-level pointers of
// incoming lead into the arrays beside it, so they are not freed on their own, and a fixture can
// have at most three entries and two top-level items.
struct Frame {
    IncomingTransfer incoming;
    ManifestEntry entries[3];
    TopLevelItem top_level[2];
    PeerRecord peer;
    OutgoingTransfer outgoing;
    HistoryRecord record;
};

// The trigger works once: a wrong text must not use it up, the right text matches, and the same
// text is then refused. The order of the three calls is the test.
int check_acceptance(void)
{
    AppState *app = (AppState *)calloc(1, sizeof(AppState));
    if (app == NULL) return selftest_net_fail_line(6764);
    wcscpy(app->acceptance_trigger, L"expected request");
    wcscpy(app->acceptance_reply, L"expected reply");
    int ok = !chat_match_acceptance_trigger(app, L"wrong request");
    ok = ok && chat_match_acceptance_trigger(app, L"expected request");
    ok = ok && !chat_match_acceptance_trigger(app, L"expected request");
    free(app);
    return ok ? 1 : selftest_net_fail_line(6771);
}

// The result names the side with the lower id: 1 when the first is lower (0x11 against 0x22), 2
// when the second is.
int check_tie_break(void)
{
    uint8_t a[16], b[16];
    memset(a, 0x11, 16);
    memset(b, 0x22, 16);
    if (session_compare_device_ids(a, b) != 1 || session_compare_device_ids(b, a) != 2)
        return selftest_net_fail_line(6780);
    return 1;
}

// Documentation addresses (never routed), only values to sort: the last octets run against the
// first ones, so a comparison of the network-order bytes as a little-endian number fails.
int check_addresses(void)
{
    unsigned long list[3] = {inet_addr("203.0.113.5"), inet_addr("192.0.2.9"), inet_addr("198.51.100.1")};
    qsort(list, 3, sizeof(list[0]), discovery_compare_addresses);
    return list[0] == inet_addr("192.0.2.9") && list[1] == inet_addr("198.51.100.1") &&
                   list[2] == inet_addr("203.0.113.5")
               ? 1
               : selftest_net_fail_line(6790);
}

int check_paths_and_times(void)
{
    wchar_t out[1024];
    int ok = path_validate_relative("folder/child.txt", out, 1024) && wcscmp(out, L"folder\\child.txt") == 0;
    // One case for each rule: a step to the parent, an empty component, a drive prefix, a reserved
    // device name despite its extension, and a name ending in a dot and a space.
    static const char *const refused[] = {"../escape", "folder//child", "C:/absolute", "folder/CON.txt",
                                          "folder/trailing. "};
    for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); ++i)
        if (path_validate_relative(refused[i], out, 1024)) ok = 0;
    ok = ok && transfer_path_join(out, 1024, L"C:\\Receive", L"folder\\child.txt") &&
         wcscmp(out, L"C:\\Receive\\folder\\child.txt") == 0;
    uint64_t t = 0;
    ok = ok && time_parse_iso8601("2026-09-06T12:34:56.789Z", &t) && !time_parse_iso8601("2026-99-99T12:34:56.789Z", &t);
    return ok ? 1 : selftest_net_fail_line(6808);
}

// Call this before filling in a fixture. Clearing incoming also clears its two array pointers, so
// they are set again, and the slot becomes -1 because 0 would mean a real peer.
void reset_incoming(Frame *f)
{
    memset(&f->incoming, 0, sizeof(f->incoming));
    memset(f->entries, 0, sizeof(f->entries));
    memset(f->top_level, 0, sizeof(f->top_level));
    f->incoming.manifest = f->entries;
    f->incoming.top_level = f->top_level;
    f->incoming.peer_slot = -1;
}

// Feeds 4,096 generated texts to the path check and to the manifest check. Odd rounds draw from
// separators, forbidden characters and the letters of device names; even rounds draw from plain
// letters, digits and the underscore, which gives the path check something to accept.
int check_path_fuzz(Frame *f)
{
    static const char odd_set[] = "abcXYZ019._-/\\:*? <>CONnulLPT";
    static const char even_set[] = "abcXYZ019_";
    // The seed is fixed, so every run tries the same texts and a failure can be repeated.
    uint32_t state = ((uint32_t)'X' << 24) | ((uint32_t)'P' << 16) | ((uint32_t)'F' << 8) | (uint32_t)'Z';
    static char text[1025];
    static wchar_t out[1024];
    uint32_t accepted = 0;
    for (uint32_t i = 0; i < 4096; ++i) {
        const char *set = (i & 1) ? odd_set : even_set;
        uint32_t set_size = (uint32_t)strlen(set);
        state = state * 1664525u + 1013904223u;
        // The length runs from 1 to 1,024, which leaves the last of the 1,025 bytes for the
        // terminator.
        uint32_t length = (state & 1023u) + 1;
        for (uint32_t k = 0; k < length; ++k) {
            state = state * 1664525u + 1013904223u;
            text[k] = set[state % set_size];
        }
        text[length] = 0;
        if (path_validate_relative(text, out, 1024)) {
            // An accepted path must be relative and already in Windows form: not empty, no leading
            // backslash, no forward slash left, and no colon, which could name a drive or a
            // stream.
            if (out[0] == 0 || out[0] == L'\\' || wcschr(out, L'/') != NULL || wcschr(out, L':') != NULL)
                return selftest_net_fail_line(6827);
            ++accepted;
        }
        // The manifest check gets the text whether or not the path check took it. The declared
        // figures fit one empty file, and if the manifest passes it must have produced exactly one
        // top-level item with a name.
        reset_incoming(f);
        strcpy(f->entries[0].path, text);
        f->incoming.received_entries = 1;
        f->incoming.declared_entries = 1;
        f->incoming.declared_top_level = 1;
        f->incoming.declared_total = 0;
        if (transfer_incoming_check_totals(&f->incoming) &&
            (f->incoming.top_level_count != 1 || f->top_level[0].name[0] == 0))
            return selftest_net_fail_line(6840);
    }
    // A path check that refused everything would pass the tests inside the loop, so at least one
    // text must have been accepted.
    return accepted > 0 ? 1 : selftest_net_fail_line(6842);
}

// Only the address may be taken from the socket. Port 49152 is the far end of that one connection,
// whereas tcp_port is where the peer listens, so 53317 has to survive.
int check_peer_address(Frame *f)
{
    memset(&f->peer, 0, sizeof(f->peer));
    strcpy(f->peer.ipv4, "203.0.113.12");
    f->peer.tcp_port = 53317;
    sockaddr_in in;
    memset(&in, 0, sizeof(in));
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = inet_addr("198.51.100.12");
    in.sin_port = htons(49152);
    if (!directory_set_peer_address(&f->peer, (const sockaddr *)&in) || strcmp(f->peer.ipv4, "198.51.100.12") != 0 ||
        f->peer.tcp_port != 53317)
        return selftest_net_fail_line(6851);
    // An address family other than IPv4 is refused, and the refusal must leave the address set
    // just before untouched.
    in.sin_family = 0;
    if (directory_set_peer_address(&f->peer, (const sockaddr *)&in) || strcmp(f->peer.ipv4, "198.51.100.12") != 0 ||
        f->peer.tcp_port != 53317)
        return selftest_net_fail_line(6855);
    return 1;
}

// Three entries under one root count as one top-level item, "folder", and the only file brings the
// total to the declared 5 bytes.
int check_totals(Frame *f)
{
    reset_incoming(f);
    strcpy(f->entries[0].path, "folder");
    f->entries[0].is_directory = 1;
    strcpy(f->entries[1].path, "folder/child.txt");
    f->entries[1].size = 5;
    strcpy(f->entries[2].path, "folder/empty");
    f->entries[2].is_directory = 1;
    f->incoming.received_entries = 3;
    f->incoming.declared_entries = 3;
    f->incoming.declared_top_level = 1;
    f->incoming.declared_total = 5;
    if (!transfer_incoming_check_totals(&f->incoming) || f->incoming.top_level_count != 1 ||
        wcscmp(f->top_level[0].name, L"folder") != 0)
        return selftest_net_fail_line(6865);
    // Now the root is a file that still has children. Its size is 0, so the counts and the total
    // of 5 still agree and the refusal has to come from the structure; the earlier top-level
    // results are cleared so that they cannot affect the second pass.
    f->entries[0].is_directory = 0;
    f->incoming.top_level_count = 0;
    memset(f->top_level, 0, sizeof(f->top_level));
    if (transfer_incoming_check_totals(&f->incoming)) return selftest_net_fail_line(6867);
    return 1;
}

int check_sizes_and_digests(void)
{
    if (!u64_at_least(5, 5) || u64_at_least(4, 5)) return selftest_net_fail_line(6884);
    OutgoingEntry *entry = (OutgoingEntry *)calloc(1, sizeof(OutgoingEntry));
    if (entry == NULL) return selftest_net_fail_line(6871);
    // the engine takes only whole SHA-256 texts, so the fixture digests are 64 digits long
    char digest[65], other[65];
    memset(digest, 'a', 64);
    digest[64] = 0;
    memset(other, 'd', 64);
    other[64] = 0;
    entry->size = 5;
    memcpy(entry->sha256, digest, 65);
    // Size and digest must both agree: 5 bytes with the right digest pass, while 4 bytes with that
    // digest or 5 bytes with another one are refused.
    int ok = transfer_check_entry_digest(entry, 5, digest) && !transfer_check_entry_digest(entry, 4, digest) &&
             !transfer_check_entry_digest(entry, 5, other);
    free(entry);
    return ok ? 1 : selftest_net_fail_line(6884);
}

// Runs the fixtures in table order and stops at the first failure; they share the one number given
// by the caller.
int run_fixtures(int (*const *tests)(void), size_t count, int line)
{
    for (size_t i = 0; i < count; ++i)
        if (!tests[i]()) return selftest_net_fail_line(line);
    return 1;
}

// Clearing the record first also terminates the name, which is cut at 127 units, and the two
// 64-character texts. The nonce of all 'b' is the starting point that check_generations changes
// one character at a time.
void make_announce(AnnounceInfo *info, const uint8_t id[16], const wchar_t *name, uint16_t port, const char *platform,
                   uint64_t sequence)
{
    memset(info, 0, sizeof(*info));
    memcpy(info->device_id, id, 16);
    for (size_t i = 0; name[i] && i < 127; ++i) info->display_name[i] = (uint16_t)name[i];
    info->tcp_port = port;
    memset(info->key_fingerprint, 'a', 64);
    memset(info->process_nonce, 'b', 64);
    strcpy(info->platform, platform);
    info->sequence = sequence;
}

// Aborting by id must move both the transfer and its history record from 1 to 6. The second call
// must return 0, because a transfer that has already ended cannot be aborted again.
int check_cancellation(AppState *app, Frame *f)
{
    OutgoingTransfer *t = &f->outgoing;
    memset(t, 0, sizeof(*t));
    t->app = app;
    t->peer_slot = 0;
    t->data_socket = INVALID_SOCKET;
    memset(t->transfer_id, 0x5A, 16);
    memset(t->record_id, 0x5A, 16);
    t->state = 1;
    app->outgoing_transfer = t;
    HistoryRecord *r = history_at(app, 0);
    memset(r, 0, sizeof(*r));
    memcpy(r->peer, app->peers[0].device_id, 16);
    memset(r->id, 0x5A, 16);
    r->kind = HISTORY_KIND_TRANSFER;
    r->transfer_status = 1;
    app->history_count = 1;
    // The cached record is given a sequence number as if it were stored, since the status change
    // has to be written to it.
    app->history_index[0].seq = 1;
    int ok = transfer_abort_by_id(app, t->transfer_id) && t->state == 6 && r->transfer_status == 6 &&
             !transfer_abort_by_id(app, t->transfer_id);
    // The transfer lives in the Frame, so it is detached here before later checks use the same
    // AppState.
    app->outgoing_transfer = NULL;
    app->history_count = 0;
    return ok;
}

// The peer is the selected one, yet its unread count must still go from 0 to 1: selecting a
// conversation does not by itself mark a new message as read.
int check_unread(AppState *app, Frame *f)
{
    app->selected_peer = 0;
    HistoryRecord *r = &f->record;
    memset(r, 0, sizeof(*r));
    memcpy(r->peer, app->peers[0].device_id, 16);
    memset(r->id, 0x77, 16);
    r->kind = HISTORY_KIND_TEXT;
    wcscpy(r->text, L"unread");
    int ok = history_store_and_append(app, r, 1) && app->peers[0].unread_count == 1;
    app->history_count = 0;
    return ok;
}

// Each step builds on the one before, and endpoint_generation reads 1, 1, 2, 3, 3. It rises when
// the process nonce changes, not when the address or only the sequence number does.
int check_generations(AppState *app)
{
    uint8_t id[16];
    memset(id, 0x45, 16);
    PeerRecord *p = &app->peers[1];
    p->in_use = 1;
    memcpy(p->device_id, id, 16);
    p->endpoint_generation = 0;
    AnnounceInfo info;
    make_announce(&info, id, L"generation peer", 51000, "windows", 1);
    // documentation addresses, never routed; this record has no network service behind it
    int ok = directory_upsert_from_announce(app, &info, "192.0.2.1") == 1 && p->endpoint_generation == 1;
    // Set as if a connector had already tried generation 1. A new address under the same nonce
    // must put this back to 0 while the endpoint generation stays at 1.
    p->connector_generation = 1;
    info.sequence = 2;
    ok = ok && directory_upsert_from_announce(app, &info, "192.0.2.2") == 1 && p->endpoint_generation == 1 &&
         p->connector_generation == 0;
    info.process_nonce[0] = 'c';
    info.sequence = 3;
    ok = ok && directory_upsert_from_announce(app, &info, "192.0.2.2") == 1 && p->endpoint_generation == 2;
    // The sequence falls from 3 to 1, but the nonce is new as well. A restarted process counts
    // from the beginning, so the lower number must be accepted and stored.
    info.process_nonce[1] = 'd';
    info.sequence = 1;
    char expected[65];
    memset(expected, 'b', 64);
    expected[0] = 'c';
    expected[1] = 'd';
    expected[64] = 0;
    ok = ok && directory_upsert_from_announce(app, &info, "192.0.2.2") == 1 && p->endpoint_generation == 3 &&
         p->announce_sequence == 1 && strcmp(p->process_nonce, expected) == 0;
    info.sequence = 2;
    ok = ok && directory_upsert_from_announce(app, &info, "192.0.2.2") == 1 && p->endpoint_generation == 3;
    // the addresses are only data here: leave no online endpoint that anything could connect to
    p->online = 0;
    p->ipv4[0] = 0;
    return ok;
}

// Every record made here has the same id, as the items of one batch do; the text is the item's
// name.
void set_transfer_record(HistoryRecord *r, const uint8_t peer[16], const wchar_t *text)
{
    memset(r, 0, sizeof(*r));
    memcpy(r->peer, peer, 16);
    memset(r->id, 0x5A, 16);
    r->kind = HISTORY_KIND_TRANSFER;
    r->transfer_status = 1;
    wcscpy(r->text, text);
}

// Records 0 and 1 are one batch of peer 0. Record 2 has the same id and name as record 0 but
// belongs to peer 1, so an update that matched by id alone would wrongly change it.
int check_propagation(AppState *app, Frame *f)
{
    set_transfer_record(history_at(app, 0), app->peers[0].device_id, L"one.png");
    set_transfer_record(history_at(app, 1), app->peers[0].device_id, L"two.png");
    set_transfer_record(history_at(app, 2), app->peers[1].device_id, L"one.png");
    app->history_count = 3;
    // cached as if stored: a record that never reached the store cannot be written back
    for (uint32_t i = 0; i < 3; ++i) app->history_index[i].seq = (int64_t)(i + 1);
    OutgoingTransfer *t = &f->outgoing;
    // The slot, the application pointer and the record id are still those set by
    // check_cancellation, which must therefore run first; only the state, left at 6 by the abort,
    // is set back to a running one.
    t->state = 2;
    int out_ok = transfer_outgoing_update(t, 3, 12) && history_at(app, 0)->transfer_status == 3 &&
                 history_at(app, 1)->transfer_status == 3 && history_at(app, 2)->transfer_status == 1;
    if (!out_ok) {
        fprintf(stderr, "batch state propagation failed\n");
        fflush(stderr);
    }
    reset_incoming(f);
    IncomingTransfer *in = &f->incoming;
    in->app = app;
    in->peer_slot = 0;
    memset(in->record_id, 0x5A, 16);
    wcscpy(f->top_level[0].name, L"one.png");
    // The final name differs from the offered one, as after a clash in the destination. Records
    // are matched by the offered name, but local_path must show the final one: C:\Received\one
    // (1).png.
    wcscpy(f->top_level[0].final_name, L"one (1).png");
    wcscpy(f->top_level[1].name, L"two.png");
    wcscpy(f->top_level[1].final_name, L"two.png");
    in->top_level_count = 2;
    wcscpy(in->destination, L"C:\\Received");
    static const int committed = 1;
    int in_ok = transfer_incoming_update(in, 3, 12, &committed) &&
                wcscmp(history_at(app, 0)->local_path, L"C:\\Received\\one (1).png") == 0 &&
                wcscmp(history_at(app, 1)->local_path, L"C:\\Received\\two.png") == 0 &&
                history_at(app, 2)->transfer_status == 1 && history_at(app, 2)->local_path[0] == 0;
    app->history_count = 0;
    return out_ok && in_ok;
}

// The four checks run in this order on one AppState. Each call stands before "&& ok", so a failure
// does not skip the rest, but a single number covers them all.
int check_transfers_unread_generations(Frame *f)
{
    AppState *app = (AppState *)calloc(1, sizeof(AppState));
    if (app == NULL) return selftest_net_fail_line(6888);
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    app->selected_peer = -1;
    app->listen_socket = INVALID_SOCKET;
    app->discovery_socket = INVALID_SOCKET;
    app->peers[0].in_use = 1;
    memset(app->peers[0].device_id, 0x34, 16);
    int ok = check_cancellation(app, f);
    ok = check_unread(app, f) && ok;
    ok = check_generations(app) && ok;
    ok = check_propagation(app, f) && ok;
    DeleteCriticalSection(&app->lock);
    free(app);
    return ok ? 1 : selftest_net_fail_line(6981);
}

} // namespace

int selftest_network(void)
{
    Frame *f = (Frame *)calloc(1, sizeof(Frame));
    if (f == NULL) return selftest_net_fail_line(6764);
    static int (*const first_fixtures[])(void) = {
        selftest_net_staging_cleanup, selftest_net_deep_staging_path, selftest_net_peer_close_detected,
        selftest_net_listener_shutdown, selftest_socket_duplex, selftest_net_transfer_stream,
        selftest_net_receipt_durability,
    };
    int ok = check_acceptance() && check_tie_break() && check_addresses() && check_paths_and_times() &&
             check_path_fuzz(f) && check_peer_address(f) && check_totals(f) && check_sizes_and_digests() &&
             run_fixtures(first_fixtures, sizeof(first_fixtures) / sizeof(first_fixtures[0]), 6884) &&
             check_transfers_unread_generations(f);
    // The failure helper returns 0, so a failed fixture prints its own number and clears ok, and
    // the fixtures after it are skipped.
    ok = ok && (selftest_net_directory_capacity() || selftest_net_fail_line(6982));
    ok = ok && (selftest_net_trust_file() || selftest_net_fail_line(6983));
    ok = ok && (selftest_net_fail_for_session() || selftest_net_fail_line(6984));
    ok = ok && (selftest_net_session_reaping() || selftest_net_fail_line(6985));
    free(f);
    return ok;
}
