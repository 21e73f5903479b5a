// The reminder request against a stand-in service on 127.0.0.1:443 (notify_tls_server.py) with
// a CA of the test's own: the exact request, the replies, and the servers it must refuse.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "mbedtls/ssl.h"
#include "mbedtls/x509.h"
#include "net/notify.h"

namespace {

// Sends reminders through notify_send_reminder over real sockets and TLS, and steers the service
// through files in a shared work directory. Each test first names the service's behaviour in
// mode.txt with set_mode, then sends, then checks the status, the accepted flag, the stage reached
// and, in several tests, what request.bin holds. Winsock, the trusted roots and the host are set
// once for the whole suite, while the job and the stop event are made afresh for each test. The
// service must already be running with the same work directory.
const char k_route[] = "0f0e0d0c-0b0a-4909-8807-060504030201";
const char k_bearer[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9";

// Falls back to the current directory when the variable isn't set.
std::string work_path(const char *name)
{
    const char *work = getenv("QV_NOTIFY_WORK");
    return std::string(work != NULL ? work : ".") + "\\" + name;
}

// A file that can't be opened reads as an empty string. The tests count on this: with no
// request.bin, the comparison with "" shows that no request arrived.
std::string read_file(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == NULL) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) out.append(buffer, n);
    fclose(f);
    return out;
}

void set_mode(const char *mode)
{
    // Removes the request of an earlier send first, so that whatever is found there afterwards
    // belongs to this mode.
    DeleteFileA(work_path("request.bin").c_str());
    FILE *f = fopen(work_path("mode.txt").c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fputs(mode, f);
    fclose(f);
}

int g_wanted = 1;
// The callback through which notify_send_reminder asks whether the job still matters. It ignores
// its arguments and answers with g_wanted.
int still_wanted(void *, const ReminderJob *) { return g_wanted; }

class NotifyTls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        roots_ = new std::string(read_file(work_path("ca.crt")));
        // Mbed TLS takes PEM text only when the length includes a closing NUL. A std::string
        // doesn't count its own, so one is added and size() covers it.
        roots_->push_back('\0');
        notify_tls_use_test_roots(roots_->data(), roots_->size());
        notify_set_host("localhost");
    }
    static void TearDownTestSuite()
    {
        // Withdraws the roots before the string that holds them is freed.
        notify_tls_use_test_roots(NULL, 0);
        delete roots_;
        WSACleanup();
    }
    void SetUp() override
    {
        // Without ca.crt the string still holds the added NUL and has a size of 1, so a test for
        // empty would not notice the missing file.
        ASSERT_GT(roots_->size(), 100u) << "the test CA is missing";
        // A test may have left this at 0, which would stop the next one before it sends.
        g_wanted = 1;
        memset(&job_, 0, sizeof(job_));
        strcpy(job_.grant.route, k_route);
        strcpy(job_.grant.bearer, k_bearer);
        strcpy(job_.event, "11111111-2222-4333-8444-555555555555");
        strcpy(job_.kind, "message");
        // A manual-reset event, not yet set: once signalled it stays so, and every later wait on
        // it returns too.
        stop_ = CreateEventW(NULL, TRUE, FALSE, NULL);
    }
    void TearDown() override { CloseHandle(stop_); }
    int send(int *accepted, NotifyDiagnostics *d) { return notify_send_reminder(&job_, stop_, still_wanted, NULL, accepted, d); }

    static std::string *roots_;
    ReminderJob job_;
    HANDLE stop_ = NULL;
};
std::string *NotifyTls::roots_ = NULL;

TEST_F(NotifyTls, SendsTheExactRequest)
{
    set_mode("good accepted");
    int accepted = 0;
    NotifyDiagnostics d;
    EXPECT_EQ(200, send(&accepted, &d));
    EXPECT_EQ(1, accepted);
    // Stage 6 is where the exchange ends once the handshake is past, whether or not the reply is
    // then accepted.
    EXPECT_EQ(6u, d.stage);
    const std::string body = "{\"event\":\"11111111-2222-4333-8444-555555555555\",\"kind\":\"message\"}";
    const std::string want = std::string("POST /notify/v1/reminders/") + k_route +
                             " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + k_bearer +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
    EXPECT_EQ(want, read_file(work_path("request.bin")));
}

TEST_F(NotifyTls, RepliesAsTheServiceGivesThem)
{
    // Status and acceptance are separate answers: "good delivered" gets 200 and is still not
    // accepted. The gzip, twolength and big replies come back as status 0 although the stage is 6,
    // so it is the reply that was refused and not the connection.
    const struct {
        const char *mode;
        int status;
        int accepted;
    } cases[] = {
        {"good accepted", 200, 1},   {"good delivered", 200, 0}, {"good gone", 410, 0},
        {"good unauthorized", 401, 0}, {"good forbidden", 403, 0}, {"good error", 500, 0},
        {"good chunked", 200, 1},    {"good gzip", 0, 0},        {"good twolength", 0, 0},
        {"good big", 0, 0},
    };
    for (const auto &c : cases) {
        set_mode(c.mode);
        // Starts at -1 so that the check fails unless the call writes the flag, also when it
        // returns 0.
        int accepted = -1;
        NotifyDiagnostics d;
        EXPECT_EQ(c.status, send(&accepted, &d)) << c.mode << " (stage " << d.stage << ", result " << d.last_result << ")";
        EXPECT_EQ(c.accepted, accepted) << c.mode;
        EXPECT_EQ(6u, d.stage) << c.mode;
    }
}

TEST_F(NotifyTls, RefusesServersOutsideThePinnedSetUp)
{
    // All of these would answer "accepted" if asked, so a result of 0 can come only from the
    // client turning the connection down.
    const char *cases[] = {"tls13 accepted", "cbc accepted", "x25519 accepted", "wronghost accepted",
                           "untrusted accepted"};
    for (const char *mode : cases) {
        set_mode(mode);
        int accepted = -1;
        NotifyDiagnostics d;
        EXPECT_EQ(0, send(&accepted, &d)) << mode;
        EXPECT_EQ(0, accepted) << mode;
        EXPECT_EQ(4u, d.stage) << mode << ": refused in the handshake";
        EXPECT_EQ("", read_file(work_path("request.bin"))) << mode << ": no request may reach it";
    }
}

// A leaf for server authentication with the key usages of an ECDHE_RSA server is accepted.
TEST_F(NotifyTls, AcceptsAServerLeafWithItsUsages)
{
    set_mode("usage accepted");
    int accepted = 0;
    NotifyDiagnostics d;
    EXPECT_EQ(200, send(&accepted, &d)) << "stage " << d.stage << ", result " << d.last_result;
    EXPECT_EQ(1, accepted);
    EXPECT_EQ(6u, d.stage);
    // No verification flag may be left over, which shows that the usages were really accepted.
    EXPECT_EQ(0u, d.verify_result);
}

// A leaf the trusted CA issued for localhost, but not for a TLS server's use, is refused by the
// client's usage checks: that flag alone, the handshake's bad-certificate error, no request.
TEST_F(NotifyTls, RefusesALeafNotMadeForServerAuthentication)
{
    const struct {
        const char *mode;
        uint32_t flag;
    } cases[] = {
        {"clientonly accepted", MBEDTLS_X509_BADCERT_EXT_KEY_USAGE},   // extended key usage clientAuth only
        {"nosign accepted", MBEDTLS_X509_BADCERT_KEY_USAGE},           // key usage without digitalSignature
    };
    for (const auto &c : cases) {
        set_mode(c.mode);
        int accepted = -1;
        NotifyDiagnostics d;
        EXPECT_EQ(0, send(&accepted, &d)) << c.mode;
        EXPECT_EQ(0, accepted) << c.mode;
        EXPECT_EQ(4u, d.stage) << c.mode << ": refused in the handshake";
        // Compares the whole set of flags. A wrong name or an unknown CA would add another bit and
        // fail here, so the usage is the one thing refused.
        EXPECT_EQ(c.flag, d.verify_result) << c.mode;
        EXPECT_EQ(MBEDTLS_ERR_SSL_BAD_CERTIFICATE, d.last_result) << c.mode;
        EXPECT_EQ("", read_file(work_path("request.bin"))) << c.mode << ": no request may reach it";
    }
}

TEST_F(NotifyTls, AJobNoLongerWantedSendsNothing)
{
    set_mode("good accepted");
    g_wanted = 0;
    int accepted = -1;
    NotifyDiagnostics d;
    EXPECT_EQ(0, send(&accepted, &d));
    // The job is dropped at stage 1, before the handshake's stage 4, so the service never sees it.
    EXPECT_EQ(1u, d.stage);
    EXPECT_EQ("", read_file(work_path("request.bin")));
}

// Runs on its own thread because the test's thread is busy inside the send when the event has to
// be set.
DWORD WINAPI set_later(LPVOID event)
{
    Sleep(1000);
    SetEvent((HANDLE)event);
    return 0;
}

TEST_F(NotifyTls, TheStopEventEndsARequestAtOnce)
{
    set_mode("good stall");
    HANDLE thread = CreateThread(NULL, 0, set_later, stop_, 0, NULL);
    DWORD start = GetTickCount();
    int accepted = -1;
    NotifyDiagnostics d;
    EXPECT_EQ(0, send(&accepted, &d));
    DWORD spent = GetTickCount() - start;
    // The thread uses stop_, so it must have ended before TearDown closes that handle.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_EQ(6u, d.stage) << "stopped while it waited for the reply";
    // The lower bound leaves room for the coarse steps of GetTickCount; the upper one allows 600
    // ms to notice the event.
    EXPECT_GE(spent, 900u);
    EXPECT_LT(spent, 1600u) << "the stop came at 1,000 ms";
}

TEST_F(NotifyTls, AStalledServerEndsWithTheBudget)
{
    // Nobody sets the stop event here, so the time budget is what ends the wait.
    set_mode("good stall");
    DWORD start = GetTickCount();
    int accepted = -1;
    NotifyDiagnostics d;
    EXPECT_EQ(0, send(&accepted, &d));
    DWORD spent = GetTickCount() - start;
    EXPECT_EQ(6u, d.stage);
    EXPECT_GE(spent, 14900u);
    EXPECT_LT(spent, 16500u) << "the budget is 15 s";
}

}  // namespace
