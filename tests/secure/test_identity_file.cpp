// The identity file: created once and loaded the same afterwards, race-safe creation, and every
// damaged or foreign file refused with its detail and never overwritten.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <string>
#include <thread>

#include "secure/data_protect.h"
#include "secure/identity.h"
#include "secure/identity_format.h"
#include "secure/secure_compare.h"
#include "secure/secure_file.h"
#include "tests/app/temp_dir.h"
#include "tests/secure/secure_test_util.h"
#include "tests/secure/win_fakes.h"

namespace {

// Everything one open hands back, kept together so that two opens can be compared and threads can
// each fill their own.
struct Opened {
    int code;
    SecureError error;
    IdentityKeys keys;
    IdentityOpenResult result;
};

Opened open_identity(const SecureContext *context, const std::wstring &folder, const uint8_t *requested = nullptr)
{
    Opened o;
    // Filled with 0xCC so that a field the call leaves unwritten does not pass by chance for zero,
    // for success or for blank keys.
    memset(&o, 0xCC, sizeof(o));
    o.code = identity_open_or_create(context, folder.c_str(), requested, &o.keys, &o.result, &o.error);
    return o;
}

// The stage and system error of a failed open, for the failure message.
std::string failure_text(const Opened &o)
{
    return "code " + std::to_string(o.code) + " stage " + std::to_string(o.error.stage) + " system error " +
           std::to_string(o.error.system_error) + " detail " + std::to_string(o.error.detail);
}

bool keys_empty(const IdentityKeys &k)
{
    IdentityKeys blank;
    identity_keys_init(&blank);
    // After a failure the keys must be exactly as identity_keys_init leaves them. The whole
    // structure is compared, so even one leftover key byte is noticed.
    return memcmp(&k, &blank, sizeof(k)) == 0;
}

std::string seal_with(const std::vector<uint8_t> &record, const uint8_t *entropy, uint32_t entropy_length)
{
    uint8_t *sealed = nullptr;
    uint32_t n = 0;
    DWORD e = 0;
    EXPECT_EQ(data_protect_seal(record.data(), (uint32_t)record.size(), entropy, entropy_length, L"test", &sealed, &n, &e), 1);
    // Copied with its length, since sealed bytes may contain zeros, and the block is then returned
    // through data_protect_free.
    std::string out((const char *)sealed, n);
    data_protect_free(sealed);
    return out;
}

// A whole identity file from parts, sealed with the real data protection key.
std::string craft(const uint8_t id[16], const uint8_t header_public[32], const uint8_t record_public[32],
                  const uint8_t private_key[32], const uint8_t *entropy = IDENTITY_SEAL_ENTROPY)
{
    std::vector<uint8_t> record(IDENTITY_RECORD_SIZE);
    // The record and the header each take their own public key, so a case can make the sealed part
    // and the clear part disagree while each stays well formed.
    identity_build_record(id, record_public, private_key, record.data());
    std::string sealed = seal_with(record, entropy, 32);
    uint8_t header[IDENTITY_HEADER_SIZE];
    // Comes after the sealing because the header states the length of the sealed part.
    identity_build_header(id, header_public, (uint32_t)sealed.size(), header);
    return std::string((const char *)header, sizeof(header)) + sealed;
}

}  // namespace

TEST(IdentityFile, CreatedOnceAndLoadedTheSame)
{
    TempDir dir(L"identity");
    std::wstring folder = dir.file(L"missing-folder");   // created on the way
    ContextHolder holder;
    Opened first = open_identity(holder.context, folder);
    ASSERT_EQ(first.code, 0) << first.error.stage << "/" << first.error.system_error;
    EXPECT_EQ(first.result.status, (uint32_t)IDENTITY_CREATED);
    EXPECT_EQ(first.result.size, 16u);
    EXPECT_EQ(first.result.requested, 0u);
    // The 88 bytes are two 4-byte fields, the 16-byte id and two 32-byte keys. The size and
    // version are pinned here so that a changed layout is noticed.
    EXPECT_EQ(first.keys.size, 88u);
    EXPECT_EQ(first.keys.version, 1u);
    // A device id made by the program is a version 4 UUID: the high half of byte 6 is 4 and the
    // top two bits of byte 8 are binary 10.
    EXPECT_EQ(first.keys.device_id[6] >> 4, 4);
    EXPECT_EQ(first.keys.device_id[8] >> 6, 2);
    uint8_t derived[32];
    // Works the public key out again from the private one, to show that the two belong together.
    ASSERT_EQ(secure_public_from_private(holder.context, first.keys.private_key, derived, nullptr), 0);
    EXPECT_EQ(memcmp(derived, first.keys.public_key, 32), 0);

    std::string file = read_file(folder + L"\\identity-v2.bin");
    // The header takes 72 bytes, with the magic at 0, the id at 24 and the public key at 40 up to
    // 71. Anything longer has a sealed part after it.
    ASSERT_GT(file.size(), 72u);
    EXPECT_EQ(file.substr(0, 8), "QVIDV2\r\n");
    EXPECT_EQ(memcmp(file.data() + 24, first.keys.device_id, 16), 0);
    EXPECT_EQ(memcmp(file.data() + 40, first.keys.public_key, 32), 0);
    // the private key is never in the clear
    EXPECT_EQ(file.find(std::string((const char *)first.keys.private_key, 32)), std::string::npos);
    // The listing must hold this single name, so the temporary file used for the creation is gone.
    EXPECT_EQ(folder_entries(folder), std::vector<std::wstring>{L"identity-v2.bin"});

    Opened again = open_identity(holder.context, folder);
    ASSERT_EQ(again.code, 0);
    EXPECT_EQ(again.result.status, (uint32_t)IDENTITY_LOADED);
    EXPECT_EQ(memcmp(&again.keys, &first.keys, sizeof(IdentityKeys)), 0);
    // Loading must leave the file as it was, byte for byte.
    EXPECT_EQ(read_file(folder + L"\\identity-v2.bin"), file);

    identity_keys_wipe(holder.context, &again.keys);
    // The wipe clears the size and version as well as the keys, so a wiped structure is all zeros
    // and no longer looks like a filled one.
    EXPECT_TRUE(secure_is_zero(&again.keys, sizeof(again.keys)));
}

TEST(IdentityFile, RequestedDeviceIds)
{
    TempDir dir(L"identity-requested");
    ContextHolder holder;
    uint8_t zero[16] = {0}, id[16], other[16];
    memset(id, 0x42, 16);
    memset(other, 0x43, 16);
    // An all-zero id is refused before anything is created: the next open in this folder can still
    // choose its own id.
    Opened o = open_identity(holder.context, dir.path(), zero);
    EXPECT_EQ(o.code, SECURE_E_ARGUMENT);
    EXPECT_EQ(o.error.stage, (uint32_t)SECURE_STAGE_IDENTITY_LOAD);
    // 87 is ERROR_INVALID_PARAMETER.
    EXPECT_EQ(o.error.system_error, 87u);
    // No file exists yet, so the requested id becomes the id of the new identity.
    o = open_identity(holder.context, dir.path(), id);
    ASSERT_EQ(o.code, 0);
    EXPECT_EQ(o.result.requested, 1u);
    EXPECT_EQ(memcmp(o.keys.device_id, id, 16), 0);
    // The file holds the id of 0x42 bytes while 0x43 bytes are asked for. The file itself is
    // sound, so the code is a mismatch and not an invalid identity, and still no keys come back.
    o = open_identity(holder.context, dir.path(), other);
    EXPECT_EQ(o.code, SECURE_E_VERIFY);
    EXPECT_EQ(o.error.stage, (uint32_t)SECURE_STAGE_IDENTITY_LOAD);
    EXPECT_TRUE(keys_empty(o.keys));
    // The earlier refusal must have left the file alone, so the right id still loads it.
    o = open_identity(holder.context, dir.path(), id);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.result.status, (uint32_t)IDENTITY_LOADED);
    o = open_identity(holder.context, L"");
    EXPECT_EQ(o.code, SECURE_E_ARGUMENT);
}

TEST(IdentityFile, DamagedOrForeignFilesAreRefusedAndKept)
{
    ContextHolder holder;
    KeyPair keys = make_keypair(holder.context), other = make_keypair(holder.context);
    uint8_t id[16], id2[16];
    memset(id, 0x51, 16);
    memset(id2, 0x52, 16);
    // The starting point for the damaged files below. It is loaded by itself at the end, which
    // shows that the refusals come from the damage and not from the way the file is put together.
    std::string good = craft(id, keys.public_key, keys.public_key, keys.private_key);
    uint8_t foreign_entropy[32];
    memcpy(foreign_entropy, IDENTITY_SEAL_ENTROPY, 32);
    foreign_entropy[31] ^= 1;
    // The expected details, as the cases show them: 1 for a wrong header or sealed length, 2 for a
    // file size out of range, 3 for a seal that does not open, 4 for a header that disagrees with
    // the sealed record, 5 for keys that are no pair.
    struct {
        const char *what;
        std::string content;
        // The size cases sit just outside the limits: 71 is one byte less than the header, and
        // 4,097 is one more than 4,096. The case with another id replaces bytes 24 to 39 and
        // leaves the sealed part intact, so it is found only after unsealing.
        uint32_t stage, detail;
    } cases[] = {
        {"71 bytes", good.substr(0, 71), SECURE_STAGE_IDENTITY_LOAD, 2},
        {"4,097 bytes", good + std::string(4097 - good.size(), '\0'), SECURE_STAGE_IDENTITY_LOAD, 2},
        {"truncated sealed part", good.substr(0, good.size() - 1), SECURE_STAGE_IDENTITY_LOAD, 1},
        {"another magic", "QVIDV3" + good.substr(6), SECURE_STAGE_IDENTITY_LOAD, 1},
        // the seal's own check under the real data protection; any other byte below
        {"the last sealed byte flipped", good.substr(0, good.size() - 1) + (char)(good.back() ^ 0x08),
         SECURE_STAGE_IDENTITY_UNSEAL, 3},
        {"another data protection entropy", craft(id, keys.public_key, keys.public_key, keys.private_key, foreign_entropy),
         SECURE_STAGE_IDENTITY_UNSEAL, 3},
        {"header id differs from the sealed one",
         good.substr(0, 24) + std::string((const char *)id2, 16) + good.substr(40), SECURE_STAGE_IDENTITY_UNSEAL, 4},
        {"header key differs from the sealed one", craft(id, other.public_key, keys.public_key, keys.private_key),
         SECURE_STAGE_IDENTITY_UNSEAL, 4},
        {"private key of another public key", craft(id, keys.public_key, keys.public_key, other.private_key),
         SECURE_STAGE_IDENTITY_UNSEAL, 5},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so the count of one entry at the end also rules out
        // temporary or backup files.
        TempDir dir(L"identity-bad");
        std::wstring path = dir.file(L"identity-v2.bin");
        ASSERT_TRUE(write_plain_file(path, c.content));
        Opened o = open_identity(holder.context, dir.path());
        EXPECT_EQ(o.code, SECURE_E_IDENTITY_INVALID);
        EXPECT_EQ(o.error.stage, c.stage);
        EXPECT_EQ(o.error.detail, c.detail);
        // Callers get a system error even when the refusal comes from a check of the contents and
        // no system call failed.
        EXPECT_NE(o.error.system_error, 0u);
        EXPECT_TRUE(keys_empty(o.keys));
        EXPECT_EQ(read_file(path), c.content);   // never replaced or repaired
        EXPECT_EQ(folder_entries(dir.path()).size(), 1u);
    }
    // the good file itself loads
    TempDir dir(L"identity-good");
    ASSERT_TRUE(write_plain_file(dir.file(L"identity-v2.bin"), good));
    Opened o = open_identity(holder.context, dir.path());
    ASSERT_EQ(o.code, 0);
    // The crafted private key comes back, so the file was loaded and not replaced by a new
    // identity.
    EXPECT_EQ(memcmp(o.keys.private_key, keys.private_key, 32), 0);

    // a folder in place of the file
    TempDir folder(L"identity-folder");
    CreateDirectoryW(folder.file(L"identity-v2.bin").c_str(), nullptr);
    o = open_identity(holder.context, folder.path());
    EXPECT_EQ(o.code, SECURE_E_IDENTITY_INVALID);
    EXPECT_EQ(o.error.detail, 1u);
    // 267 is ERROR_DIRECTORY. The name is taken by a folder, and that must count as an invalid
    // identity and not as a missing one, which would start a new one.
    EXPECT_EQ(o.error.system_error, 267u);
}

TEST(IdentityFile, AnyFlippedSealedByteIsRefused)
{
    // Windows refuses a sealed part with any byte changed; Wine's data protection does not check
    // every byte, so a stand-in that checks as Windows does shows how the load treats the refusal.
    SystemSealOnExit restore;
    WindowsLikeSeal::install();
    ContextHolder holder;
    KeyPair keys = make_keypair(holder.context);
    uint8_t id[16];
    memset(id, 0x53, 16);
    std::string good = craft(id, keys.public_key, keys.public_key, keys.private_key);
    {
        TempDir dir(L"identity-seal-good");
        ASSERT_TRUE(write_plain_file(dir.file(L"identity-v2.bin"), good));
        Opened o = open_identity(holder.context, dir.path());
        ASSERT_EQ(o.code, 0);
        EXPECT_EQ(memcmp(o.keys.private_key, keys.private_key, 32), 0);
    }
    size_t sealed_size = good.size() - IDENTITY_HEADER_SIZE;
    // Positions within the sealed part: its first byte, two near the front, the middle and the
    // last.
    size_t offsets[] = {0, 28, 50, sealed_size / 2, sealed_size - 1};
    for (size_t offset : offsets) {
        SCOPED_TRACE(offset);
        std::string bad = good;
        // The sealed part starts right after the header, so offset 0 is byte 72 of the file.
        bad[IDENTITY_HEADER_SIZE + offset] ^= 0x08;
        TempDir dir(L"identity-seal-flip");
        std::wstring path = dir.file(L"identity-v2.bin");
        ASSERT_TRUE(write_plain_file(path, bad));
        Opened o = open_identity(holder.context, dir.path());
        EXPECT_EQ(o.code, SECURE_E_IDENTITY_INVALID);
        EXPECT_EQ(o.error.stage, (uint32_t)SECURE_STAGE_IDENTITY_UNSEAL);
        EXPECT_EQ(o.error.detail, 3u);
        // The error given by the seal must arrive here unchanged, next to the detail that names
        // the failed step.
        EXPECT_EQ(o.error.system_error, (uint32_t)ERROR_INVALID_DATA);
        EXPECT_TRUE(keys_empty(o.keys));
        EXPECT_EQ(read_file(path), bad);
        EXPECT_EQ(folder_entries(dir.path()).size(), 1u);
    }
}

TEST(IdentityFile, AnotherUsersFileIsRefused)
{
    // Wine has one user, so the other user's key is a stand-in behind the seam
    TempDir dir(L"identity-user");
    ContextHolder holder;
    PretendUsers::install(1);
    Opened mine = open_identity(holder.context, dir.path());
    ASSERT_EQ(mine.code, 0);
    // The same user can load the file again, so the refusal further down is due to the change of
    // user alone.
    EXPECT_EQ(open_identity(holder.context, dir.path()).code, 0);
    std::string before = read_file(dir.file(L"identity-v2.bin"));
    // From now on the seal acts for user 2, while the file was sealed for user 1.
    PretendUsers::current() = 2;
    Opened theirs = open_identity(holder.context, dir.path());
    EXPECT_EQ(theirs.code, SECURE_E_IDENTITY_INVALID);
    EXPECT_EQ(theirs.error.stage, (uint32_t)SECURE_STAGE_IDENTITY_UNSEAL);
    EXPECT_EQ(theirs.error.detail, 3u);
    // Another user's identity must survive the failed open, since its owner can still use it.
    EXPECT_EQ(read_file(dir.file(L"identity-v2.bin")), before);
    PretendUsers::remove();
}

TEST(IdentityFile, RacingCreatorsEndWithOneIdentity)
{
    ContextHolder holder;
    // the loser of the move loads the winner's file
    TempDir dir(L"identity-loser");
    Opened winner = open_identity(holder.context, dir.path());
    ASSERT_EQ(winner.code, 0);
    Opened loser;
    memset(&loser, 0xCC, sizeof(loser));
    // Calls the creating step directly although the file is already there. This puts the call in
    // the place of a creator that found no file before the winner finished, without depending on
    // timing.
    loser.code = identity_file_create(holder.context, dir.file(L"identity-v2.bin").c_str(), nullptr, &loser.keys,
                                      &loser.result, &loser.error);
    ASSERT_EQ(loser.code, 0) << failure_text(loser);
    // The result says loaded although a create was asked for, so callers must go by the status and
    // not by the function they called.
    EXPECT_EQ(loser.result.status, (uint32_t)IDENTITY_LOADED);
    EXPECT_EQ(memcmp(&loser.keys, &winner.keys, sizeof(IdentityKeys)), 0);
    // The loser's own temporary file must be gone as well.
    EXPECT_EQ(folder_entries(dir.path()).size(), 1u);

    // threads creating at once in a fresh folder
    for (int round = 0; round < 5; ++round) {
        TempDir race(L"identity-race");
        const int n = 6;
        // Each thread writes only its own element, and the array is read after every thread has
        // been joined, so it needs no lock.
        Opened results[n];
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i)
            threads.emplace_back([&, i] { results[i] = open_identity(holder.context, race.path()); });
        // All threads are joined before any check, because a failed ASSERT returns from the test
        // and would otherwise destroy running threads, which ends the program.
        for (auto &t : threads) t.join();
        int created = 0;
        for (int i = 0; i < n; ++i) {
            // Losing the race is no error: all six creators must succeed, and the message names
            // the round, the creator and the stage if one does not.
            ASSERT_EQ(results[i].code, 0) << "round " << round << ", creator " << i << ": " << failure_text(results[i]);
            EXPECT_EQ(memcmp(&results[i].keys, &results[0].keys, sizeof(IdentityKeys)), 0);
            // Adds 1 for a creator and 0 for a loader, so the sum must be 1, with the other five
            // having loaded.
            created += results[i].result.status == IDENTITY_CREATED;
        }
        EXPECT_EQ(created, 1);
        EXPECT_EQ(folder_entries(race.path()), std::vector<std::wstring>{L"identity-v2.bin"});
    }
}

TEST(IdentityFile, LosersMeetTheWinnersFileStillOpen)
{
    // A loser reaches the winner's file while someone still has it open: the winner's move keeps
    // its handle (delete access, all sharing) on the new name until it closes it, and other
    // losers read it or set its access list.
    struct {
        const char *what;
        // Windows checks sharing in both directions: a new handle must permit the access already
        // held, and may ask only for what the holder shares. Against the first row, which holds
        // delete access, a reader that does not itself share deletion gets a sharing violation.
        DWORD access, sharing;
    } holders[] = {
        {"the winner's move", DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
        {"a loser reading it", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE},
        {"a reader that shares reads only", GENERIC_READ, FILE_SHARE_READ},
        {"a loser setting its access list", READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
    };
    ContextHolder holder;
    for (auto &h : holders) {
        SCOPED_TRACE(h.what);
        TempDir dir(L"identity-held");
        Opened winner = open_identity(holder.context, dir.path());
        ASSERT_EQ(winner.code, 0);
        std::wstring path = dir.file(L"identity-v2.bin");
        // Stays open through both attempts below, so each of them has to cope with the holder and
        // cannot simply wait for it to leave.
        HANDLE held = CreateFileW(path.c_str(), h.access, h.sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();

        // The first way to meet the held file: an ordinary open that finds it and loads it.
        Opened loaded = open_identity(holder.context, dir.path());
        EXPECT_EQ(loaded.code, 0) << failure_text(loaded);
        EXPECT_EQ(loaded.result.status, (uint32_t)IDENTITY_LOADED);
        EXPECT_EQ(memcmp(&loaded.keys, &winner.keys, sizeof(IdentityKeys)), 0);

        Opened loser;
        memset(&loser, 0xCC, sizeof(loser));
        // The second way: a creator whose move runs into the held file and which then has to load
        // it.
        loser.code = identity_file_create(holder.context, path.c_str(), nullptr, &loser.keys, &loser.result, &loser.error);
        EXPECT_EQ(loser.code, 0) << failure_text(loser);
        EXPECT_EQ(loser.result.status, (uint32_t)IDENTITY_LOADED);
        EXPECT_EQ(memcmp(&loser.keys, &winner.keys, sizeof(IdentityKeys)), 0);
        // Closed before the folder is cleaned up, since a handle that does not share deletion
        // would keep the file from being removed.
        CloseHandle(held);
        EXPECT_EQ(folder_entries(dir.path()), std::vector<std::wstring>{L"identity-v2.bin"});
    }
}

TEST(IdentityFile, RefusedMoveMeetingTheWinnersFile)
{
    // The winner's file appears while this creator's move is refused with another error than
    // "already exists": the creator takes the winner's identity. With no file there, the move's
    // failure is the creator's own and stays one.
    SystemMoveOnExit restore;
    ContextHolder holder;
    TempDir winner_dir(L"identity-winner");
    // Made in a folder of its own, so its file can be made to appear in the test folders at the
    // moment of the move.
    Opened winner = open_identity(holder.context, winner_dir.path());
    ASSERT_EQ(winner.code, 0) << failure_text(winner);
    struct {
        const char *what;
        DWORD error;
        bool appears;
    } cases[] = {
        {"access denied as the winner's file appears", ERROR_ACCESS_DENIED, true},
        {"a sharing violation as the winner's file appears", ERROR_SHARING_VIOLATION, true},
        {"access denied and no file appears", ERROR_ACCESS_DENIED, false},
        {"a disk error and no file appears", ERROR_CRC, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir(L"identity-refused-move");
        // The path names the file that is to appear during the move; an empty one means that none
        // does. The error is what the move reports in either case.
        RefusingMove::install(c.appears ? winner_dir.file(L"identity-v2.bin") : std::wstring(), c.error);
        Opened o = open_identity(holder.context, dir.path());
        // Null puts the system's move back before the next folder is used.
        secure_file_set_move_call(nullptr);
        // One call only: a refused move is not repeated, and the creator looks for a winner's file
        // instead.
        EXPECT_EQ(RefusingMove::calls(), 1);
        if (c.appears) {
            EXPECT_EQ(o.code, 0) << failure_text(o);
            EXPECT_EQ(o.result.status, (uint32_t)IDENTITY_LOADED);
            // The keys must be the winner's; those this creator had generated for itself are given
            // up.
            EXPECT_EQ(memcmp(&o.keys, &winner.keys, sizeof(IdentityKeys)), 0);
            EXPECT_EQ(folder_entries(dir.path()), std::vector<std::wstring>{L"identity-v2.bin"});
        } else {
            EXPECT_EQ(o.code, SECURE_E_SYSTEM) << failure_text(o);
            EXPECT_EQ(o.error.stage, (uint32_t)SECURE_STAGE_IDENTITY_WRITE);
            // The error must be the one from the move, not the "not found" that looking for a
            // winner's file would have produced afterwards.
            EXPECT_EQ(o.error.system_error, c.error);
            EXPECT_TRUE(keys_empty(o.keys));
            EXPECT_TRUE(folder_entries(dir.path()).empty());
        }
    }
}

TEST(IdentityFile, FailuresLeaveNoFileBehind)
{
    struct {
        const char *what;
        // Receives the holder so that a case can set its provider. fail_after at 0 fails the first
        // random call, which draws the id; at 1 the id succeeds and the key pair fails.
        std::function<void(ContextHolder &)> arrange;
        int code;
        uint32_t stage;
    } cases[] = {
        {"random source for the id", [](ContextHolder &h) { h.provider.fail_after = 0; }, SECURE_E_RANDOM, SECURE_STAGE_RANDOM},
        {"random source for the key", [](ContextHolder &h) { h.provider.fail_after = 1; }, SECURE_E_RANDOM, SECURE_STAGE_KEYPAIR},
        {"sealing", [](ContextHolder &) { RefusingSeal::install(); }, SECURE_E_SYSTEM, SECURE_STAGE_IDENTITY_SEAL},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir(L"identity-fail");
        // A new holder in each case, because the provider counts its calls from 0 and a count
        // carried over would fail the wrong step.
        ContextHolder holder;
        c.arrange(holder);
        Opened o = open_identity(holder.context, dir.path());
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.error.stage, c.stage);
        EXPECT_TRUE(keys_empty(o.keys));
        // Nothing may be left, not even a temporary file, or a later open could meet a half-made
        // identity.
        EXPECT_TRUE(folder_entries(dir.path()).empty());
        // Null puts the system's data protection back after every case, so the refusing seal does
        // not reach later tests.
        data_protect_set_calls(nullptr);
    }
}
