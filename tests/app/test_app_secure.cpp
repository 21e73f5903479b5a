// The application's secure-channel wiring: the random and wipe providers, version-4 UUIDs and
// the start-up steps that make the context, the own fingerprint and the process nonce.
#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "app/uuid_random.h"
#include "secure/os_random_win32.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "temp_dir.h"
#include "app_fixture.h"

namespace {

class SecureApp : public testing::Test {
protected:
    void SetUp() override { FakeRandomCalls::install(); }
    void TearDown() override { os_random_set_calls(nullptr); }
};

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
    EXPECT_EQ(app_provider_random(h.app, nullptr, 0), 1);
    EXPECT_EQ(app_provider_random(h.app, nullptr, 8), 0);
    ASSERT_EQ(app_provider_random(h.app, buffer, sizeof(buffer)), 1);
    EXPECT_FALSE(all_zero(buffer, sizeof(buffer)));

    // no context: the buffer is left as it was
    FakeRandomCalls::acquire_fails = 1;
    memset(buffer, 0x11, sizeof(buffer));
    EXPECT_EQ(app_provider_random(h.app, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(buffer[0], 0x11);
    EXPECT_EQ(buffer[31], 0x11);
    std::string log = diag_text(h.app);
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

    memset(buffer, 0x22, sizeof(buffer));
    app_provider_wipe(h.app, buffer, sizeof(buffer));
    EXPECT_TRUE(all_zero(buffer, sizeof(buffer)));
}

TEST_F(SecureApp, UuidVersion4FromTheContext)
{
    HeapApp h;
    uint8_t id[16];
    memset(id, 0x33, sizeof(id));
    EXPECT_EQ(uuid_generate_v4(h.app, id), 0);   // no context yet
    EXPECT_TRUE(all_zero(id, sizeof(id)));

    SecureContextConfig config = {sizeof(SecureContextConfig), 1, h.app, app_provider_random, app_provider_wipe};
    ASSERT_EQ(secure_context_create(&config, &h.app->secure_context, nullptr), 0);
    std::vector<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(uuid_generate_v4(h.app, id), 1);
        EXPECT_EQ(id[6] >> 4, 4);
        EXPECT_EQ(id[8] >> 6, 2);   // RFC 4122 variant: 10xx
        char text[37];
        uuid_format_text(id, text);
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        uint8_t back[16];
        EXPECT_EQ(uuid_parse_text(text, back), 1);
        for (const std::string &s : seen) EXPECT_NE(s, text);
        seen.push_back(text);
    }
    FakeRandomCalls::generate_fail_at = FakeRandomCalls::generate_calls;
    EXPECT_EQ(uuid_generate_v4(h.app, id), 0);
    EXPECT_TRUE(all_zero(id, sizeof(id)));
    secure_context_destroy(h.app->secure_context);
}

TEST_F(SecureApp, StartUpMakesContextFingerprintAndNonce)
{
    uint8_t first_nonce[32];
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        HeapApp h;
        ASSERT_EQ(app_init(h.app), 1);
        ASSERT_NE(h.app->secure_context, nullptr);
        uint8_t fingerprint[32];
        ASSERT_EQ(secure_fingerprint(h.app->identity_keys.public_key, fingerprint, nullptr), 0);
        EXPECT_EQ(memcmp(fingerprint, h.app->own_fingerprint, 32), 0);
        EXPECT_FALSE(all_zero(h.app->own_process_nonce, 32));
        if (round == 0)
            memcpy(first_nonce, h.app->own_process_nonce, 32);
        else
            EXPECT_NE(memcmp(first_nonce, h.app->own_process_nonce, 32), 0);   // fresh for every start
        app_release(h.app);
        EXPECT_EQ(h.app->secure_context, nullptr);
        EXPECT_TRUE(all_zero(&h.app->identity_keys, sizeof(h.app->identity_keys)));
        app_release(h.app);   // a second release finds nothing to do
    }
}

TEST_F(SecureApp, StartUpFailsWhenTheNonceCannotBeDrawn)
{
    // the nonce is the last draw of a start: count the draws of a good start, then fail the last
    HeapApp good;
    ASSERT_EQ(app_init(good.app), 1);
    app_release(good.app);
    int draws = FakeRandomCalls::generate_calls;
    ASSERT_GE(draws, 1);
    FakeRandomCalls::generate_calls = 0;
    FakeRandomCalls::generate_fail_at = draws - 1;
    HeapApp h;
    EXPECT_EQ(app_init(h.app), 0);
    EXPECT_TRUE(all_zero(h.app->own_process_nonce, 32));
    std::string log = diag_text(h.app);
    // the provider logs the system error, start-up the failed stage (2, the random fill)
    EXPECT_NE(log.find("event=random-source-failure code=" + std::to_string((unsigned long)NTE_FAIL)), std::string::npos)
        << log;
    EXPECT_NE(log.find("event=random-source-failure code=2\r\n"), std::string::npos) << log;
    app_release(h.app);
}
