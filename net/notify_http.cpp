/*
 * Builds the HTTP request for one reminder and reads the answer, working on caller buffers without
 * any network call. A received answer goes to notify_http_parse_response, which checks its framing
 * and copies the plain body; notify_parse_reply then judges that body alone. The status is
 * returned as it came, so an error status with sound framing is no parse failure, and the caller
 * has to look at both results. Nothing is kept between calls.
 */
#include "net/notify_http.h"

#include <stdio.h>
#include <string.h>

#include "net/notify_grant.h"

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
int lower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

int name_is(const char *name, size_t n, const char *want)
{
    if (strlen(want) != n) return 0;
    for (size_t i = 0; i < n; ++i) {
        if (lower((unsigned char)name[i]) != lower((unsigned char)want[i])) return 0;
    }
    return 1;
}

// end is exclusive, and a match must lie wholly before it; the text needs no ending zero.
const char *find_bytes(const char *from, const char *end, const char *needle)
{
    size_t n = strlen(needle);
    for (const char *p = from; p + n <= end; ++p) {
        if (memcmp(p, needle, n) == 0) return p;
    }
    return NULL;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The chunked body from `p` to `end` exactly; its length, or -1.
long read_chunked(const char *p, const char *end, char *body)
{
    size_t total = 0;
    for (;;) {
        const char *line_end = find_bytes(p, end, "\r\n");
        if (line_end == NULL) return -1;
        size_t digits = (size_t)(line_end - p);
        // Eight hex digits at most fit the 32-bit unsigned long of Windows. A chunk extension is
        // refused, by this length or as a character that is not hex.
        if (digits < 1 || digits > 8) return -1;
        unsigned long size = 0;
        for (size_t i = 0; i < digits; ++i) {
            int v = hex_value(p[i]);
            if (v < 0) return -1;
            size = size * 16 + (unsigned long)v;
        }
        p = line_end + 2;
        if (size == 0) {
            // no trailers: the last chunk's line and one CR LF end the response
            return (end - p == 2 && p[0] == '\r' && p[1] == '\n') ? (long)total : -1;
        }
        // total stays within the maximum, so the subtraction cannot wrap: with 4000 bytes stored,
        // a chunk of 60 hex (96) fits and 61 hex (97) is refused. The second test makes sure the
        // data and its CR LF are there before they are read.
        if (size > NOTIFY_JSON_MAX_BYTES - total || (size_t)(end - p) < size + 2) return -1;
        memcpy(body + total, p, size);
        total += size;
        p += size;
        if (p[0] != '\r' || p[1] != '\n') return -1;
        p += 2;
    }
}

}  // namespace

// Returns the status, 100 to 599, or 0 when the response is refused. The whole response must
// already be in bytes. body_length is set to 0 first and gets the real length only on success.
int notify_http_parse_response(const char *bytes, size_t length, char body[NOTIFY_BODY_BYTES], size_t *body_length)
{
    if (body_length) *body_length = 0;
    if (bytes == NULL || body == NULL || length < 12 || length > NOTIFY_RESPONSE_BYTES - 1) return 0;
    body[0] = 0;
    // Without a zero byte inside, the body can be used as a C string.
    if (memchr(bytes, 0, length) != NULL) return 0;
    if (memcmp(bytes, "HTTP/1.1 ", 9) != 0 && memcmp(bytes, "HTTP/1.0 ", 9) != 0) return 0;
    if (bytes[9] < '1' || bytes[9] > '5' || bytes[10] < '0' || bytes[10] > '9' || bytes[11] < '0' || bytes[11] > '9')
        return 0;
    int status = (bytes[9] - '0') * 100 + (bytes[10] - '0') * 10 + (bytes[11] - '0');
    const char *end = bytes + length;
    const char *header_end = find_bytes(bytes, end, "\r\n\r\n");
    if (header_end == NULL || (size_t)(header_end + 4 - bytes) > NOTIFY_HEADER_MAX) return 0;
    // The range includes the CR LF that ends the last header line, so the search finds one even
    // when the status line stands alone.
    const char *line = find_bytes(bytes, header_end + 2, "\r\n") + 2;   // after the status line
    int content_length = -1, chunked = 0;
    while (line < header_end + 2) {
        const char *line_end = find_bytes(line, header_end + 2, "\r\n");
        if (line_end == NULL) return 0;
        const char *colon = (const char *)memchr(line, ':', (size_t)(line_end - line));
        if (colon == NULL) return 0;
        size_t name_len = (size_t)(colon - line);
        const char *value = colon + 1;
        while (value < line_end && *value == ' ') ++value;
        size_t value_len = (size_t)(line_end - value);
        if (name_is(line, name_len, "Content-Length")) {
            // One framing header at most: a second length, or a length together with chunked in
            // either order, is refused because the two could disagree on where the body ends. Four
            // digits cannot overflow the int.
            if (content_length >= 0 || chunked || value_len < 1 || value_len > 4) return 0;
            int v = 0;
            for (size_t i = 0; i < value_len; ++i) {
                if (value[i] < '0' || value[i] > '9') return 0;
                v = v * 10 + (value[i] - '0');
            }
            if (v > NOTIFY_JSON_MAX_BYTES) return 0;
            content_length = v;
        } else if (name_is(line, name_len, "Transfer-Encoding")) {
            if (chunked || content_length >= 0 || value_len != 7 || memcmp(value, "chunked", 7) != 0) return 0;
            chunked = 1;
        } else if (name_is(line, name_len, "Content-Encoding")) {
            // Nothing here decompresses, so an encoded body could not be read.
            return 0;
        }
        line = line_end + 2;
    }
    const char *rest = header_end + 4;
    size_t rest_len = (size_t)(end - rest);
    size_t n = 0;
    if (chunked) {
        long got = read_chunked(rest, end, body);
        if (got < 0) return 0;
        n = (size_t)got;
    } else if (content_length >= 0) {
        // The length must match exactly: a body cut short and extra bytes after it are both
        // refused.
        if (rest_len != (size_t)content_length) return 0;
        memcpy(body, rest, rest_len);
        n = rest_len;
    } else {
        // With neither header the body runs to the end of the data, which fits a request that asks
        // for the connection to be closed.
        if (rest_len > NOTIFY_JSON_MAX_BYTES) return 0;
        memcpy(body, rest, rest_len);
        n = rest_len;
    }
    // Needs NOTIFY_BODY_BYTES to be larger than NOTIFY_JSON_MAX_BYTES, since n can reach that
    // maximum.
    body[n] = 0;
    if (body_length) *body_length = n;
    return status;
}

int notify_parse_reply(const char *body, size_t length)
{
    jsmntok_t tokens[NOTIFY_REPLY_TOKENS];
    int count = notify_json_tokenize(body, length, tokens, NOTIFY_REPLY_TOKENS);
    // With both names found below, five tokens leave no room for a further key or a nested value.
    // An empty body gives 0 and ends here as well.
    if (count != 5) return 0;   // the object, two keys and two values
    int reminder = notify_json_find_key(body, tokens, count, 0, "reminder");
    int delivered = notify_json_find_key(body, tokens, count, 0, "contentDelivered");
    if (reminder < 0 || delivered < 0) return 0;
    if (!notify_json_key_is(body, &tokens[reminder], "accepted")) return 0;
    const jsmntok_t *d = &tokens[delivered];
    return d->type == JSMN_PRIMITIVE && d->end - d->start == 5 && memcmp(body + d->start, "false", 5) == 0;
}

// Returns the request length, or 0 when a buffer is too small. Values go in without escaping, so
// event and kind must hold no quotes or backslashes, and host no line breaks.
size_t notify_format_request(const char *host, const NotifyGrant *grant, const char *event, const char *kind,
                             char request[NOTIFY_REQUEST_BYTES], char body[NOTIFY_BODY_BYTES])
{
    int body_len = snprintf(body, NOTIFY_BODY_BYTES, "{\"event\":\"%s\",\"kind\":\"%s\"}", event, kind);
    // snprintf returns the length the full text would need, so a larger result than fits means the
    // text was cut.
    if (body_len < 0 || body_len > NOTIFY_BODY_BYTES - 1) return 0;
    int n = snprintf(request, NOTIFY_REQUEST_BYTES,
                     "POST /notify/v1/reminders/%s HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n"
                     "Content-Type: application/json\r\nContent-Length: %u\r\nConnection: close\r\n\r\n%s",
                     grant->route, host, grant->bearer, (unsigned)body_len, body);
    if (n < 0 || n > NOTIFY_REQUEST_BYTES - 1) return 0;
    return (size_t)n;
}
