#pragma once
// The reminder request's HTTP text and the bounded HTTP/1.x reader of its reply. No platform calls.
#include <stddef.h>
#include <stdint.h>

enum {
    NOTIFY_REQUEST_BYTES = 1024,    // at most 1,023 used
    NOTIFY_BODY_BYTES = 4097,       // at most 4,096 used
    NOTIFY_RESPONSE_BYTES = 16384,  // at most 16,383 used
    NOTIFY_HEADER_MAX = 8192,
};

struct NotifyGrant;

// The reply's HTTP status (100 to 599) with the body copied NUL-terminated, or 0 when refused.
int notify_http_parse_response(const char *bytes, size_t length, char body[NOTIFY_BODY_BYTES], size_t *body_length);
// 1 for exactly {"reminder":"accepted","contentDelivered":false} in any key order.
int notify_parse_reply(const char *body, size_t length);
// The POST with its body into `request` (1,024 bytes); its length, or 0 when it does not fit.
// `body` (4,097 bytes) is the caller's scratch; the caller wipes both.
size_t notify_format_request(const char *host, const NotifyGrant *grant, const char *event, const char *kind,
                             char request[NOTIFY_REQUEST_BYTES], char body[NOTIFY_BODY_BYTES]);
