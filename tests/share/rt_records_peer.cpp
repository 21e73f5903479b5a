// The program's side of the outside check of the realtime records: two realtime sessions over
// loopback whose signalling goes through the driver on stdin and stdout, and the media header's
// pack and parse. The driver chooses every identifier: device ids and the control hash by
// command, session ids and offer tokens as the next random bytes of a given length drawn on
// this thread (the engines' workers keep the real source).
//   pair SOUND_A SOUND_B ID_A ID_B HASH     two sessions, A knows B and B knows A
//   script SIDE LENGTH HEX                 the next LENGTH-byte draw of SIDE on this thread
//   invite SIDE WITH_SOUND | accept SIDE SESSION | stop SIDE REASON      -> rc N
//   next SIDE -> env HEX | env none        deliver SIDE HEX -> rc N
//   status SIDE -> status SCREEN SOUND WITH_SOUND, each stream state,reason,session,inviter
//   pack SESSION KIND MEDIA SEQ TS TOTAL OFFSET CHUNK W H RATE SAMPLES CHANNELS CHUNK_HEX -> rc N HEX
//   parse HEX -> rc N SESSION KIND MEDIA SEQ TS TOTAL OFFSET CHUNK W H RATE SAMPLES CHANNELS AT CHUNK_HEX
//   quit
#include <winsock2.h>
#include <windows.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "secure/os_random.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "share/rt_engine.h"
#include "share/rt_frame.h"
#include "share/rt_session.h"

namespace {

// Queue of byte strings that stand in for the random source of one side. The script command fills
// it and scripted_random empties it, both under lock. thread is set once in main before a session
// exists, so it is read without the lock.
struct Script {
    CRITICAL_SECTION lock;
    DWORD thread;
    // Searched by length, oldest first. Draws of different lengths may be queued in either order,
    // while draws of equal length come out in the order they were sent.
    std::deque<std::vector<uint8_t>> draws;
};

// config_for hands out pointers to the keys and to script, so a Side must stay at its address
// while its session lives. The global array g_sides provides that.
struct Side {
    uint8_t private_key[32], public_key[32], device_id[16];
    Script script;
    RtSession *rt = nullptr;
};

Side g_sides[2];

// Takes the first queued draw whose size is exactly the requested length. With a 16-byte and then
// a 32-byte draw queued, a request for 32 takes the second and leaves the first waiting. When
// nothing fits, the system source answers and no error is raised, so an identifier the driver
// forgot to script comes out random.
int scripted_random(void *user, void *buffer, uint32_t length)
{
    Script *s = (Script *)user;
    // Other threads go straight to the system source. Without this test a worker asking for the
    // same length could use up a draw meant for a session id or token.
    if (GetCurrentThreadId() == s->thread) {
        EnterCriticalSection(&s->lock);
        for (auto it = s->draws.begin(); it != s->draws.end(); ++it) {
            if (it->size() != length) continue;
            memcpy(buffer, it->data(), length);
            // Each draw serves one request. The erase invalidates the iterator, which is why the
            // function leaves right after it.
            s->draws.erase(it);
            LeaveCriticalSection(&s->lock);
            return 1;
        }
        LeaveCriticalSection(&s->lock);
    }
    return os_random_default(nullptr, buffer, length);
}

void plain_wipe(void *, void *buffer, uint32_t length) { SecureZeroMemory(buffer, length); }

// An odd number of digits is refused before anything is stored. After a later failure out may hold
// the bytes read so far, so callers use it only on true.
bool unhex(const char *text, std::vector<uint8_t> &out)
{
    out.clear();
    size_t n = strlen(text);
    if (n % 2 != 0) return false;
    for (size_t i = 0; i < n; i += 2) {
        unsigned v = 0;
        if (sscanf(text + i, "%2x", &v) != 1) return false;
        out.push_back((uint8_t)v);
    }
    return true;
}

std::string hex(const uint8_t *data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

// The size is compared before the copy, so a wrong length neither overruns out nor changes it.
bool unhex_exact(const char *text, uint8_t *out, size_t n)
{
    std::vector<uint8_t> v;
    if (!unhex(text, v) || v.size() != n) return false;
    memcpy(out, v.data(), n);
    return true;
}

// An unknown name gives -1, which leaves rt null in main, so the session commands are refused.
int side_of(const char *name) { return strcmp(name, "A") == 0 ? 0 : strcmp(name, "B") == 0 ? 1 : -1; }

// Uses the system source instead of scripted_random, so making keys cannot consume a queued draw.
// The context is needed only for the generation, and the keys stay in side.
void make_keys(Side &side)
{
    SecureContextConfig cc = {sizeof(cc), 1, nullptr, os_random_default, plain_wipe};
    SecureContext *context = nullptr;
    secure_context_create(&cc, &context, nullptr);
    secure_keypair_generate(context, side.private_key, side.public_key, nullptr);
    secure_context_destroy(context);
}

// self is not const because its script becomes the user pointer of the random callback, which
// removes draws from it. The identifiers and the peer's public key are copied into the config,
// while the own keys are passed by pointer.
RtConfig config_for(Side &self, const Side &peer, const uint8_t hash[32])
{
    RtConfig c;
    memset(&c, 0, sizeof(c));
    c.secure = {sizeof(SecureContextConfig), 1, &self.script, scripted_random, plain_wipe};
    c.static_keys = {sizeof(SecureKeyPairRef), self.private_key, 32, self.public_key, 32};
    memcpy(c.local_device_id, self.device_id, 16);
    memcpy(c.peer_device_id, peer.device_id, 16);
    memcpy(c.peer_static_key, peer.public_key, 32);
    memcpy(c.control_hash, hash, 32);
    strcpy(c.local_ipv4, "127.0.0.1");
    strcpy(c.peer_ipv4, "127.0.0.1");
    return c;
}

std::string stream_text(const RtEngineStatus &s)
{
    char text[96];
    snprintf(text, sizeof text, "%u,%u,%s,%u", (unsigned)s.state, (unsigned)s.close_reason,
             hex(s.session_id, 16).c_str(), (unsigned)s.inviter);
    return text;
}

// Returns -1 for a wrong count or malformed identifiers and -2 when a session could not be
// created.
int pair(char **arg, int count)
{
    if (count != 5) return -1;
    uint8_t hash[32];
    if (!unhex_exact(arg[2], g_sides[0].device_id, 16) || !unhex_exact(arg[3], g_sides[1].device_id, 16) ||
        !unhex_exact(arg[4], hash, 32))
        return -1;
    // Both key pairs must exist before the first config is built, because each config copies the
    // public key of the other side.
    for (Side &s : g_sides) make_keys(s);
    RtConfig ca = config_for(g_sides[0], g_sides[1], hash);
    RtConfig cb = config_for(g_sides[1], g_sides[0], hash);
    g_sides[0].rt = rt_session_create(&ca, atoi(arg[0]));
    g_sides[1].rt = rt_session_create(&cb, atoi(arg[1]));
    return g_sides[0].rt != nullptr && g_sides[1].rt != nullptr ? 0 : -2;
}

// Numbers are decimal and narrowed to the width of their field, so a width of 65537 becomes 1. A
// missing argument or bad hex gives -1 before anything is packed.
int pack(char **arg, int count, std::string &out)
{
    if (count != 14) return -1;
    RtFrameHeader h;
    rt_frame_header_init(&h);
    if (!unhex_exact(arg[0], h.session_id, 16)) return -1;
    h.stream_kind = (uint8_t)strtoul(arg[1], nullptr, 10);
    h.media = (uint8_t)strtoul(arg[2], nullptr, 10);
    h.sequence = strtoull(arg[3], nullptr, 10);
    h.timestamp_us = strtoull(arg[4], nullptr, 10);
    h.total = (uint32_t)strtoul(arg[5], nullptr, 10);
    h.offset = (uint32_t)strtoul(arg[6], nullptr, 10);
    // Taken from the command and not from the bytes in the last argument, so the driver can state
    // a chunk length that disagrees with the data.
    h.chunk = (uint32_t)strtoul(arg[7], nullptr, 10);
    h.width = (uint16_t)strtoul(arg[8], nullptr, 10);
    h.height = (uint16_t)strtoul(arg[9], nullptr, 10);
    h.rate = (uint32_t)strtoul(arg[10], nullptr, 10);
    h.samples = (uint16_t)strtoul(arg[11], nullptr, 10);
    h.channels = (uint8_t)strtoul(arg[12], nullptr, 10);
    std::vector<uint8_t> chunk;
    if (!unhex(arg[13], chunk)) return -1;
    static uint8_t message[65536];
    // Starts at 0 so that a pack that writes nothing yields empty text, printed as "-" by main.
    uint32_t written = 0;
    int rc = rt_frame_pack(&h, chunk.data(), (uint32_t)chunk.size(), message, sizeof message, &written);
    out = hex(message, written);
    return rc;
}

int parse(char **arg, int count, std::string &out)
{
    std::vector<uint8_t> message;
    if (count != 1 || !unhex(arg[0], message)) return -1;
    RtFrameHeader h;
    const uint8_t *chunk = nullptr;
    int rc = rt_frame_header_parse(message.data(), (uint32_t)message.size(), &h, &chunk);
    char text[256];
    // The chunk is reported as an offset into the message, which the driver can compare, with -1
    // when the parser gave no chunk.
    long at = chunk != nullptr ? (long)(chunk - message.data()) : -1;
    snprintf(text, sizeof text, "%s %u %u %" PRIu64 " %" PRIu64 " %u %u %u %u %u %u %u %u %ld ",
             hex(h.session_id, 16).c_str(), (unsigned)h.stream_kind, (unsigned)h.media, (uint64_t)h.sequence,
             (uint64_t)h.timestamp_us, (unsigned)h.total, (unsigned)h.offset, (unsigned)h.chunk, (unsigned)h.width,
             (unsigned)h.height, (unsigned)h.rate, (unsigned)h.samples, (unsigned)h.channels, at);
    out = text;
    // Prints everything from the chunk to the end of the message, not just the length in the
    // header, so surplus bytes would show up.
    if (chunk != nullptr && at >= 0 && (size_t)at <= message.size())
        out += hex(chunk, message.size() - (size_t)at);
    else out += "-";
    return rc;
}

}  // namespace

int main()
{
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 2;
    for (Side &s : g_sides) {
        InitializeCriticalSection(&s.script.lock);
        // All commands run on this thread, so only draws made inside a session call from the loop
        // below can be scripted.
        s.script.thread = GetCurrentThreadId();
    }
    static char line[400000];
    printf("ready\n");
    // Output to a pipe is buffered. Without a flush here and after each reply the driver would
    // wait for text that never leaves the buffer.
    fflush(stdout);
    while (fgets(line, sizeof line, stdin) != nullptr) {
        // The longest command is pack with 15 words. The words point into line and are valid until
        // the next fgets.
        char *arg[20];
        int count = 0;
        for (char *p = strtok(line, " \r\n"); p != nullptr && count < 20; p = strtok(nullptr, " \r\n")) arg[count++] = p;
        if (count == 0) continue;
        const char *command = arg[0];
        int s = count > 1 ? side_of(arg[1]) : -1;
        // Null until pair has succeeded in creating this side, which keeps the commands below from
        // calling into a session that does not exist.
        RtSession *rt = s >= 0 ? g_sides[s].rt : nullptr;
        std::string text;
        if (strcmp(command, "quit") == 0) break;
        if (strcmp(command, "pair") == 0) {
            printf("rc %d\n", pair(arg + 1, count - 1));
        } else if (strcmp(command, "script") == 0 && s >= 0 && count == 4) {
            std::vector<uint8_t> bytes;
            // The stated length must equal the decoded size, so a mistyped draw is refused now
            // instead of never matching a request later.
            bool ok = unhex(arg[3], bytes) && bytes.size() == strtoul(arg[2], nullptr, 10);
            if (ok) {
                EnterCriticalSection(&g_sides[s].script.lock);
                g_sides[s].script.draws.push_back(bytes);
                LeaveCriticalSection(&g_sides[s].script.lock);
            }
            printf("rc %d\n", ok ? 0 : -1);
        } else if (strcmp(command, "invite") == 0 && rt != nullptr && count == 3) {
            printf("rc %d\n", rt_session_invite(rt, atoi(arg[2])));
        } else if (strcmp(command, "accept") == 0 && rt != nullptr && count == 3) {
            uint8_t id[16];
            printf("rc %d\n", unhex_exact(arg[2], id, 16) ? rt_session_accept(rt, id) : -1);
        } else if (strcmp(command, "stop") == 0 && rt != nullptr && count == 3) {
            rt_session_stop(rt, (uint32_t)atoi(arg[2]));
            printf("rc 0\n");
        } else if (strcmp(command, "next") == 0 && rt != nullptr) {
            uint8_t envelope[256];
            uint32_t n = rt_session_next_envelope(rt, envelope);
            printf("env %s\n", n == 0 ? "none" : hex(envelope, n).c_str());
        } else if (strcmp(command, "deliver") == 0 && rt != nullptr && count == 3) {
            std::vector<uint8_t> data;
            printf("rc %d\n", unhex(arg[2], data) ? rt_session_deliver_envelope(rt, data.data(), (uint32_t)data.size())
                                                  : -1);
        } else if (strcmp(command, "status") == 0 && rt != nullptr) {
            RtEngineStatus screen, sound;
            int with_sound = -1;
            rt_session_status(rt, &screen, &sound, &with_sound);
            printf("status %s %s %d\n", stream_text(screen).c_str(), stream_text(sound).c_str(), with_sound);
        } else if (strcmp(command, "pack") == 0) {
            int rc = pack(arg + 1, count - 1, text);
            printf("rc %d %s\n", rc, text.empty() ? "-" : text.c_str());
        } else if (strcmp(command, "parse") == 0) {
            int rc = parse(arg + 1, count - 1, text);
            printf("rc %d %s\n", rc, text.c_str());
        } else {
            // Also the answer to a known command with a wrong side, a wrong word count or no
            // session yet, so the driver still gets one line back.
            printf("rc -1 unknown command\n");
        }
        fflush(stdout);
    }
    // Reached by quit and by the end of stdin alike. The sessions use sockets, so they are stopped
    // and destroyed before WSACleanup.
    for (Side &s : g_sides) {
        rt_session_stop(s.rt, 5);
        rt_session_destroy(s.rt);
    }
    WSACleanup();
    return 0;
}
