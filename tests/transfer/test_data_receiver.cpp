// The data receiver behind the listener, against a sender speaking the wire over 127.0.0.1 (the
// run's own namespace): the commit, digest and offset refusals, the rollback of the moves,
// unauthenticated connections that only close, and a hand-over failure after the moves that fails
// the transfer.
#include <thread>

#include "agent/agent_received.h"
#include "app/text_convert.h"
#include "data_receiver_fixture.h"
#include "store/store_db.h"

namespace {

// Stands in for MoveFileW. A null source only sets the count back to 0; after that the first call
// moves, the second fails with ERROR_ACCESS_DENIED and moves nothing, and later calls move again,
// so an undo that comes through this hook is not hindered.
BOOL WINAPI failing_second_move(LPCWSTR from, LPCWSTR to)
{
    static LONG calls;
    // The count is static and outlives a test, so a test must make this null call before
    // installing the hook, or the failure would fall on the wrong move.
    if (from == nullptr) {
        calls = 0;
        return TRUE;
    }
    if (InterlockedIncrement(&calls) == 2) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return MoveFileW(from, to);
}

// The staged files' writes: the call numbered g_fail_write fails as a full disk does.
LONG g_writes, g_fail_write;
// The count is raised before the comparison, so calls are numbered from 1 and a g_fail_write of 0
// fails none. A failing call writes nothing and leaves *written untouched.
BOOL WINAPI counted_write(HANDLE file, LPCVOID bytes, DWORD length, LPDWORD written, LPOVERLAPPED overlapped)
{
    if (InterlockedIncrement(&g_writes) == g_fail_write) {
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    return WriteFile(file, bytes, length, written, overlapped);
}

// Test content that differs by file and by position. The product alone repeats every 256 bytes; k
// >> 9 shifts it by one every 512. With seed 1, byte 0 is 17 and byte 512 is 18, so the whole
// repeats only after 131072 bytes.
std::string pattern(size_t size, unsigned seed)
{
    std::string bytes(size, 0);
    for (size_t k = 0; k < size; ++k) bytes[k] = (char)((k * 131 + seed * 17 + (k >> 9)) & 0xff);
    return bytes;
}

// Reports failure with 0 without ever calling the entry callback, so nothing is retained.
int failing_retain(AppState *, const uint8_t *, const uint8_t *, uint64_t, uint32_t,
                   int (*)(void *, uint32_t, ReceivedEntryInfo *), void *)
{
    return 0;
}

// Sends a file, nested folders, an empty file and a non-ASCII name, then checks the result in four
// places: the destination, the staging folder, the history records and the stored manifest.
TEST_F(DataReceiver, TreeArrivesCommittedUnderFreeNames)
{
    // Takes the name the first entry wants, so that entry has to land as "notes (1).txt" while
    // this file keeps its content.
    ASSERT_TRUE(write_plain_file(destination.file(L"notes.txt"), "keep"));
    std::vector<Entry> entries = {{"notes.txt", false, "hello, receiver"},
                                  {"album", true, ""},
                                  {"album/empty", true, ""},
                                  {"album/zero.bin", false, ""},
                                  {"album/\xe5\x86\x99\xe7\x9c\x9f.jpg", false, std::string(1000, 'j')}};
    // The 2 counts top-level items, not entries: notes.txt and album. The other three entries lie
    // inside album.
    offer_and_accept(entries, 2);
    SendScript script;
    script.entries = entries;
    run(&script);
    EXPECT_TRUE(script.connected);
    EXPECT_TRUE(script.committed) << log();
    EXPECT_EQ(state(), INCOMING_COMMITTED);
    EXPECT_EQ(read_file(destination.file(L"notes.txt")), "keep");
    EXPECT_EQ(read_file(destination.file(L"notes (1).txt")), "hello, receiver");
    EXPECT_EQ(read_file(destination.file(L"album\\\u5199\u771f.jpg")), std::string(1000, 'j'));
    EXPECT_EQ(read_file(destination.file(L"album\\zero.bin")), "");
    EXPECT_TRUE(exists(destination.file(L"album\\empty")));
    // A missing file would fail this check too: GetFileAttributesW then returns
    // INVALID_FILE_ATTRIBUTES, which has every bit set, the hidden one included.
    DWORD attributes = GetFileAttributesW(destination.file(L"notes (1).txt").c_str());
    EXPECT_FALSE(attributes & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(staging_children(), 0);   // no ".partial" left
    EXPECT_EQ(log().find("data-receive-handover-failure"), std::string::npos);
    bool path_set = false;
    // The record has to match both the transfer id and the renamed path; a record still naming
    // notes.txt leaves path_set false.
    for (uint32_t i = 0; i < receiver.app->history_count; ++i)
        if (memcmp(history_at(receiver.app, i)->id, id, 16) == 0 &&
            std::wstring(history_at(receiver.app, i)->local_path) == destination.file(L"notes (1).txt"))
            path_set = history_at(receiver.app, i)->transfer_status == TRANSFER_STATUS_COMPLETED;
    EXPECT_TRUE(path_set);
    // the assistant's retained entries name where each entry now lies
    StoredRecord rows[5] = {};
    uint32_t got = 0, count = 0;
    uint8_t digest[32];
    // The lock covers both store calls, because the epoch read first is an argument of the
    // manifest read. It is released before the ASSERTs, which return from the test on failure and
    // would otherwise leave it held.
    history_lock(receiver.app);
    int64_t epoch = 0;
    store_get_epoch(receiver.app->store, receiver.app->peers[0].device_id, &epoch);
    int read = store_manifest_read(receiver.app->store, 3, receiver.app->peers[0].device_id, id, epoch, 0, rows, 5,
                                   &got, &count, digest);
    history_unlock(receiver.app);
    ASSERT_EQ(read, STORE_DONE);
    ASSERT_EQ(count, 5u);
    std::vector<std::string> records;
    // Each payload is copied by its length and then freed here, as the rows own their buffers.
    for (StoredRecord &row : rows) {
        records.emplace_back((const char *)row.payload, row.payload_length);
        free(row.payload);
    }
    auto saved = [](const std::wstring &path) {
        char utf8[2048];
        text_wide_to_utf8(path.c_str(), utf8, sizeof utf8);
        std::string json;
        for (const char *c = utf8; *c; ++c) json += *c == '\\' ? std::string("\\\\") : std::string(1, *c);
        return "\"savedPath\":\"" + json + "\"";
    };
    EXPECT_NE(records[0].find("\"path\":\"notes.txt\""), std::string::npos) << records[0];
    EXPECT_NE(records[0].find(saved(destination.file(L"notes (1).txt"))), std::string::npos) << records[0];
    // Records come back in the order of the offered entries, so index 2 is album/empty and index 4
    // the jpg.
    EXPECT_NE(records[2].find("\"kind\":\"directory\""), std::string::npos) << records[2];
    EXPECT_NE(records[4].find(saved(destination.file(L"album\\\u5199\u771f.jpg"))), std::string::npos) << records[4];
}

TEST_F(DataReceiver, DigestOrOffsetFaultsFailAndLeaveTheDestinationAlone)
{
    struct Case {
        const char *what;
        bool flip, gap;
        const char *code;
    };
    // Each case has a code of its own, so the search from the start of the log below cannot be
    // satisfied by the other case's failure.
    const Case cases[] = {{"a byte flipped", true, false, "code=340000"}, {"a gap in the offsets", false, true, "code=333"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is a new transfer with its own id, offered after the one before it has ended.
        uuid_generate_v4(receiver.app, id);
        std::vector<Entry> entries = {{"data.bin", false, "0123456789abcdef"}};
        offer_and_accept(entries, 1);
        SendScript script;
        script.entries = entries;
        script.flip_byte = c.flip;
        script.gap = c.gap;
        run(&script);
        EXPECT_FALSE(script.committed);
        EXPECT_EQ(state(), INCOMING_FAILED);
        EXPECT_FALSE(exists(destination.file(L"data.bin")));
        EXPECT_EQ(staging_children(), 0);
        EXPECT_NE(log().find(std::string("event=data-receive-failure ") + c.code), std::string::npos) << log();
    }
}

// Whole chunks sent without waiting for their progress keep the receiver's queue full: the
// frames are written and digested at once by two threads, the writer ahead. The progress still
// comes chunk by chunk in order, and the first failure in the order of the frames is the one
// reported, even when the writer meets a later one first.
TEST_F(DataReceiver, QueuedChunksCountInOrderAndTheFirstFailureInOrderStands)
{
    struct Case {
        const char *what;
        int flip_entry;
        LONG fail_write;   // 0: none; the first file takes writes 1 to 4
        const char *code;  // null: committed
    };
    // Write 5 is the first chunk of the second file. In the third case the writer may reach that
    // failure before the first file's digest is compared, yet the digest failure comes earlier in
    // the frames and must win. The digest codes here end in the entry's index: 340000 for the
    // first file, 340001 for the second.
    const Case cases[] = {
        {"no fault", -1, 0, nullptr},
        {"a write of the second file fails", -1, 5, "code=337"},
        {"the first file's digest fails and then a write of the second", 0, 5, "code=340000"},
        {"the second file's digest fails", 1, 0, "code=340001"},
    };
    const size_t chunk = TRANSFER_CHUNK_BYTES;
    for (const Case &c : cases) {
        // How far the writer runs ahead depends on thread timing, so one round could pass by luck;
        // each case is run three times.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(testing::Message() << c.what << ", round " << round);
            uuid_generate_v4(receiver.app, id);
            // The first file fills exactly four chunks and the second needs two, the last of them
            // 1000 bytes long. This split is what ties the write numbers in the cases to a file,
            // so sizes and numbers have to change together.
            std::vector<Entry> entries = {{"first.bin", false, pattern(4 * chunk, 1)},
                                          {"second.bin", false, pattern(chunk + 1000, 2)},
                                          {"third.bin", false, pattern(5000, 3)}};
            offer_and_accept(entries, 3);
            IncomingCalls calls;
            memset(&calls, 0, sizeof(calls));
            // The table is installed as a whole, so the capture of sent messages has to be named
            // again beside the write hook.
            calls.send_json = capture_send;
            calls.write_file = counted_write;
            // g_fail_write numbers a write within one transfer, so the count restarts before every
            // run.
            g_writes = 0;
            g_fail_write = c.fail_write;
            transfer_incoming_set_calls(&calls);
            SendScript script;
            script.entries = entries;
            script.chunk = chunk;
            script.stream = true;
            script.flip_entry = c.flip_entry;
            run(&script);
            calls.write_file = nullptr;
            transfer_incoming_set_calls(&calls);
            EXPECT_EQ(staging_children(), 0);
            if (c.code == nullptr) {
                EXPECT_TRUE(script.committed) << log();
                EXPECT_EQ(state(), INCOMING_COMMITTED);
                for (const Entry &e : entries)
                    EXPECT_TRUE(read_file(destination.file(std::wstring(e.path.begin(), e.path.end()).c_str())) == e.content)
                        << e.path;
                // The expected progress is the running total after each chunk across all files.
                // With a chunk of c bytes that is c, 2c, 3c, 4c, then 5c and 5c + 1000, then 5c +
                // 6000 if the third file fits one chunk.
                std::vector<uint64_t> want;
                uint64_t total = 0;
                for (const Entry &e : entries)
                    for (size_t at = 0; at < e.content.size(); at += chunk) {
                        total += std::min(chunk, e.content.size() - at);
                        want.push_back(total);
                    }
                EXPECT_EQ(script.acknowledged, want);
                // Frees the names for the next round. Otherwise its files would arrive as "first
                // (1).bin" and the content check would read the files of this round.
                for (const Entry &e : entries) DeleteFileW(destination.file(std::wstring(e.path.begin(), e.path.end()).c_str()).c_str());
            } else {
                EXPECT_FALSE(script.committed);
                EXPECT_EQ(state(), INCOMING_FAILED);
                for (const Entry &e : entries)
                    EXPECT_FALSE(exists(destination.file(std::wstring(e.path.begin(), e.path.end()).c_str()))) << e.path;
                // Searches from the end, so a failure logged by an earlier round or case is not
                // taken for this one.
                size_t failure = log().rfind("event=data-receive-failure ");
                ASSERT_NE(failure, std::string::npos) << log();
                // 27 is the length of "event=data-receive-failure " with its space. Including the
                // "\r" makes the code match to the end of its line, so a longer code that merely
                // starts with the same digits does not pass.
                EXPECT_EQ(log().compare(failure + 27, strlen(c.code) + 1, std::string(c.code) + "\r"), 0)
                    << log().substr(failure, 80);
                // How many chunks were acknowledged before the failure is not fixed, so only a
                // strict rise is required; none or one passes as well.
                for (size_t k = 1; k < script.acknowledged.size(); ++k)
                    EXPECT_GT(script.acknowledged[k], script.acknowledged[k - 1]);
            }
        }
    }
}

// Tries a wrong key, then the right key with a wrong token. After each the transfer must still be
// accepted with its staging folder in place, or the real sender that follows could not commit.
TEST_F(DataReceiver, UnauthenticatedConnectionsOnlyCloseThenTheSenderGetsThrough)
{
    std::vector<Entry> entries = {{"a.txt", false, "abc"}};
    offer_and_accept(entries, 1);
    SendScript stranger;
    stranger.entries = entries;
    stranger.as = &third;   // handshakes fine, but not with the key pinned for the sender
    run(&stranger);
    EXPECT_FALSE(stranger.committed);
    EXPECT_EQ(state(), INCOMING_ACCEPTED);
    EXPECT_EQ(staging_children(), 1);
    SendScript guess;
    guess.entries = entries;
    guess.wrong_token = true;
    run(&guess);
    EXPECT_FALSE(guess.committed);
    EXPECT_EQ(state(), INCOMING_ACCEPTED);
    EXPECT_EQ(staging_children(), 1);
    SendScript real;
    real.entries = entries;
    run(&real);
    EXPECT_TRUE(real.committed);
    EXPECT_EQ(read_file(destination.file(L"a.txt")), "abc");
    // the token opened one connection: a repeat is not served
    SendScript again;
    again.entries = entries;
    run(&again);
    EXPECT_FALSE(again.committed);
}

// Two ways to end after the token was right: a wrong session ends as failed, a cancel during the
// data as cancelled. Both must empty the staging folder.
TEST_F(DataReceiver, RightTokenWithAnotherSessionFailsAndCancelMidwayEndsCancelled)
{
    std::vector<Entry> entries = {{"a.txt", false, "0123456789"}};
    offer_and_accept(entries, 1);
    SendScript script;
    script.entries = entries;
    script.wrong_session = true;   // only the token's holder gets this far: the transfer fails
    run(&script);
    EXPECT_FALSE(script.committed);
    EXPECT_EQ(state(), INCOMING_FAILED);
    EXPECT_EQ(staging_children(), 0);
    EXPECT_NE(log().find("event=data-receive-failure code=305"), std::string::npos);

    uuid_generate_v4(receiver.app, id);
    offer_and_accept(entries, 1);
    SendScript cancelled;
    cancelled.entries = entries;
    cancelled.cancel_midway = true;
    run(&cancelled);
    EXPECT_FALSE(cancelled.committed);
    EXPECT_EQ(state(), INCOMING_CANCELLED);
    EXPECT_EQ(staging_children(), 0);
    EXPECT_FALSE(exists(destination.file(L"a.txt")));
}

TEST_F(DataReceiver, FoldersOnlyAndFirstComponentsInTwoCasesCommit)
{
    // The three spellings of the first component are one top-level item, hence the count of 1 in
    // the offer.
    std::vector<Entry> entries = {{"Docs", true, ""}, {"docs/inner", true, ""}, {"DOCS/inner/x.txt", false, "x"}};
    offer_and_accept(entries, 1);
    SendScript script;
    script.entries = entries;
    run(&script);
    EXPECT_TRUE(script.committed);
    EXPECT_EQ(state(), INCOMING_COMMITTED);
    // Windows normally looks names up without regard to case, so this shows that the entries share
    // one folder, not how its name is spelled.
    EXPECT_EQ(read_file(destination.file(L"Docs\\inner\\x.txt")), "x");
    // the hand-over matched every entry to its item whatever the case
    EXPECT_EQ(log().find("data-receive-handover-failure"), std::string::npos) << log();

    uuid_generate_v4(receiver.app, id);
    // There is no file here, so the commit has to come without any content being sent.
    std::vector<Entry> folders = {{"empty", true, ""}, {"empty/sub", true, ""}};
    offer_and_accept(folders, 1);
    SendScript only;
    only.entries = folders;
    run(&only);
    EXPECT_TRUE(only.committed);
    EXPECT_TRUE(exists(destination.file(L"empty\\sub")));
}

// The first half really waits out the receive timeout, so this test takes at least 16 seconds.
TEST_F(DataReceiver, SilentSenderFailsAtTheChunkWaitAndShutdownEndsAReceiver)
{
    std::vector<Entry> entries = {{"slow.bin", false, "0123456789"}};
    offer_and_accept(entries, 1);
    SendScript slow;
    slow.entries = entries;
    slow.pause_ms = 16000;   // past the connection's 15 s per receive
    run(&slow);
    EXPECT_FALSE(slow.committed);
    EXPECT_EQ(state(), INCOMING_FAILED);
    EXPECT_NE(log().find("event=data-receive-failure code=330"), std::string::npos);

    uuid_generate_v4(receiver.app, id);
    offer_and_accept(entries, 1);
    SendScript stopped;
    stopped.entries = entries;
    // Unlike a failure or a cancel, which leave a final state to read, the shutdown must leave no
    // incoming transfer at all.
    stopped.shutdown_midway = true;
    run(&stopped);
    EXPECT_FALSE(stopped.committed);
    EXPECT_EQ(incoming(), nullptr);     // joined and released
    EXPECT_EQ(staging_children(), 0);
    EXPECT_FALSE(exists(destination.file(L"slow.bin")));
}

TEST_F(DataReceiver, FailedMoveRollsBackTheCommit)
{
    // Three top-level items give the commit several moves, so the second can be refused when one
    // item already lies in the destination.
    std::vector<Entry> entries = {{"one.txt", false, "1"}, {"two.txt", false, "2"}, {"three.txt", false, "3"}};
    offer_and_accept(entries, 3);
    IncomingCalls calls;
    memset(&calls, 0, sizeof(calls));
    calls.send_json = capture_send;
    calls.move_file = failing_second_move;
    failing_second_move(nullptr, nullptr);
    transfer_incoming_set_calls(&calls);
    SendScript script;
    script.entries = entries;
    run(&script);
    EXPECT_FALSE(script.committed);
    EXPECT_EQ(state(), INCOMING_FAILED);
    // One move had gone through when the next was refused, so a file left at its final name would
    // mean the commit was not undone.
    EXPECT_FALSE(exists(destination.file(L"one.txt")));
    EXPECT_FALSE(exists(destination.file(L"two.txt")));
    EXPECT_EQ(staging_children(), 0);
    EXPECT_NE(log().find("event=data-receive-failure code=360"), std::string::npos);
}

// The assistant could not keep the entries: the files stay where the moves put them, but the
// transfer fails as any failure after the moves does, and the sender hears no commit.
TEST_F(DataReceiver, FailedHandOverAfterTheMovesFailsTheTransferAndKeepsItsFiles)
{
    std::vector<Entry> entries = {{"kept.txt", false, "kept"}};
    offer_and_accept(entries, 1);
    IncomingCalls calls;
    memset(&calls, 0, sizeof(calls));
    calls.send_json = capture_send;
    calls.retain = failing_retain;
    transfer_incoming_set_calls(&calls);
    SendScript script;
    script.entries = entries;
    run(&script);
    EXPECT_FALSE(script.committed) << "last frame " << script.last_type;
    EXPECT_EQ(state(), INCOMING_FAILED);
    EXPECT_EQ(read_file(destination.file(L"kept.txt")), "kept");
    EXPECT_EQ(staging_children(), 0);
    std::string text = log();
    // A refused move logs code 360 as well; the hand-over line checked next is what tells the two
    // failures apart.
    EXPECT_NE(text.find("event=data-receive-failure code=360"), std::string::npos) << text;
    EXPECT_NE(text.find("data-receive-handover-failure"), std::string::npos) << text;
    // The file lies at its final name, but the transfer must not count as received.
    EXPECT_FALSE(transfer_already_received(receiver.app, receiver.app->peers[0].device_id, id));
    int records = 0;
    for (uint32_t i = 0; i < receiver.app->history_count; ++i) {
        if (memcmp(history_at(receiver.app, i)->id, id, 16) != 0) continue;
        ++records;
        EXPECT_EQ(history_at(receiver.app, i)->transfer_status, (uint32_t)TRANSFER_STATUS_FAILED);
    }
    // Guards the loop above, which would check nothing if no record carried this id.
    EXPECT_EQ(records, 1);
}

}  // namespace
