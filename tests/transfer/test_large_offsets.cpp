// Offsets and sizes at and past 2^31 and 2^32 through the transfer's own code on both sides: the
// messages that carry them, the sender's feedback and digest checks, the walk's size of a sparse
// file and the sealed snapshot; the receiver's offer, free-space check, chunk offsets and file
// sizes. The i686 build runs it too, where size_t and long are 32 bits: a value cut to 32 bits
// anywhere on the way changes what these checks see.
#include <string>

#include "data_receiver_fixture.h"
#include "transfer/transfer.h"
#include "transfer/transfer_codec.h"
#include "transfer/transfer_files.h"
#include "transfer_fixture.h"

namespace {

const uint64_t k_2g = 0x80000000ull, k_4g = 0x100000000ull;
const uint64_t k_values[] = {k_2g - 1, k_2g, k_2g + 1, k_4g - 1, k_4g, k_4g + 1, 4831838208ull /* 4.5 GiB */,
                             (1ull << 40) + 7};

// The decimal text the messages must carry, made without the product's formatting.
std::string decimal(uint64_t v)
{
    std::string out;
    do {
        out.insert(out.begin(), (char)('0' + v % 10));
        v /= 10;
    } while (v != 0);
    return out;
}

bool has(const char *json, const std::string &part) { return strstr(json, part.c_str()) != nullptr; }

struct Ids {
    uint8_t message[16], sender[16], transfer[16];
    Ids()
    {
        for (int i = 0; i < 16; ++i) {
            message[i] = (uint8_t)(0x10 + i);
            sender[i] = (uint8_t)(0x40 + i);
            transfer[i] = (uint8_t)(0x80 + i);
        }
        message[6] = sender[6] = transfer[6] = 0x4F;   // version 4
        message[8] = sender[8] = transfer[8] = 0xBF;   // variant
    }
};

std::string message(const Ids &ids, const char *type, const char *tail)
{
    char json[TRANSFER_CONTROL_TEXT_MAX];
    EXPECT_EQ(transfer_format_message(json, sizeof(json), type, ids.message, ids.sender, ids.transfer, tail), 1) << type;
    return json;
}

OutgoingEntry *entry_of_size(uint64_t size)
{
    OutgoingEntry *e = (OutgoingEntry *)calloc(1, sizeof(OutgoingEntry));
    strcpy(e->manifest_path, "big.bin");
    e->size = size;
    strcpy(e->sha256, std::string(64, 'a').c_str());
    return e;
}

TEST(LargeOffsets, EveryMessageCarriesTheWholeValueAndReadsItBack)
{
    Ids ids;
    for (uint64_t v : k_values) {
        SCOPED_TRACE(decimal(v));
        char tail[TRANSFER_CONTROL_TEXT_MAX];
        // a chunk at that offset
        ASSERT_EQ(transfer_tail_file_chunk(tail, sizeof(tail), 7, v, 4096), 1);
        std::string chunk = message(ids, "FILE_CHUNK", tail);
        EXPECT_TRUE(has(chunk.c_str(), "\"offset\":\"" + decimal(v) + "\"")) << chunk;
        TransferChunkInfo c;
        ASSERT_EQ(transfer_read_file_chunk(chunk.c_str(), 4096, &c), 1);
        EXPECT_EQ(c.offset, v);
        EXPECT_EQ(c.index, 7u);
        // a file of that size: its markers and its manifest entry
        OutgoingEntry *e = entry_of_size(v);
        ASSERT_EQ(transfer_tail_file_marker(tail, sizeof(tail), 0, e), 1);
        std::string marker = message(ids, "FILE_BEGIN", tail);
        EXPECT_TRUE(has(marker.c_str(), "\"size\":\"" + decimal(v) + "\"")) << marker;
        TransferMarkerInfo m;
        ASSERT_EQ(transfer_read_file_marker(marker.c_str(), &m), 1);
        EXPECT_EQ(m.size, v);
        ASSERT_EQ(transfer_tail_manifest_entry(tail, sizeof(tail), 0, e, "2024-02-29T23:59:59.999Z"), 1);
        std::string listed = message(ids, "MANIFEST_ENTRY", tail);
        EXPECT_TRUE(has(listed.c_str(), "\"size\":\"" + decimal(v) + "\"")) << listed;
        TransferManifestEntryInfo *info = (TransferManifestEntryInfo *)calloc(1, sizeof(TransferManifestEntryInfo));
        ASSERT_EQ(transfer_read_manifest_entry(listed.c_str(), info), 1);
        EXPECT_EQ(info->size, v);
        free(info);
        free(e);
        // an offer of that total
        char offer[TRANSFER_CONTROL_TEXT_MAX];
        ASSERT_EQ(transfer_format_offer(offer, sizeof(offer), ids.message, ids.sender, ids.transfer, "batch", 1, 1, v), 1);
        EXPECT_TRUE(has(offer, "\"total_bytes\":\"" + decimal(v) + "\"")) << offer;
        TransferOfferInfo *o = (TransferOfferInfo *)calloc(1, sizeof(TransferOfferInfo));
        ASSERT_EQ(transfer_read_offer(offer, o), 1);
        EXPECT_EQ(o->total_bytes, v);
        free(o);
        // the receiver's progress and completion at that count
        ASSERT_EQ(transfer_tail_progress(tail, sizeof(tail), v), 1);
        std::string progress = message(ids, "TRANSFER_PROGRESS", tail);
        EXPECT_TRUE(has(progress.c_str(), "\"acknowledged_bytes\":\"" + decimal(v) + "\"")) << progress;
        ASSERT_EQ(transfer_tail_complete(tail, sizeof(tail), "receiver_committed", v), 1);
        std::string complete = message(ids, "TRANSFER_COMPLETE", tail);
        EXPECT_TRUE(has(complete.c_str(), "\"acknowledged_bytes\":\"" + decimal(v) + "\"")) << complete;
    }
}

TEST(LargeOffsets, TheSendersFeedbackCheckComparesWholeCounts)
{
    Ids ids;
    TransferFeedbackCheck check;
    memcpy(check.peer_route_id, ids.sender, 16);
    memcpy(check.transfer_id, ids.transfer, 16);
    char tail[TRANSFER_FEEDBACK_TEXT_MAX];
    for (uint64_t v : k_values) {
        SCOPED_TRACE(decimal(v));
        check.total_bytes = v + 10;
        check.bytes_sent = v;
        check.completion_allowed = 0;
        auto progress = [&](uint64_t acknowledged, uint64_t *so_far) {
            EXPECT_EQ(transfer_tail_progress(tail, sizeof(tail), acknowledged), 1);
            std::string json = message(ids, "TRANSFER_PROGRESS", tail);
            int committed = 0;
            return transfer_check_feedback(&check, json.c_str(), 0, so_far, &committed);
        };
        uint64_t acknowledged = v - 1;
        EXPECT_EQ(progress(v, &acknowledged), 1);
        EXPECT_EQ(acknowledged, v);
        EXPECT_EQ(progress(v + 1, &acknowledged), 0) << "more than was sent";
        EXPECT_EQ(acknowledged, v);
        EXPECT_EQ(progress(v - 1, &acknowledged), 0) << "going back";
        if (v > k_4g) {
            EXPECT_EQ(progress(v - k_4g, &acknowledged), 0) << "the low 32 bits alone go back";
        }
        // completion: only the whole total, once everything was sent
        check.bytes_sent = check.total_bytes;
        check.completion_allowed = 1;
        EXPECT_EQ(transfer_tail_complete(tail, sizeof(tail), "receiver_committed", v + 10), 1);
        std::string done = message(ids, "TRANSFER_COMPLETE", tail);
        int committed = 0;
        EXPECT_EQ(transfer_check_feedback(&check, done.c_str(), 0, &acknowledged, &committed), 1);
        EXPECT_EQ(committed, 1);
        EXPECT_EQ(acknowledged, v + 10);
        if (v + 10 > k_4g) {
            uint64_t low = (v + 10) & 0xFFFFFFFFull;
            EXPECT_EQ(transfer_tail_complete(tail, sizeof(tail), "receiver_committed", low), 1);
            std::string cut = message(ids, "TRANSFER_COMPLETE", tail);
            uint64_t from_zero = 0;
            committed = 0;
            EXPECT_EQ(transfer_check_feedback(&check, cut.c_str(), 0, &from_zero, &committed), 0);
            EXPECT_EQ(committed, 0);
        }
        // the digest check at a file's end counts every byte read
        OutgoingEntry *e = entry_of_size(v);
        EXPECT_EQ(transfer_check_entry_digest(e, v, e->sha256), 1);
        EXPECT_EQ(transfer_check_entry_digest(e, v & 0xFFFFFFFFull, e->sha256), v <= 0xFFFFFFFFull ? 1 : 0);
        EXPECT_EQ(transfer_check_entry_digest(e, v - 1, e->sha256), 0);
        free(e);
    }
}

TEST(LargeOffsets, TheSealedSnapshotKeepsSizesAndTotal)
{
    const uint32_t count = 2;
    OutgoingEntry *entries = (OutgoingEntry *)calloc(count, sizeof(OutgoingEntry));
    OutgoingEntry *back = (OutgoingEntry *)calloc(count, sizeof(OutgoingEntry));
    static TransferChar16 paths[1][1024], paths_back[1][1024];
    wcscpy(paths[0], L"C:\\big");
    entries[0].is_directory = 1;
    strcpy(entries[0].manifest_path, "big");
    strcpy(entries[1].manifest_path, "big/sparse.bin");
    wcscpy(entries[1].local_path, L"C:\\big\\sparse.bin");
    entries[1].size = 4831838213ull;
    strcpy(entries[1].sha256, std::string(64, 'b').c_str());
    TransferSnapshotHeader header = {1, count, 4831838213ull}, header_back;
    size_t size = transfer_snapshot_size(count);
    std::vector<uint8_t> sealed(size);
    ASSERT_EQ(transfer_snapshot_encode(&header, paths, entries, sealed.data(), size), 1);
    // the entry's size lies little-endian at its fixed place: its high word is 1
    const uint8_t *size_field = sealed.data() + TRANSFER_SNAPSHOT_HEADER + TRANSFER_ENTRY_BYTES + 3080;
    EXPECT_EQ(size_field[4], 1);
    ASSERT_EQ(transfer_snapshot_decode(sealed.data(), size, 1, &header_back, paths_back, back), 1);
    EXPECT_EQ(header_back.total_bytes, 4831838213ull);
    EXPECT_EQ(back[1].size, 4831838213ull);
    free(entries);
    free(back);
}

// The walk reads the sizes of a real sparse file beyond 4 GiB; its bytes are not read (a read
// of the big file ends at once), so the walk costs no more than for a small file.
BOOL WINAPI read_skipping_big(HANDLE h, LPVOID buffer, DWORD length, LPDWORD got, LPOVERLAPPED overlapped)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info) && info.nFileSizeHigh != 0) {
        *got = 0;
        return TRUE;
    }
    return ReadFile(h, buffer, length, got, overlapped);
}

class LargeWalk : public TransferFixture {};

TEST_F(LargeWalk, ASparseFilePastFourGiBIsListedWithItsWholeSize)
{
    const std::wstring folder = files_.path() + L"\\big";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring big = folder + L"\\sparse.bin";
    write_file(folder + L"\\small.txt", "small");
    HANDLE h = CreateFileW(big.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end;
    end.QuadPart = 4831838213ll;
    ASSERT_TRUE(SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h));
    CloseHandle(h);
    static const TransferFileCalls calls = {GetFileAttributesExW, CreateFileW, GetFileInformationByHandle,
                                            FindFirstFileW,       FindNextFileW, FindClose,
                                            read_skipping_big,    CloseHandle};
    transfer_set_file_calls(&calls);
    OutgoingTransfer *t = walk({folder});
    transfer_set_file_calls(nullptr);
    ASSERT_NE(t, nullptr) << log();
    ASSERT_EQ(t->entry_count, 3u);
    uint64_t sparse_size = 0, small_size = 0;
    for (uint32_t i = 0; i < t->entry_count; ++i) {
        if (strcmp(t->entries[i].manifest_path, "big/sparse.bin") == 0) sparse_size = t->entries[i].size;
        if (strcmp(t->entries[i].manifest_path, "big/small.txt") == 0) small_size = t->entries[i].size;
    }
    EXPECT_EQ(sparse_size, 4831838213ull);
    EXPECT_EQ(small_size, 5u);
    EXPECT_EQ(t->total_bytes, 4831838218ull);
    DeleteFileW(big.c_str());
}

// ---- The receiver ----

uint64_t g_free_bytes;
int fake_free_bytes(const wchar_t *, uint64_t *out)
{
    *out = g_free_bytes;
    return 1;
}

class LargeReceiver : public DataReceiver {
protected:
    void SetUp() override
    {
        DataReceiver::SetUp();
        IncomingCalls calls;
        memset(&calls, 0, sizeof(calls));
        calls.send_json = capture_send;
        calls.free_bytes = fake_free_bytes;
        transfer_incoming_set_calls(&calls);
    }
    const HistoryRecord *record_of(const uint8_t transfer_id[16])
    {
        for (uint32_t i = 0; i < receiver.app->history_count; ++i)
            if (memcmp(history_at(receiver.app, i)->id, transfer_id, 16) == 0) return history_at(receiver.app, i);
        return nullptr;
    }
};

// A file declared 3 bytes past the boundary that brings 3 bytes: the receiver must go on waiting
// for the rest; the end marker in place of a chunk fails it. Its size cut to 32 bits would be 3,
// and the file would be committed.
TEST_F(LargeReceiver, AFileDeclaredPastTheBoundaryIsWaitedForWholeAndFreeSpaceCountsItAll)
{
    for (uint64_t declared : {k_2g + 3, k_4g + 3, 4831838208ull}) {
        SCOPED_TRACE(decimal(declared));
        uuid_generate_v4(receiver.app, id);
        std::vector<Entry> entries = {{"big.bin", false, "abc", declared - 3}};
        offer(id, entries, 1);
        ASSERT_EQ(state(), INCOMING_OFFERED) << log();
        EXPECT_EQ(incoming()->declared_total, declared);
        EXPECT_EQ(incoming()->manifest[0].size, declared);
        const HistoryRecord *card = record_of(id);
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->total_bytes, declared);
        g_free_bytes = declared - 1;
        EXPECT_FALSE(transfer_accept_offer(receiver.app, id, destination.path().c_str())) << "one byte short";
        EXPECT_EQ(state(), INCOMING_OFFERED);
        g_free_bytes = declared;
        ASSERT_TRUE(transfer_accept_offer(receiver.app, id, destination.path().c_str()));
        token = incoming()->transfer_token;
        SendScript script;
        script.entries = entries;
        run(&script);
        EXPECT_FALSE(script.committed);
        EXPECT_EQ(state(), INCOMING_FAILED);
        EXPECT_FALSE(exists(destination.file(L"big.bin")));
        EXPECT_EQ(staging_children(), 0);
        // the three bytes were counted, then a chunk was expected where the end marker came
        EXPECT_NE(log().find("event=data-receive-failure code=331"), std::string::npos) << log();
        card = record_of(id);
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->total_bytes, declared);
    }
}

// A first chunk that claims an offset at or past a boundary is refused at the offset check: cut
// to 32 bits, 2^32 would read as the expected 0.
TEST_F(LargeReceiver, AChunkClaimingAnOffsetAtTheBoundaryIsRefused)
{
    g_free_bytes = 1ull << 40;
    for (uint64_t bias : {k_2g, k_4g, k_4g + k_2g}) {
        SCOPED_TRACE(decimal(bias));
        uuid_generate_v4(receiver.app, id);
        std::vector<Entry> entries = {{"data.bin", false, "0123456789"}};
        offer_and_accept(entries, 1);
        SendScript script;
        script.entries = entries;
        script.offset_bias = bias;
        run(&script);
        EXPECT_FALSE(script.committed);
        EXPECT_EQ(state(), INCOMING_FAILED);
        EXPECT_FALSE(exists(destination.file(L"data.bin")));
        EXPECT_NE(log().find("event=data-receive-failure code=333"), std::string::npos) << log();
    }
}

}  // namespace
