// The application's secure-channel wiring: the random and wipe providers, version-4 UUIDs and
// the start-up steps that make the context, the own fingerprint and the process nonce.
#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "secure/uuid_random.h"
#include "secure/data_protect.h"
#include "secure/identity_format.h"
#include "secure/os_random_win32.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "secure/trust_store.h"
#include "temp_dir.h"
#include "app_fixture.h"

namespace {

// The fake random calls are in place before each test body runs. TearDown passes null so that
// neither the fake nor a table set by the test itself stays active for the next test.
class SecureApp : public testing::Test {
protected:
    void SetUp() override { FakeRandomCalls::install(); }
    void TearDown() override { os_random_set_calls(nullptr); }
};

// True for n == 0 as well. The void pointer lets it check plain arrays and whole structs such as
// the identity keys.
bool all_zero(const void *p, size_t n)
{
    const uint8_t *b = (const uint8_t *)p;
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

}  // namespace

TEST_F(SecureApp, ProviderRandomFailuresAreLoggedAndLeaveNoBytes)
{
    TempDir dir(L"provider");
    HeapApp h;
    wcscpy(h.app->data_folder, dir.path().c_str());
    uint8_t buffer[32];
    // A request for zero bytes succeeds even without a buffer, while the same null pointer with a
    // length of 8 is refused.
    EXPECT_EQ(app_provider_random(h.app, nullptr, 0), 1);
    EXPECT_EQ(app_provider_random(h.app, nullptr, 8), 0);
    ASSERT_EQ(app_provider_random(h.app, buffer, sizeof(buffer)), 1);
    EXPECT_FALSE(all_zero(buffer, sizeof(buffer)));

    // no context: the buffer is left as it was
    FakeRandomCalls::acquire_fails = 1;
    // The pattern tells an untouched buffer from a wiped or a filled one; the first and last bytes
    // stand for the rest.
    memset(buffer, 0x11, sizeof(buffer));
    EXPECT_EQ(app_provider_random(h.app, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(buffer[0], 0x11);
    EXPECT_EQ(buffer[31], 0x11);
    std::string log = diag_text(h.app);
    // The error is logged as an unsigned decimal, hence the cast: 0x80090019 appears as
    // 2148073497, not as a negative number.
    EXPECT_NE(log.find("event=random-source-failure code=" + std::to_string((unsigned long)NTE_KEYSET_NOT_DEF)),
              std::string::npos)
        << log;

    // a failed fill: the buffer is zero, whatever the source left in it
    FakeRandomCalls::acquire_fails = 0;
    FakeRandomCalls::generate_fail_at = 0;
    EXPECT_EQ(app_provider_random(h.app, buffer, sizeof(buffer)), 0);
    EXPECT_TRUE(all_zero(buffer, sizeof(buffer)));
    log = diag_text(h.app);
    EXPECT_NE(log.find("event=random-source-failure code=" + std::to_string((unsigned long)NTE_FAIL)), std::string::npos)
        << log;

    // The failed fill above left zeros, so the buffer gets a new pattern; otherwise a wipe that
    // did nothing would pass.
    memset(buffer, 0x22, sizeof(buffer));
    app_provider_wipe(h.app, buffer, sizeof(buffer));
    EXPECT_TRUE(all_zero(buffer, sizeof(buffer)));
}

namespace {

// Shared by the two counting functions below. They are globals because the callbacks have the
// plain CryptoAPI signatures, with no room for a context pointer.
int g_acquired, g_released;
// Counts before forwarding to the real call, so a failed attempt would be counted as well.
BOOL WINAPI counting_acquire(HCRYPTPROV *p, LPCWSTR c, LPCWSTR n, DWORD t, DWORD f)
{
    ++g_acquired;
    return CryptAcquireContextW(p, c, n, t, f);
}
BOOL WINAPI counting_release(HCRYPTPROV p, DWORD f)
{
    ++g_released;
    return CryptReleaseContext(p, f);
}

}  // namespace

// Every draw still has a context of its own; the provider's DLL stays mapped between them,
// loaded from the system folder.
TEST_F(SecureApp, EachDrawAcquiresItsOwnContextWithTheProviderKeptLoaded)
{
    static const OsRandomCalls calls = {counting_acquire, CryptGenRandom, counting_release};
    // Replaces the fake from SetUp: this test needs the real provider, because it checks which DLL
    // stays mapped.
    os_random_set_calls(&calls);
    g_acquired = g_released = 0;
    uint8_t a[16], b[16];
    ASSERT_EQ(os_random_cryptoapi(nullptr, a, sizeof(a)), 1);
    ASSERT_EQ(os_random_cryptoapi(nullptr, b, sizeof(b)), 1);
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    EXPECT_EQ(g_acquired, 2);
    EXPECT_EQ(g_released, 2);
    // GetModuleHandleW neither loads a DLL nor adds a reference, so a non-null result shows that
    // the module is still mapped after both contexts were released.
    HMODULE provider = GetModuleHandleW(L"rsaenh.dll");
    ASSERT_NE(provider, nullptr) << "released with the last context";
    wchar_t loaded[MAX_PATH], system[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(provider, loaded, MAX_PATH), 0u);
    // The returned length excludes the terminator, so the comparison covers just the folder
    // prefix. For C:\windows\system32 that is 19 characters, compared without regard to case.
    UINT length = GetSystemDirectoryW(system, MAX_PATH);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(_wcsnicmp(loaded, system, length), 0);
}

TEST_F(SecureApp, UuidVersion4FromTheContext)
{
    HeapApp h;
    uint8_t id[16];
    // The non-zero fill makes the check after the failed call meaningful: the zeros must come from
    // uuid_generate_v4 itself.
    memset(id, 0x33, sizeof(id));
    EXPECT_EQ(uuid_generate_v4(h.app, id), 0);   // no context yet
    EXPECT_TRUE(all_zero(id, sizeof(id)));

    // The app is handed over as the user pointer that the two providers take as their first
    // argument. The context is made directly here, not by app_init, so the test destroys it itself
    // at the end.
    SecureContextConfig config = {sizeof(SecureContextConfig), 1, h.app, app_provider_random, app_provider_wipe};
    ASSERT_EQ(secure_context_create(&config, &h.app->secure_context, nullptr), 0);
    std::vector<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(uuid_generate_v4(h.app, id), 1);
        // The version is the high half of byte 6: 0x4A >> 4 gives 4.
        EXPECT_EQ(id[6] >> 4, 4);
        EXPECT_EQ(id[8] >> 6, 2);   // RFC 4122 variant: 10xx
        char text[37];
        uuid_format_text(id, text);
        // Byte 6 starts at character 14 of the text, after 12 hex digits and 2 hyphens.
        EXPECT_EQ(text[14], '4') << text;
        // Byte 8 starts at character 19, after 16 digits and 3 hyphens. Its top bits 10 leave the
        // first digit the values 1000 to 1011, which are 8, 9, a and b.
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        uint8_t back[16];
        EXPECT_EQ(uuid_parse_text(text, back), 1);
        for (const std::string &s : seen) EXPECT_NE(s, text);
        seen.push_back(text);
    }
    // The fail index counts generate calls from 0, so setting it to the current count makes the
    // very next draw fail.
    FakeRandomCalls::generate_fail_at = FakeRandomCalls::generate_calls;
    EXPECT_EQ(uuid_generate_v4(h.app, id), 0);
    EXPECT_TRUE(all_zero(id, sizeof(id)));
    secure_context_destroy(h.app->secure_context);
}

// A pool draws 64 ids at once and hands each out once; a failed draw gives no id and leaves
// the pool empty, so that the next id is a fresh draw.
TEST_F(SecureApp, UuidPoolDrawsOncePerSixtyFourIds)
{
    HeapApp h;
    // next is the index of the first id not yet handed out, and id i occupies the 16 bytes from 16
    // * i. When next equals UUID_POOL_IDS the pool is used up and the following call has to draw.
    UuidPool pool;
    uuid_pool_init(&pool);
    uint8_t id[16];
    memset(id, 0x33, sizeof(id));
    EXPECT_EQ(uuid_pool_next(h.app, &pool, id), 0);   // no context yet
    EXPECT_TRUE(all_zero(id, sizeof(id)));

    SecureContextConfig config = {sizeof(SecureContextConfig), 1, h.app, app_provider_random, app_provider_wipe};
    ASSERT_EQ(secure_context_create(&config, &h.app->secure_context, nullptr), 0);
    std::vector<std::string> seen;
    // Taken after the context exists, so that draws made while creating it are not counted against
    // the pool.
    int draws_before = FakeRandomCalls::generate_calls;
    // With 64 ids to a draw this is 133: two full pools and 5 ids of a third, enough to cross the
    // refill twice.
    const int count = 2 * UUID_POOL_IDS + 5;
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(uuid_pool_next(h.app, &pool, id), 1);
        EXPECT_EQ(id[6] >> 4, 4);
        EXPECT_EQ(id[8] >> 6, 2);
        char text[37];
        uuid_format_text(id, text);
        for (const std::string &s : seen) ASSERT_NE(s, text) << i;
        seen.push_back(text);
        // the id handed out is wiped from the pool
        EXPECT_TRUE(all_zero(pool.bytes + (size_t)(pool.next - 1) * 16, 16));
    }
    // Draws happen at ids 0, 64 and 128, so 133 ids cost 3 of them.
    EXPECT_EQ(FakeRandomCalls::generate_calls - draws_before, 3);

    // the rest of the third draw is used up, then the fourth draw fails
    while (pool.next < UUID_POOL_IDS) ASSERT_EQ(uuid_pool_next(h.app, &pool, id), 1);
    // The loop above brought next to the end, so the coming call cannot be served from the pool
    // and must reach the failing draw.
    FakeRandomCalls::generate_fail_at = FakeRandomCalls::generate_calls;
    EXPECT_EQ(uuid_pool_next(h.app, &pool, id), 0);
    EXPECT_TRUE(all_zero(id, sizeof(id)));
    EXPECT_TRUE(all_zero(pool.bytes, sizeof(pool.bytes)));
    FakeRandomCalls::generate_fail_at = -1;
    // The retry must cost exactly one draw. Had the failure set next back to 0, the zeroed slots
    // would be handed out as ids without any draw.
    int draws = FakeRandomCalls::generate_calls;
    ASSERT_EQ(uuid_pool_next(h.app, &pool, id), 1);
    EXPECT_EQ(FakeRandomCalls::generate_calls - draws, 1);
    EXPECT_EQ(id[6] >> 4, 4);

    uuid_pool_release(&pool);
    EXPECT_TRUE(all_zero(pool.bytes, sizeof(pool.bytes)));
    // Release leaves the pool in its used-up state, so the wiped slots do not count as ids ready
    // to hand out.
    EXPECT_EQ(pool.next, (uint32_t)UUID_POOL_IDS);
    secure_context_destroy(h.app->secure_context);
}

TEST_F(SecureApp, StartUpMakesContextFingerprintAndNonce)
{
    uint8_t first_nonce[32];
    // The second round exists to compare its nonce with the one kept from the first.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        HeapApp h;
        ASSERT_EQ(app_init(h.app), 1);
        ASSERT_NE(h.app->secure_context, nullptr);
        uint8_t fingerprint[32];
        // The fingerprint is computed again from the public key, so the stored copy is checked
        // against its source.
        ASSERT_EQ(secure_fingerprint(h.app->identity_keys.public_key, fingerprint, nullptr), 0);
        EXPECT_EQ(memcmp(fingerprint, h.app->own_fingerprint, 32), 0);
        EXPECT_FALSE(all_zero(h.app->own_process_nonce, 32));
        if (round == 0)
            memcpy(first_nonce, h.app->own_process_nonce, 32);
        else
            EXPECT_NE(memcmp(first_nonce, h.app->own_process_nonce, 32), 0);   // fresh for every start
        app_release(h.app);
        EXPECT_EQ(h.app->secure_context, nullptr);
        // The whole struct is compared, so the private key and the device id must be wiped along
        // with the public key.
        EXPECT_TRUE(all_zero(&h.app->identity_keys, sizeof(h.app->identity_keys)));
        app_release(h.app);   // a second release finds nothing to do
    }
}

TEST_F(SecureApp, StartUpFailsWhenTheNonceCannotBeDrawn)
{
    // the nonce is the last draw of a start: count the draws of a start that loads the identity,
    // then fail the last one
    HeapApp warm, good;
    // This start may have to create the identity, which can take extra draws. The count is
    // therefore taken from the second start, which finds the files in place.
    ASSERT_EQ(app_init(warm.app), 1);
    app_release(warm.app);
    FakeRandomCalls::generate_calls = 0;
    ASSERT_EQ(app_init(good.app), 1);
    app_release(good.app);
    int draws = FakeRandomCalls::generate_calls;
    ASSERT_GE(draws, 1);
    FakeRandomCalls::generate_calls = 0;
    // Indexes start at 0: if a start makes 3 draws, they are 0, 1 and 2, and index 2 is the one to
    // fail.
    FakeRandomCalls::generate_fail_at = draws - 1;
    HeapApp h;
    EXPECT_EQ(app_init(h.app), 0);
    // These hold before app_release is called, so the failed start itself must leave the nonce
    // zero and no trust store open.
    EXPECT_TRUE(all_zero(h.app->own_process_nonce, 32));
    EXPECT_EQ(h.app->trust_store, nullptr);
    std::string log = diag_text(h.app);
    // the provider logs the system error, start-up the failed stage (2, the random fill)
    EXPECT_NE(log.find("event=random-source-failure code=" + std::to_string((unsigned long)NTE_FAIL)), std::string::npos)
        << log;
    // The line end belongs to the search text. Without it, code=2 would also match the provider's
    // own line, since NTE_FAIL is logged as 2148073504.
    EXPECT_NE(log.find("event=random-source-failure code=2\r\n"), std::string::npos) << log;
    app_release(h.app);
}

TEST_F(SecureApp, StartUpLoadsIdentityAndTrustStore)
{
    // Both apps start on the same data folder, one after the other, so the second must load what
    // the first created.
    HeapApp first, second;
    ASSERT_EQ(app_init(first.app), 1);
    ASSERT_NE(first.app->trust_store, nullptr);
    char id_text[37];
    uuid_format_text(first.app->identity_keys.device_id, id_text);
    EXPECT_STREQ(first.app->device_id_text, id_text);
    EXPECT_EQ(first.app->device_id_text[14], '4');
    // 32 bytes give 64 hex digits, plus the terminator.
    char hex[65];
    hex_encode_lower(first.app->own_fingerprint, 32, hex);
    EXPECT_STREQ(first.app->fingerprint_hex, hex);
    hex_encode_lower(first.app->own_process_nonce, 32, hex);
    EXPECT_STREQ(first.app->process_nonce_hex, hex);
    // Copied before app_release so that the second start is compared with values that do not
    // depend on the released app.
    std::string id = first.app->device_id_text;
    std::string fingerprint = first.app->fingerprint_hex;
    std::wstring folder = first.app->data_folder;
    app_release(first.app);
    EXPECT_EQ(first.app->trust_store, nullptr);

    ASSERT_EQ(app_init(second.app), 1);
    EXPECT_EQ(second.app->device_id_text, id);
    EXPECT_EQ(second.app->fingerprint_hex, fingerprint);
    EXPECT_TRUE(exists(folder + L"\\identity-v2.bin"));
    EXPECT_EQ(read_file(folder + L"\\trust-v1.bin").size(), 96u);
    app_release(second.app);
}

TEST_F(SecureApp, DamagedFilesStopStartUpAndAreKept)
{
    HeapApp warm;
    ASSERT_EQ(app_init(warm.app), 1);
    std::wstring folder = warm.app->data_folder;
    // The keys are copied out because app_release wipes them, and the record sealed under another
    // entropy below needs the same identity.
    uint8_t device_id[16], public_key[32], private_key[32];
    memcpy(device_id, warm.app->identity_keys.device_id, 16);
    memcpy(public_key, warm.app->identity_keys.public_key, 32);
    memcpy(private_key, warm.app->identity_keys.private_key, 32);
    app_release(warm.app);
    std::wstring identity = folder + L"\\identity-v2.bin", trust = folder + L"\\trust-v1.bin";
    std::string good_identity = read_file(identity), good_trust = read_file(trust);

    // the same identity sealed under another entropy, as a build with another label would write it
    uint8_t record[IDENTITY_RECORD_SIZE];
    identity_build_record(device_id, public_key, private_key, record);
    uint8_t entropy[32];
    memcpy(entropy, IDENTITY_SEAL_ENTROPY, 32);
    // One flipped bit is enough for another entropy, while the record and its header stay well
    // formed. The start must then fail at unsealing, not at an earlier check.
    entropy[0] ^= 0x20;
    uint8_t *sealed = nullptr;
    uint32_t sealed_length = 0;
    DWORD error = 0;
    ASSERT_EQ(data_protect_seal(record, sizeof(record), entropy, 32, L"x", &sealed, &sealed_length, &error), 1);
    uint8_t header[IDENTITY_HEADER_SIZE];
    // The header takes the sealed length, so it can be built only after sealing.
    identity_build_header(device_id, public_key, sealed_length, header);
    std::string foreign = std::string((const char *)header, sizeof(header)) + std::string((const char *)sealed, sealed_length);
    // foreign already holds its own copy of the sealed bytes.
    data_protect_free(sealed);

    std::string tampered = good_identity;
    tampered[30] ^= 0x01;   // the header's device id
    // Code 13 is ERROR_INVALID_DATA, expected where the identity file itself is malformed. The
    // entropy case leaves its code open because it comes from the failed unsealing; the loop only
    // rules out 0. The last case cuts one byte from the 96 of the trust store and expects no
    // identity line.
    struct {
        const char *what;
        std::wstring path;
        std::string content;
        const char *log;   // expected line, or null for no line
    } cases[] = {
        {"truncated identity", identity, good_identity.substr(0, 71), "event=identity-storage-failure code=13\r\n"},
        {"tampered identity", identity, tampered, "event=identity-storage-failure code=13\r\n"},
        {"identity of another entropy", identity, foreign, "event=identity-storage-failure code="},
        {"truncated trust store", trust, good_trust.substr(0, 95), nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both good files are put back first, so each case has a single damaged file and nothing
        // left from the case before. The old log is deleted for the same reason.
        ASSERT_TRUE(write_plain_file(identity, good_identity));
        ASSERT_TRUE(write_plain_file(trust, good_trust));
        ASSERT_TRUE(write_plain_file(c.path, c.content));
        DeleteFileW((folder + L"\\diagnostics-xp.log").c_str());
        HeapApp h;
        EXPECT_EQ(app_init(h.app), 0);
        app_release(h.app);
        // Read after app_release, so the check covers writes by the failed start and by the
        // release.
        EXPECT_EQ(read_file(c.path), c.content);   // never overwritten
        std::string log = read_file(folder + L"\\diagnostics-xp.log");
        if (c.log != nullptr) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
            EXPECT_EQ(log.find("code=0\r\n"), std::string::npos) << log;
        } else {
            // This also passes when no log was written at all, since read_file then returns its
            // marker text.
            EXPECT_EQ(log.find("identity-storage-failure"), std::string::npos) << log;
        }
    }
    // With the good files back the start succeeds, so the failures above came from the damaged
    // content and left nothing behind that blocks a later start.
    ASSERT_TRUE(write_plain_file(identity, good_identity));
    ASSERT_TRUE(write_plain_file(trust, good_trust));
    HeapApp h;
    EXPECT_EQ(app_init(h.app), 1);
    app_release(h.app);
}
