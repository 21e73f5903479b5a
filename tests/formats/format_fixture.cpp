/*
 * Builds the fixed data of the format round trip and the helpers that compare it with what was
 * read back. Values come from literals or from seeded generators, so the same seed gives the same
 * bytes on each build. fx_trust_keys feeds both the expected trust log and the peer list, and
 * fx_peers and fx_snapshot feed the history rows, so changing one seed can move several
 * expectations at once. Randomness and sealing are replaced through function pointers. Create the
 * context before queueing random bytes, because creation clears the queue. The expect functions
 * all end in note, which counts the comparison and prints only mismatches.
 */
#include "tests/formats/format_fixture.h"

#include <wincrypt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "app/text_convert.h"
#include "secure/data_protect.h"
#include "secure/secure_keys.h"
#include "store/history_internal.h"

// ---- report ----

void report_failure(Report *report, const char *what, unsigned long code)
{
    // Failures are counted apart from comparisons: an operation that could not run adds nothing to
    // compared or mismatches.
    ++report->failures;
    printf("failure %s (code %lu)\n", what, code);
}

static void note(Report *report, int same, const char *name, const char *detail)
{
    // Counted before the early return, so compared covers matches too and a run that compared
    // nothing can be told from one where all matched.
    ++report->compared;
    if (same) return;
    ++report->mismatches;
    printf("mismatch %s: %s\n", name, detail);
}

void expect_u64(Report *report, const char *name, uint64_t got, uint64_t want)
{
    char detail[96];
    // The casts make the arguments fit %llu whatever type uint64_t is on the target. Two 20-digit
    // values and the words around them stay well below 96 characters.
    snprintf(detail, sizeof(detail), "read %llu, fixture %llu", (unsigned long long)got, (unsigned long long)want);
    note(report, got == want, name, detail);
}

void expect_i64(Report *report, const char *name, int64_t got, int64_t want)
{
    char detail[96];
    snprintf(detail, sizeof(detail), "read %lld, fixture %lld", (long long)got, (long long)want);
    note(report, got == want, name, detail);
}

void expect_bytes(Report *report, const char *name, const void *got, const void *want, size_t length)
{
    const uint8_t *a = (const uint8_t *)got, *b = (const uint8_t *)want;
    // The scan stops at the first difference or at length, and the length test comes first so
    // nothing past the end is read. Reading 01 02 03 against 01 02 04 leaves at = 2, reported as
    // byte 2 of 3. A length of 0 counts as a match.
    size_t at = 0;
    while (at < length && a[at] == b[at]) ++at;
    char detail[96];
    if (at < length)
        snprintf(detail, sizeof(detail), "first difference at byte %u of %u (read %02x, fixture %02x)", (unsigned)at,
                 (unsigned)length, a[at], b[at]);
    else
        detail[0] = 0;
    note(report, at == length, name, detail);
}

void expect_units(Report *report, const char *name, const wchar_t *got, const wchar_t *want, size_t units)
{
    // The offset printed on a mismatch is in bytes, not units: with 2-byte wchar_t, a difference
    // in the low byte of unit 5 shows as byte 10.
    expect_bytes(report, name, got, want, units * sizeof(wchar_t));
}

void expect_text(Report *report, const char *name, const char *got, const char *want)
{
    // A NULL on either side is a mismatch, even when both are NULL, so a missing text can never
    // pass as an expected one.
    int same = got != NULL && want != NULL && strcmp(got, want) == 0;
    char detail[160];
    // Each text is cut to 60 bytes so both fit in detail. Long texts that differ only later
    // therefore print alike although they are counted as different.
    snprintf(detail, sizeof(detail), "read \"%.60s\", fixture \"%.60s\"", got ? got : "(none)", want ? want : "(none)");
    note(report, same, name, detail);
}

const char *field(const char *format, ...)
{
    // One buffer serves all calls, so the result must be used before the next call. Two calls in
    // the same argument list would both point at whichever text was formatted last. Names longer
    // than 159 characters are cut.
    static char buffer[160];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

// ---- files ----

int fx_join(const wchar_t *folder, const wchar_t *name, wchar_t *out)
{
    size_t a = wcslen(folder), b = wcslen(name);
    // Reserves one unit for the separator and one for the terminator, even if the folder already
    // ends in a backslash, so the two lengths may add up to at most 32,766. An empty folder is
    // refused because out[a - 1] below would reach before the buffer.
    if (a == 0 || a + 1 + b + 1 > FX_PATH_UNITS) return 0;
    wmemcpy(out, folder, a);
    if (out[a - 1] != L'\\') out[a++] = L'\\';
    // The extra unit copies the terminator of name along with it.
    wmemcpy(out + a, name, b + 1);
    return 1;
}

int fx_read_file(const wchar_t *path, uint8_t **out, uint32_t *out_length)
{
    *out = NULL;
    *out_length = 0;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER size;
    // The limit is 64 MiB, exclusive. It also keeps the size well inside a DWORD, so the casts for
    // ReadFile lose nothing.
    int ok = GetFileSizeEx(file, &size) && size.QuadPart < (1 << 26);
    // The extra byte keeps the request above zero, so an empty file still gets a real buffer and
    // succeeds with length 0 instead of looking like a failed allocation.
    uint8_t *bytes = ok ? (uint8_t *)malloc((size_t)size.QuadPart + 1) : NULL;
    DWORD got = 0;
    // A short read counts as failure, so the caller gets either the whole file or nothing.
    ok = bytes != NULL && ReadFile(file, bytes, (DWORD)size.QuadPart, &got, NULL) && got == (DWORD)size.QuadPart;
    CloseHandle(file);
    if (!ok) {
        free(bytes);
        return 0;
    }
    *out = bytes;
    *out_length = got;
    return 1;
}

// ---- fixed bytes and random ----

void fx_bytes(uint8_t *out, size_t length, uint8_t seed)
{
    // The xorshift steps below would produce zeros forever from a zero state, and no seed leads
    // there: only seed 0x9E matches the top byte of the constant, and its product is 0x9E00F8BA,
    // which differs from 0x9E3779B9.
    uint32_t x = 0x9E3779B9u ^ ((uint32_t)seed * 0x01000193u);
    for (size_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Takes bits 11 to 18 of the state. The bytes depend only on the seed and the position, so
        // a shorter request is a prefix of a longer one with the same seed.
        out[i] = (uint8_t)(x >> 11);
    }
}

static int fixture_random(void *user, void *buffer, uint32_t length)
{
    FixtureRandom *r = (FixtureRandom *)user;
    uint8_t *out = (uint8_t *)buffer;
    for (uint32_t i = 0; i < length; ++i) {
        // Queued bytes go out first and may be spread over several calls. They do not advance
        // state, so the generated sequence resumes where it stopped: after a 32-byte queue, a
        // 40-byte request takes 32 queued bytes and 8 generated ones.
        if (r->pending_pos < r->pending_length) {
            out[i] = r->pending[r->pending_pos++];
            continue;
        }
        r->state ^= r->state << 13;
        r->state ^= r->state >> 7;
        r->state ^= r->state << 17;
        out[i] = (uint8_t)(r->state >> 32);
    }
    return 1;
}

static void fixture_wipe(void *, void *buffer, uint32_t length)
{
    // Writing through a volatile pointer keeps the compiler from dropping the stores when the
    // buffer is not read again.
    volatile uint8_t *p = (volatile uint8_t *)buffer;
    for (uint32_t i = 0; i < length; ++i) p[i] = 0;
}

int fx_context_create(FixtureRandom *random, SecureContext **out)
{
    memset(random, 0, sizeof(*random));
    // xorshift needs a nonzero start. The same start for each context makes the generated bytes
    // depend only on the order and size of the requests.
    random->state = 0x5172766573746921ull;
    *out = NULL;
    // The config carries a pointer to the caller's FixtureRandom, not a copy, so that object must
    // outlive the context that draws from it.
    SecureContextConfig config = {sizeof(SecureContextConfig), 1, random, fixture_random, fixture_wipe};
    return secure_context_create(&config, out, NULL) == SECURE_OK;
}

void fx_random_queue(FixtureRandom *random, const uint8_t bytes[32])
{
    // Replaces whatever was still queued; bytes do not accumulate over several calls.
    memcpy(random->pending, bytes, 32);
    random->pending_length = 32;
    random->pending_pos = 0;
}

// ---- sealing stand-in ----
// "QVTS", u32 flags, u32 description bytes, description (UTF-16LE), u32 entropy length, entropy,
// u32 data length, data masked with the entropy. Unsealing checks all of it.

static void put32(uint8_t *p, uint32_t v)
{
    // Writes the low byte first whatever the host order: 0x01020304 becomes 04 03 02 01. get32 is
    // the exact reverse.
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
static uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static uint8_t mask_at(const DATA_BLOB *entropy, uint32_t i)
{
    // The product is cut to its low byte. Without entropy, position 0 gives 0xA5 and position 1
    // gives 0xA5 ^ 0x0D = 0xA8; entropy is then mixed in and repeats over its own length. The mask
    // is applied by XOR, so the same function seals and unseals.
    uint8_t m = (uint8_t)(0xA5 ^ (i * 13u));
    if (entropy != NULL && entropy->cbData > 0) m ^= entropy->pbData[i % entropy->cbData];
    return m;
}

static BOOL WINAPI standin_protect(DATA_BLOB *in, LPCWSTR description, DATA_BLOB *entropy, PVOID,
                                   CRYPTPROTECT_PROMPTSTRUCT *, DWORD flags, DATA_BLOB *out)
{
    uint32_t description_bytes = description != NULL ? (uint32_t)(wcslen(description) * 2) : 0;
    uint32_t entropy_length = entropy != NULL ? entropy->cbData : 0;
    // The fixed parts add up to 20 bytes. A two-letter description, no entropy and 32 data bytes
    // make 20 + 4 + 0 + 32 = 56.
    uint32_t total = 4 + 4 + 4 + description_bytes + 4 + entropy_length + 4 + in->cbData;
    // The system call being replaced returns memory that its caller releases with LocalFree, so
    // the block has to come from LocalAlloc.
    uint8_t *blob = (uint8_t *)LocalAlloc(LMEM_FIXED, total);
    if (blob == NULL) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    uint8_t *p = blob;
    memcpy(p, "QVTS", 4);
    put32(p + 4, flags);
    put32(p + 8, description_bytes);
    p += 12;
    for (uint32_t i = 0; i < description_bytes / 2; ++i) {
        p[2 * i] = (uint8_t)description[i];
        p[2 * i + 1] = (uint8_t)(description[i] >> 8);
    }
    p += description_bytes;
    put32(p, entropy_length);
    if (entropy_length) memcpy(p + 4, entropy->pbData, entropy_length);
    p += 4 + entropy_length;
    put32(p, in->cbData);
    p += 4;
    for (uint32_t i = 0; i < in->cbData; ++i) p[i] = in->pbData[i] ^ mask_at(entropy, i);
    out->pbData = blob;
    out->cbData = total;
    return TRUE;
}

static BOOL WINAPI standin_unprotect(DATA_BLOB *in, LPWSTR *description, DATA_BLOB *entropy, PVOID,
                                     CRYPTPROTECT_PROMPTSTRUCT *, DWORD, DATA_BLOB *out)
{
    const uint8_t *p = in->pbData, *end = in->pbData + in->cbData;
    uint32_t entropy_length = entropy != NULL ? entropy->cbData : 0;
    if (in->cbData < 12 || memcmp(p, "QVTS", 4) != 0) goto refuse;
    {
        // The inner block ends the scope of these variables before the refuse label, since C++
        // does not let a goto jump forward past an initialization that is still in scope.
        uint32_t description_bytes = get32(p + 8);
        // At least 12 bytes are known to be present, so the subtraction cannot wrap, while adding
        // 12 to a huge stored length could. An odd length is refused because UTF-16 units take two
        // bytes.
        if (description_bytes > (uint32_t)(end - p) - 12 || (description_bytes & 1)) goto refuse;
        const uint8_t *d = p + 12;
        p = d + description_bytes;
        // The stored entropy length must equal the caller's before any entropy is compared, so
        // absent entropy matches only a stored length of 0.
        if (end - p < 4 || get32(p) != entropy_length || (uint32_t)(end - p) - 4 < entropy_length) goto refuse;
        if (entropy_length && memcmp(p + 4, entropy->pbData, entropy_length) != 0) goto refuse;
        p += 4 + entropy_length;
        // Requires equality, so both a cut blob and one with trailing bytes are refused. In the
        // 56-byte example this field is at offset 20, 36 bytes remain, and 36 - 4 = 32 matches the
        // data length.
        if (end - p < 4 || get32(p) != (uint32_t)(end - p) - 4) goto refuse;
        uint32_t n = get32(p);
        p += 4;
        // Empty data still gets a one-byte block, so NULL here can only mean that the allocation
        // failed.
        uint8_t *plain = (uint8_t *)LocalAlloc(LMEM_FIXED, n ? n : 1);
        wchar_t *text = (wchar_t *)LocalAlloc(LMEM_FIXED, description_bytes + 2);
        if (plain == NULL || text == NULL) {
            if (plain) LocalFree(plain);
            if (text) LocalFree(text);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        for (uint32_t i = 0; i < n; ++i) plain[i] = p[i] ^ mask_at(entropy, i);
        for (uint32_t i = 0; i < description_bytes / 2; ++i) text[i] = (wchar_t)(d[2 * i] | (d[2 * i + 1] << 8));
        text[description_bytes / 2] = 0;
        // The description passes to the caller, who frees it with LocalFree; if the caller did not
        // ask for it, it is released here.
        if (description != NULL) *description = text;
        else LocalFree(text);
        out->pbData = plain;
        out->cbData = n;
        return TRUE;
    }
refuse:
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
}

void fx_seal_standin(int on)
{
    // The table is static because its address is handed over and must stay valid after this
    // function returns.
    static const DataProtectCalls calls = {standin_protect, standin_unprotect};
    data_protect_set_calls(on ? &calls : NULL);
}

// ---- the fixture ----

static void set_v4(uint8_t id[16])
{
    uuid_set_v4_bits(id);
}

void fx_identity(uint8_t device_id[16], uint8_t private_key[32])
{
    fx_bytes(device_id, 16, 1);
    set_v4(device_id);
    fx_bytes(private_key, 32, 2);
    // This is the X25519 scalar form: the low three bits of the first byte are cleared, the top
    // bit of the last byte is cleared and its next bit is set. A last byte of 0xFF becomes 0x7F,
    // and 0x00 becomes 0x40.
    private_key[0] &= 248;
    private_key[31] &= 127;
    private_key[31] |= 64;
}

void fx_settings(SettingsRecord *out)
{
    // Clears padding and unset fields as well, so the whole record can be compared byte for byte.
    memset(out, 0, sizeof(*out));
    memcpy(out->magic, "XPS2", 4);
    out->version = 1;
    out->language = 3;
    out->dark_theme = 1;
    out->start_with_windows = 1;
    out->window_left = -1200;  // a window on a monitor left of the primary one
    out->window_top = 35;
    out->window_right = 640;
    out->window_bottom = 1024;
}

void fx_trust_keys(FixtureTrustKeys *out)
{
    // B sorts before A, so the stored order is not the order of first contact
    fx_bytes(out->id_a, 16, 10);
    // The forced first bytes fix the sort order, 0x2B before 0xC1, whatever the seeds produce. The
    // version 4 marks sit in bytes 6 and 8 of a UUID, so they leave it alone.
    out->id_a[0] = 0xC1;
    set_v4(out->id_a);
    fx_bytes(out->id_b, 16, 11);
    out->id_b[0] = 0x2B;
    set_v4(out->id_b);
    fx_bytes(out->key_a, 32, 12);
    fx_bytes(out->key_b, 32, 13);
    fx_bytes(out->key_b2, 32, 14);
}

void fx_trust_expected(TrustPeer peers[FX_TRUST_PEERS], TrustEvent events[FX_TRUST_EVENTS])
{
    FixtureTrustKeys k;
    fx_trust_keys(&k);
    uint8_t fp_a[32], fp_b[32], fp_b2[32];
    secure_fingerprint(k.key_a, fp_a, NULL);
    secure_fingerprint(k.key_b, fp_b, NULL);
    secure_fingerprint(k.key_b2, fp_b2, NULL);

    struct {
        // The last four numbers follow from the log below: B appears in events 2, 4 and 5, giving
        // count 3, first 2 and last 5; A appears in 1 and 3. A's last_seen of +2500 matches no
        // event, because merely being seen again adds none. Change rows and log together.
        const uint8_t *id, *key, *fingerprint;
        uint64_t first_seen, last_seen;
        uint32_t state, event_count;
        uint64_t first_event, last_event;
    } const rows[FX_TRUST_PEERS] = {
        // B: first contact, a conflicting key, then the new key accepted
        {k.id_b, k.key_b2, fp_b2, FX_T0 + 2000, FX_T0 + 5000, TRUST_STATE_SEEN, 3, 2, 5},
        // A: first contact, seen again, verified
        {k.id_a, k.key_a, fp_a, FX_T0 + 1000, FX_T0 + 2500, TRUST_STATE_VERIFIED, 2, 1, 3},
    };
    for (uint32_t i = 0; i < FX_TRUST_PEERS; ++i) {
        TrustPeer &p = peers[i];
        trust_peer_init(&p);
        memcpy(p.device_id, rows[i].id, 16);
        memcpy(p.key, rows[i].key, 32);
        memcpy(p.fingerprint, rows[i].fingerprint, 32);
        p.first_seen = rows[i].first_seen;
        p.last_seen = rows[i].last_seen;
        p.state = rows[i].state;
        p.event_count = rows[i].event_count;
        p.first_event = rows[i].first_event;
        p.last_event = rows[i].last_event;
    }

    static const uint8_t zero[32] = {0};
    struct {
        // Listed in time order across both peers. A first contact has no earlier key, hence the
        // zero old fingerprint, and a verification changes no key, hence the same fingerprint
        // twice.
        uint64_t time;
        const uint8_t *device;
        uint32_t type;
        const uint8_t *old_fp, *new_fp;
    } log[FX_TRUST_EVENTS] = {
        {FX_T0 + 1000, k.id_a, TRUST_EVENT_FIRST_CONTACT, zero, fp_a},
        {FX_T0 + 2000, k.id_b, TRUST_EVENT_FIRST_CONTACT, zero, fp_b},
        {FX_T0 + 3000, k.id_a, TRUST_EVENT_VERIFIED, fp_a, fp_a},
        {FX_T0 + 4000, k.id_b, TRUST_EVENT_CONFLICT, fp_b, fp_b2},
        {FX_T0 + 5000, k.id_b, TRUST_EVENT_REPLACED, fp_b, fp_b2},
    };
    for (uint32_t i = 0; i < FX_TRUST_EVENTS; ++i) {
        trust_event_init(&events[i]);
        // Sequence numbers start at 1, and first_event and last_event in the peer rows refer to
        // them.
        events[i].sequence = i + 1;
        events[i].time = log[i].time;
        memcpy(events[i].device_id, log[i].device, 16);
        events[i].type = log[i].type;
        memcpy(events[i].old_fingerprint, log[i].old_fp, 32);
        memcpy(events[i].new_fingerprint, log[i].new_fp, 32);
    }
}

static void set_entry(OutgoingEntry *e, const wchar_t *local, const char *manifest, uint64_t size, uint64_t filetime,
                      uint8_t digest_seed, uint32_t is_directory, uint32_t index_low)
{
    memset(e, 0, sizeof(*e));
    wcsncpy(e->local_path, local, 1023);
    strncpy(e->manifest_path, manifest, 1024);
    e->size = size;
    e->last_write = filetime;
    // A directory keeps the zeroed sha256 from the memset, and its digest_seed is ignored.
    if (!is_directory) {
        uint8_t digest[32];
        fx_bytes(digest, 32, digest_seed);
        hex_encode_lower(digest, 32, e->sha256);
    }
    e->is_directory = is_directory;
    e->volume_serial = 0xA1B2C3D4u;
    e->file_index_high = 0x00020001u;
    e->file_index_low = index_low;
}

// "Фото" and "report 😀.pdf", in UTF-16 and in UTF-8
#define FX_PHOTO_W L"\x0424\x043E\x0442\x043E"
// A hex escape swallows every hex digit that follows it, so text that goes after these macros
// belongs in a separate literal, as in FX_PHOTO_8 "/big.iso". Adjacent literals are joined only
// after their escapes have been read.
#define FX_PHOTO_8 "\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE"
#define FX_REPORT_W L"report \xD83D\xDE00.pdf"
// The emoji is U+1F600, outside the 16-bit range: two UTF-16 units but four UTF-8 bytes.
#define FX_REPORT_8 "report \xF0\x9F\x98\x80.pdf"

void fx_snapshot(OutgoingTransfer *t)
{
    t->top_count = FX_SNAPSHOT_TOP;
    memset(t->top_paths, 0, sizeof(t->top_paths));
    wcscpy(t->top_paths[0], L"C:\\Users\\Ana\\" FX_PHOTO_W);
    wcscpy(t->top_paths[1], L"C:\\Data\\" FX_REPORT_W);
    // The transfer must already have room for three entries; nothing is allocated here.
    memset(t->entries, 0, sizeof(OutgoingEntry) * FX_SNAPSHOT_ENTRIES);
    // FILETIME ticks of 2026 and a file above 4 GiB: both need all 64 bits
    set_entry(&t->entries[0], L"C:\\Users\\Ana\\" FX_PHOTO_W, FX_PHOTO_8, 0, 134150000000000000ull, 0, 1, 0x000F0001u);
    // Manifest paths start at the name of the selected item and use forward slashes, while local
    // paths are absolute with backslashes.
    set_entry(&t->entries[1], L"C:\\Users\\Ana\\" FX_PHOTO_W L"\\big.iso", FX_PHOTO_8 "/big.iso", 0x100000123ull,
              134150000123456789ull, 21, 0, 0x000F0002u);
    set_entry(&t->entries[2], L"C:\\Data\\" FX_REPORT_W, FX_REPORT_8, 48213, 134149999999999999ull, 22, 0, 0x80000003u);
    t->entry_count = FX_SNAPSHOT_ENTRIES;
    // Must equal the sum of the entry sizes: 0 for the folder + 4,294,967,587 + 48,213 =
    // 4,295,015,800.
    t->total_bytes = 0x100000123ull + 48213;
}

void fx_peers(FixturePeer out[FX_PEERS])
{
    memset(out, 0, sizeof(FixturePeer) * FX_PEERS);
    FixtureTrustKeys k;
    fx_trust_keys(&k);
    memcpy(out[0].device_id, k.id_a, 16);
    out[0].name = L"Ana \x6771\x4EAC";
    memcpy(out[0].key, k.key_a, 32);
    out[0].platform = "windows-xp";
    fx_bytes(out[0].route, 16, 30);
    memcpy(out[1].device_id, k.id_b, 16);
    out[1].name = L"\x0411\x043E\x0440\x0438\x0441";
    // B carries key_b2, the key it ends with in the expected trust state, not the key of its first
    // contact.
    memcpy(out[1].key, k.key_b2, 32);
    out[1].platform = "windows-xp";
    // The third peer has an id and key of its own and does not occur in the trust data.
    fx_bytes(out[2].device_id, 16, 31);
    set_v4(out[2].device_id);
    out[2].name = L"Chlo\x00E9";
    fx_bytes(out[2].key, 32, 32);
    out[2].platform = "windows-xp";
    out[2].hidden = 1;
}

static wchar_t *long_text_wide(void)
{
    static const wchar_t piece[] = L"Long line \x00E9\x4E2D \xD834\xDD1E ";
    // The array size includes the terminator, hence the - 1. The piece is 16 units, with the
    // character beyond 16 bits counting as two, and 16 * 300 = 4,800. The first 4,095 units are
    // 255 pieces and 15 units, which ends just after a surrogate pair rather than inside it.
    const size_t piece_units = sizeof(piece) / sizeof(piece[0]) - 1;
    const size_t repeats = 300;  // 4,800 units: past the 4,095 of the image
    wchar_t *text = (wchar_t *)malloc((piece_units * repeats + 1) * sizeof(wchar_t));
    if (text == NULL) return NULL;
    for (size_t i = 0; i < repeats; ++i) wmemcpy(text + i * piece_units, piece, piece_units);
    text[piece_units * repeats] = 0;
    return text;
}

char *fx_long_text_utf8(void)
{
    wchar_t *wide = long_text_wide();
    char *utf8 = (char *)malloc(HISTORY_UTF8_BUFFER * 2);
    // Both buffers are requested before this test so that one exit can release them; free accepts
    // NULL. Each piece takes 21 bytes in UTF-8, so the text needs 6,300 bytes and a terminator.
    if (wide == NULL || utf8 == NULL || !text_wide_to_utf8(wide, utf8, HISTORY_UTF8_BUFFER * 2)) {
        free(wide);
        free(utf8);
        return NULL;
    }
    free(wide);
    return utf8;
}

static void base_record(HistoryRecord *r, const uint8_t peer[16], uint8_t id_seed, uint32_t kind, uint32_t outgoing,
                        uint64_t time)
{
    // Zeroes the tails of the text fields too, which matters because expect_units compares whole
    // fields with their padding.
    memset(r, 0, sizeof(*r));
    memcpy(r->peer, peer, 16);
    fx_bytes(r->id, 16, id_seed);
    set_v4(r->id);
    r->kind = kind;
    r->outgoing = outgoing;
    r->time_ms = time;
}

FixtureRow *fx_rows_new(void)
{
    // calloc leaves zero in the fields a row does not set, such as wire_id in the rows that are
    // not queued texts.
    FixtureRow *rows = (FixtureRow *)calloc(FX_RECORDS, sizeof(FixtureRow));
    OutgoingTransfer *t = transfer_outgoing_new(NULL);
    wchar_t *long_text = long_text_wide();
    if (rows == NULL || t == NULL || long_text == NULL) {
        free(rows);
        transfer_outgoing_free(t);
        free(long_text);
        return NULL;
    }
    fx_snapshot(t);
    FixturePeer peers[FX_PEERS];
    fx_peers(peers);
    const uint8_t *a = peers[0].device_id, *b = peers[1].device_id;

    FixtureRow *r = &rows[0];  // a received text with its receipt
    r->how = FX_WRITE_RECEIVED;
    base_record(&r->written, a, 40, HISTORY_KIND_TEXT, 0, FX_T0 + 10000);
    wcscpy(r->written.text, L"Hello \x4E16\x754C \xD83D\xDE00 from Ana");
    memcpy(r->peer_key, peers[0].key, 32);
    fx_bytes(r->digest, 32, 41);

    r = &rows[1];  // a security note
    r->how = FX_WRITE_INSERT;
    base_record(&r->written, a, 42, HISTORY_KIND_NOTE, 0, FX_T0 + 11000);
    wcscpy(r->written.text, L"Security code verified \x2714");

    r = &rows[2];  // a received file above 4 GiB
    r->how = FX_WRITE_INSERT;
    base_record(&r->written, b, 43, HISTORY_KIND_TRANSFER, 0, FX_T0 + 12000);
    wcscpy(r->written.text, FX_PHOTO_W L" 2026.zip");
    wcscpy(r->written.local_path, L"C:\\Users\\Ana\\Downloads\\" FX_PHOTO_W L" 2026.zip");
    r->written.total_bytes = 5000000123ull;
    r->written.done_bytes = 5000000123ull;
    r->written.transfer_status = TRANSFER_STATUS_COMPLETED;

    r = &rows[3];  // a queued text that went out once and waits for its retry
    r->how = FX_WRITE_OUTBOX_TEXT;
    base_record(&r->written, a, 44, HISTORY_KIND_TEXT, 1, FX_T0 + 13000);
    wcscpy(r->written.text, L"Short one \x2713");
    r->written.text_state = TEXT_STATE_QUEUED;
    memcpy(r->peer_key, peers[0].key, 32);
    fx_bytes(r->wire_id, 16, 45);
    r->state = OUTBOX_RETRY_WAIT;
    r->attempts = 1;
    // Sixty seconds after the row's own time of FX_T0 + 13000.
    r->next_attempt = (int64_t)FX_T0 + 73000;

    r = &rows[4];  // a long text: the image holds 4,095 units, "XPT1" the whole text
    r->how = FX_WRITE_OUTBOX_TEXT;
    base_record(&r->written, b, 46, HISTORY_KIND_TEXT, 1, FX_T0 + 13500);
    // The full 4,800 units exceed what the image holds, so this row goes through the program's own
    // shortening instead of wcscpy.
    history_set_inline_text(&r->written, long_text, wcslen(long_text));
    r->long_text = 1;
    r->written.text_state = TEXT_STATE_QUEUED;
    memcpy(r->peer_key, peers[1].key, 32);
    fx_bytes(r->wire_id, 16, 47);
    r->state = OUTBOX_QUEUED;

    for (int i = 0; i < 2; ++i) {  // a queued batch of two items, as transfer_seal_snapshot makes it
        r = &rows[5 + i];
        r->how = i == 0 ? FX_WRITE_OUTBOX_BATCH : FX_WRITE_BATCH_ITEM;
        // Both items use seed 48 and so share one record id; the index passed to history_key_of
        // below is what tells them apart.
        base_record(&r->written, a, 48, HISTORY_KIND_TRANSFER, 1, FX_T0 + 14000);
        wcsncpy(r->written.text, path_last_component(t->top_paths[i]), 4095);
        wcsncpy(r->written.local_path, t->top_paths[i], 1023);
        // Each item carries the total of the whole batch, not its own size.
        r->written.total_bytes = t->total_bytes;
        r->written.transfer_status = TRANSFER_STATUS_QUEUED;
        memcpy(r->peer_key, peers[0].key, 32);
        r->state = OUTBOX_QUEUED;
    }

    for (int i = 0; i < FX_RECORDS; ++i) {
        r = &rows[i];
        r->seq = i + 1;
        // Rows 2 and 4 belong to B and get epoch 2; the other five belong to A and get 0.
        r->epoch = memcmp(r->written.peer, b, 16) == 0 ? FX_EPOCH_B : 0;
        history_key_of(&r->written, r->how == FX_WRITE_BATCH_ITEM ? 1 : 0, &r->key);
        // Copied once the written image is complete. The change to row 3 has to come after this
        // loop, or this copy would overwrite it.
        r->stored = r->written;
    }
    rows[3].stored.text_state = TEXT_STATE_UNCERTAIN;  // what outbox state 2 shows
    transfer_outgoing_free(t);
    free(long_text);
    return rows;
}
