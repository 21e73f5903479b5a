// One reminder request: name resolution on its own thread, a non-blocking socket under a 15 s
// budget, a fresh TLS 1.2 client pinned to the four ECDHE AES-GCM suites and P-256/P-384,
// verified against the built-in roots, one POST and the bounded reply.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include "mbedtls/ctr_drbg.h"
#include "mbedtls/entropy.h"
#include "mbedtls/ssl.h"
#include "mbedtls/x509_crt.h"
#include "net/notify.h"
#include "net/notify_http.h"
#include "secure/secure_context.h"

extern "C" const char qv_notify_roots_pem[];
extern "C" const size_t qv_notify_roots_pem_size;   // with its NUL

namespace {

const DWORD k_budget_ms = 15000;
// This limit runs inside the 15 s budget, whose start is taken before the resolution: a lookup of
// 4 s leaves 11 s for connecting, TLS and the reply.
const DWORD k_resolve_ms = 5000;
const DWORD k_step_ms = 100;
const char k_personalisation[] = "qv-notify-tls-v1-xp";   // 19 bytes
static_assert(sizeof(k_personalisation) - 1 == 19, "the DRBG personalisation is 19 bytes");

// The list ends with 0, which mbedTLS needs to find its end. The configuration keeps the pointer,
// so the array has to be static.
const int k_suites[] = {
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384, MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, 0};
const uint16_t k_groups[] = {MBEDTLS_SSL_IANA_TLS_GROUP_SECP256R1, MBEDTLS_SSL_IANA_TLS_GROUP_SECP384R1,
                             MBEDTLS_SSL_IANA_TLS_GROUP_NONE};

const char *volatile g_test_roots = NULL;
volatile size_t g_test_roots_length = 0;

CRITICAL_SECTION g_host_lock;
volatile LONG g_host_lock_state = 0;   // 0 new, 1 being made, 2 ready
char g_host[256];

// The lock is made on first use. One thread moves the state from 0 to 1 and initialises the
// section; the others yield until they see 2, since entering it earlier would use an unfinished
// section.
void host_lock()
{
    if (InterlockedCompareExchange(&g_host_lock_state, 1, 0) == 0) {
        InitializeCriticalSection(&g_host_lock);
        InterlockedExchange(&g_host_lock_state, 2);
    }
    while (InterlockedCompareExchange(&g_host_lock_state, 2, 2) != 2) Sleep(0);
    EnterCriticalSection(&g_host_lock);
}

// The limits of one request, shared by every wait and handed to mbedTLS as the context of tls_send
// and tls_recv. It therefore has to outlive the TLS context that points to it.
struct Budget {
    SOCKET socket;
    HANDLE stop_event;
    DWORD start;
};

// Shared by resolve and its thread, with one reference each. getaddrinfo cannot be interrupted
// here, so the caller may leave after 5 s while the thread still uses this memory; whichever side
// finishes last frees it.
struct Resolver {
    volatile LONG references;
    HANDLE done;
    char host[256];
    sockaddr_in address;
    int ok;
};

void resolver_release(Resolver *r)
{
    if (InterlockedDecrement(&r->references) != 0) return;
    CloseHandle(r->done);
    free(r);
}

// Anything but a timeout counts as a stop, so a wait that fails also ends the request.
bool stopped(const Budget *b) { return WaitForSingleObject(b->stop_event, 0) != WAIT_TIMEOUT; }

// The unsigned subtraction stays right when the tick counter wraps: a start of 0xFFFFFF00 and a
// present tick of 0x00000100 give 0x200, which is 512 ms.
int within_budget(const Budget *b) { return !stopped(b) && GetTickCount() - b->start < k_budget_ms; }

// One wait of at most 100 ms: 1 when the socket is ready, inside the budget, without stop.
int wait_socket(Budget *b, int writable)
{
    if (!within_budget(b)) return 0;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(b->socket, &set);
    timeval step = {0, (long)k_step_ms * 1000};
    int ready = writable ? select(0, NULL, &set, NULL, &step) : select(0, &set, NULL, NULL, &step);
    return ready > 0 && within_budget(b);
}

// Decides whether an mbedTLS call is to be repeated. Results other than the two "want" codes give
// 0 and end the caller's loop. A wait that merely times out after 100 ms still gives 1, so the
// call is tried again while the budget lasts.
int wait_io(Budget *b, int result)
{
    if (result != MBEDTLS_ERR_SSL_WANT_READ && result != MBEDTLS_ERR_SSL_WANT_WRITE) return 0;
    if (!within_budget(b)) return 0;
    wait_socket(b, result == MBEDTLS_ERR_SSL_WANT_WRITE);
    return within_budget(b);
}

int tls_send(void *context, const unsigned char *bytes, size_t length)
{
    Budget *b = (Budget *)context;
    // This code is not one of the "want" codes, so wait_io refuses it and the loop in exchange
    // ends as soon as the budget is spent or a stop is asked for.
    if (!within_budget(b)) return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
    // A short count is allowed: mbedTLS keeps the rest and calls again. The cap also keeps the
    // size within int.
    int n = send(b->socket, (const char *)bytes, length > 65536 ? 65536 : (int)length, 0);
    if (n >= 0) return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

int tls_recv(void *context, unsigned char *buffer, size_t capacity)
{
    Budget *b = (Budget *)context;
    if (!within_budget(b)) return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
    int n = recv(b->socket, (char *)buffer, capacity > 65536 ? 65536 : (int)capacity, 0);
    // Zero means that the peer closed the connection; mbedTLS turns it into an end-of-file error,
    // which the read loop in exchange accepts as the end of the reply.
    if (n >= 0) return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

int entropy_source(void *, unsigned char *buffer, size_t length, size_t *written)
{
    *written = 0;
    if (!secure_rng_fill(secure_rng_default(), buffer, (uint32_t)length)) return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
    *written = length;
    return 0;
}

DWORD WINAPI resolve_thread(LPVOID parameter)
{
    Resolver *r = (Resolver *)parameter;
    WSADATA wsa;
    // The thread can outlive the worker's own Winsock use, so it holds a startup count of its own
    // until the lookup is over.
    if (WSAStartup(MAKEWORD(2, 2), &wsa) == 0) {
        addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *list = NULL;
        if (getaddrinfo(r->host, "443", &hints, &list) == 0) {
            for (addrinfo *a = list; a != NULL && !r->ok; a = a->ai_next) {
                // The size test guards the copy into the fixed sockaddr_in. The first entry that
                // fits is taken, and it already carries port 443 from the service argument.
                if (a->ai_addrlen != sizeof(sockaddr_in)) continue;
                memcpy(&r->address, a->ai_addr, sizeof(sockaddr_in));
                r->ok = 1;
            }
            freeaddrinfo(list);
        }
        WSACleanup();
    }
    // Signalled after address and ok are written, because resolve reads them once it sees the
    // event. The reference is given up last, since releasing it may close this very event.
    SetEvent(r->done);
    resolver_release(r);
    return 0;
}

// Stage 1's name resolution: 1 with the address.
int resolve(const char *host, HANDLE stop_event, sockaddr_in *out)
{
    Resolver *r = (Resolver *)calloc(1, sizeof(Resolver));
    if (r == NULL) return 0;
    // Both references exist before the thread starts; otherwise a fast thread could free the
    // record while resolve still waits on it.
    r->references = 2;
    // The name fits because notify_send_reminder takes it from notify_get_host through a buffer of
    // the same 256 bytes.
    strcpy(r->host, host);
    r->done = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE thread = r->done != NULL ? CreateThread(NULL, 0, resolve_thread, r, 0, NULL) : NULL;
    if (thread == NULL) {
        // No thread holds the second reference here, so the record is freed directly and not
        // through resolver_release.
        if (r->done) CloseHandle(r->done);
        free(r);
        return 0;
    }
    CloseHandle(thread);
    // When both handles are signalled, the wait reports the lower index, so a stop wins over a
    // finished lookup.
    HANDLE both[2] = {stop_event, r->done};
    DWORD waited = WaitForMultipleObjects(2, both, FALSE, k_resolve_ms);
    int ok = waited == WAIT_OBJECT_0 + 1 && r->ok;
    if (ok) *out = r->address;
    resolver_release(r);
    return ok;
}

// Stage 2: 1 with a connected non-blocking socket in b->socket.
int connect_socket(Budget *b, const sockaddr_in *address, NotifyDiagnostics *d)
{
    // The socket stays in the budget on the failure paths below too; notify_send_reminder closes
    // it for all outcomes.
    b->socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (b->socket == INVALID_SOCKET) {
        d->last_result = WSAGetLastError();
        return 0;
    }
    u_long nonblocking = 1;
    if (ioctlsocket(b->socket, FIONBIO, &nonblocking) != 0) return 0;
    if (connect(b->socket, (const sockaddr *)address, sizeof(*address)) != 0) {
        int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK && error != WSAEINPROGRESS) {
            d->last_result = error;
            return 0;
        }
        while (!wait_socket(b, 1)) {
            if (!within_budget(b)) return 0;
        }
    }
    if (!within_budget(b)) return 0;
    // A writable socket alone does not prove a connection. SO_ERROR holds the outcome of the
    // non-blocking connect, and only 0 lets the TLS stage begin.
    int pending = 0, size = sizeof(pending);
    if (getsockopt(b->socket, SOL_SOCKET, SO_ERROR, (char *)&pending, &size) != 0) return 0;
    d->socket_error = (uint32_t)pending;
    return pending == 0;
}

struct Tls {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config config;
    mbedtls_x509_crt roots;
    mbedtls_ssl_context ssl;
};

// Every context is initialised before any setup step can fail, so tls_free can run on a partly set
// up Tls.
void tls_init(Tls *t)
{
    mbedtls_entropy_init(&t->entropy);
    mbedtls_ctr_drbg_init(&t->drbg);
    mbedtls_ssl_config_init(&t->config);
    mbedtls_x509_crt_init(&t->roots);
    mbedtls_ssl_init(&t->ssl);
}

// Users are freed before what they use: the session refers to the configuration, which refers to
// the roots and the generator, which draws on the entropy context.
void tls_free(Tls *t)
{
    mbedtls_ssl_free(&t->ssl);
    mbedtls_x509_crt_free(&t->roots);
    mbedtls_ssl_config_free(&t->config);
    mbedtls_ctr_drbg_free(&t->drbg);
    mbedtls_entropy_free(&t->entropy);
}

// Stage 3.
int tls_setup(Tls *t, Budget *b, const char *host, NotifyDiagnostics *d)
{
    int rc = mbedtls_entropy_add_source(&t->entropy, entropy_source, NULL, 32, MBEDTLS_ENTROPY_SOURCE_STRONG);
    if (rc == 0)
        rc = mbedtls_ctr_drbg_seed(&t->drbg, mbedtls_entropy_func, &t->entropy,
                                   (const unsigned char *)k_personalisation, sizeof(k_personalisation) - 1);
    if (rc == 0)
        rc = mbedtls_ssl_config_defaults(&t->config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) {
        d->last_result = rc;
        return 0;
    }
    // Minimum and maximum are both set to TLS 1.2, so a server that offers no such version fails
    // the handshake.
    mbedtls_ssl_conf_min_tls_version(&t->config, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_max_tls_version(&t->config, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_ciphersuites(&t->config, k_suites);
    mbedtls_ssl_conf_groups(&t->config, k_groups);
    const char *pem = g_test_roots != NULL ? g_test_roots : qv_notify_roots_pem;
    // For PEM text mbedTLS needs the length to include the closing NUL, so both sources count it.
    size_t pem_length = g_test_roots != NULL ? g_test_roots_length : qv_notify_roots_pem_size;
    rc = mbedtls_x509_crt_parse(&t->roots, (const unsigned char *)pem, pem_length);
    // A positive result is the number of certificates that could not be parsed. Setup goes on with
    // the others; only a negative result stops it.
    if (rc < 0) {
        d->last_result = rc;
        return 0;
    }
    mbedtls_ssl_conf_authmode(&t->config, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&t->config, &t->roots, NULL);
    mbedtls_ssl_conf_rng(&t->config, mbedtls_ctr_drbg_random, &t->drbg);
    rc = mbedtls_ssl_setup(&t->ssl, &t->config);
    // The name is sent to the server and is also what its certificate is checked against.
    if (rc == 0) rc = mbedtls_ssl_set_hostname(&t->ssl, host);
    if (rc != 0) {
        d->last_result = rc;
        return 0;
    }
    mbedtls_ssl_set_bio(&t->ssl, b, tls_send, tls_recv, NULL);
    return 1;
}

// Stages 4 to 6: the status, 0 on failure.
int exchange(Tls *t, Budget *b, const char *host, const ReminderJob *job, NotifyStillWantedFn still_wanted,
             void *user, int *accepted, NotifyDiagnostics *d, char *request, char *body)
{
    d->stage = 4;
    int rc;
    while ((rc = mbedtls_ssl_handshake(&t->ssl)) != 0) {
        d->last_result = rc;
        if (!wait_io(b, rc)) {
            d->verify_result = mbedtls_ssl_get_verify_result(&t->ssl);
            return 0;
        }
    }
    d->verify_result = mbedtls_ssl_get_verify_result(&t->ssl);
    // The request holds the grant, so nothing of it is formatted or sent until the chain and host
    // name have been verified.
    if (d->verify_result != 0) return 0;

    d->stage = 5;
    // The handshake may have taken seconds, in which the item can have been delivered or the grant
    // replaced, so the question is asked again before the request is built.
    if (!still_wanted(user, job)) return 0;
    size_t length = notify_format_request(host, &job->grant, job->event, job->kind, request, body);
    if (length == 0) return 0;
    size_t sent = 0;
    while (sent < length) {
        if (!still_wanted(user, job)) return 0;
        rc = mbedtls_ssl_write(&t->ssl, (const unsigned char *)request + sent, length - sent);
        if (rc > 0) {
            // A write may take only part of the request: of 700 bytes, a first result of 500
            // leaves the last 200 for the next turn. After a "want" code `sent` is unchanged, so
            // the same bytes are offered again, as mbedTLS requires.
            sent += (size_t)rc;
            continue;
        }
        d->last_result = rc;
        if (!wait_io(b, rc)) return 0;
    }

    d->stage = 6;
    char *response = (char *)malloc(NOTIFY_RESPONSE_BYTES);
    if (response == NULL) return 0;
    size_t held = 0;
    int failed = 0;
    while (held < NOTIFY_RESPONSE_BYTES - 1) {
        rc = mbedtls_ssl_read(&t->ssl, (unsigned char *)response + held, NOTIFY_RESPONSE_BYTES - 1 - held);
        if (rc > 0) {
            held += (size_t)rc;
            continue;
        }
        // All three results mean that no more bytes will come. Whatever is held goes to the
        // parser, which decides whether it is a reply.
        if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || rc == MBEDTLS_ERR_SSL_CONN_EOF) break;
        d->last_result = rc;
        if (!wait_io(b, rc)) {
            failed = 1;
            break;
        }
    }
    int status = 0;
    if (!failed) {
        size_t body_length = 0;
        status = notify_http_parse_response(response, held, body, &body_length);
        *accepted = status >= 200 && status <= 299 && notify_parse_reply(body, body_length);
    }
    SecureZeroMemory(response, NOTIFY_RESPONSE_BYTES);
    free(response);
    return status;
}

}  // namespace

void notify_set_host(const char *host)
{
    host_lock();
    // The old host is cleared first, so null or a name of 256 or more characters leaves none.
    // notify_get_host then returns 0 and no request gets past stage 1.
    g_host[0] = 0;
    if (host != NULL && strlen(host) < sizeof(g_host)) strcpy(g_host, host);
    LeaveCriticalSection(&g_host_lock);
}

int notify_get_host(char *out, size_t capacity)
{
    host_lock();
    size_t n = strlen(g_host);
    int ok = n > 0 && n < capacity;
    if (ok) memcpy(out, g_host, n + 1);
    LeaveCriticalSection(&g_host_lock);
    return ok;
}

void notify_tls_use_test_roots(const char *pem_with_nul, size_t length)
{
    g_test_roots_length = pem_with_nul != NULL ? length : 0;
    g_test_roots = pem_with_nul;
}

// Runs the stages in order and returns the HTTP status, or 0 when no usable reply came. The stage
// kept in the diagnostics is the last one entered, so a failed certificate check shows 4 and a
// failed connection shows 2.
int notify_send_reminder(const ReminderJob *job, HANDLE stop_event, NotifyStillWantedFn still_wanted, void *user,
                         int *accepted, NotifyDiagnostics *diagnostics)
{
    NotifyDiagnostics d;
    memset(&d, 0, sizeof(d));
    *accepted = 0;
    Budget budget = {INVALID_SOCKET, stop_event, GetTickCount()};
    char *request = (char *)calloc(1, NOTIFY_REQUEST_BYTES);
    char *body = (char *)calloc(1, NOTIFY_BODY_BYTES);
    Tls *tls = (Tls *)calloc(1, sizeof(Tls));
    char host[256];
    sockaddr_in address;
    int status = 0;
    d.stage = 1;
    // The order matters: the job is checked before the name is looked up, so one no longer wanted
    // causes no network traffic, and the later operands rely on the host and address filled by the
    // earlier ones.
    if (request != NULL && body != NULL && tls != NULL && still_wanted(user, job) &&
        notify_get_host(host, sizeof(host)) && resolve(host, stop_event, &address) && within_budget(&budget)) {
        d.stage = 2;
        if (connect_socket(&budget, &address, &d)) {
            d.stage = 3;
            tls_init(tls);
            if (tls_setup(tls, &budget, host, &d))
                status = exchange(tls, &budget, host, job, still_wanted, user, accepted, &d, request, body);
            // Freed while the budget and the socket still exist, because the session holds a
            // pointer to both; the block itself is wiped and released further down.
            tls_free(tls);
        }
    }
    if (status == 0) *accepted = 0;
    if (diagnostics != NULL) *diagnostics = d;
    if (budget.socket != INVALID_SOCKET) closesocket(budget.socket);
    if (request != NULL) SecureZeroMemory(request, NOTIFY_REQUEST_BYTES);
    if (body != NULL) SecureZeroMemory(body, NOTIFY_BODY_BYTES);
    free(request);
    free(body);
    if (tls != NULL) SecureZeroMemory(tls, sizeof(*tls));
    free(tls);
    return status;
}
