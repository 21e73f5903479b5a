#pragma once
// Two realtime sessions over loopback whose signalling the test carries between them, as two
// control sessions would: every envelope one side hands out is delivered to the other.
#include <winsock2.h>
#include <windows.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <vector>

#include "secure/os_random.h"
#include "secure/secure_keys.h"
#include "share/rt_engine.h"
#include "share/rt_session.h"

inline int rt_test_random(void *, void *buffer, uint32_t length) { return os_random_default(nullptr, buffer, length); }
inline void rt_test_wipe(void *, void *buffer, uint32_t length) { SecureZeroMemory(buffer, length); }

struct RtSide {
    uint8_t private_key[32], public_key[32], device_id[16];
    RtSession *rt = nullptr;
};

struct RtPair {
    RtSide a, b;
    uint8_t control_hash[32];
    std::vector<int> codes;   // every delivery result; any but 0, 3 and 4 would end the control connection
    // when set, sees each envelope before it is delivered; false holds it back (kept in `held`)
    std::function<bool(bool to_b, const uint8_t *data, uint32_t size)> filter;
    std::vector<std::pair<bool, std::vector<uint8_t>>> held;
    // a sharing window sends a screen frame every 100 ms: without them the viewer ends the
    // sharing after 5 s of silence, which a sound-only case under load may reach
    bool screen_keepalive = false;
    DWORD last_keepalive = 0;

    static void make_side(RtSide &side)
    {
        SecureContextConfig cc = {sizeof(cc), 1, nullptr, rt_test_random, rt_test_wipe};
        SecureContext *context = nullptr;
        secure_context_create(&cc, &context, nullptr);
        secure_keypair_generate(context, side.private_key, side.public_key, nullptr);
        secure_context_destroy(context);
        os_random_default(nullptr, side.device_id, 16);
    }

    static RtConfig config_for(const RtSide &self, const RtSide &peer, const uint8_t hash[32])
    {
        RtConfig c;
        memset(&c, 0, sizeof(c));
        c.secure = {sizeof(SecureContextConfig), 1, nullptr, rt_test_random, rt_test_wipe};
        c.static_keys = {sizeof(SecureKeyPairRef), self.private_key, 32, self.public_key, 32};
        memcpy(c.local_device_id, self.device_id, 16);
        memcpy(c.peer_device_id, peer.device_id, 16);
        memcpy(c.peer_static_key, peer.public_key, 32);
        memcpy(c.control_hash, hash, 32);
        strcpy(c.local_ipv4, "127.0.0.1");
        strcpy(c.peer_ipv4, "127.0.0.1");
        return c;
    }

    // b_pins_other_key: b expects another static key for a than a holds.
    explicit RtPair(int sound_a = 1, int sound_b = 1, bool b_pins_other_key = false)
    {
        make_side(a);
        make_side(b);
        os_random_default(nullptr, control_hash, 32);
        RtConfig ca = config_for(a, b, control_hash);
        RtConfig cb = config_for(b, a, control_hash);
        if (b_pins_other_key) cb.peer_static_key[0] ^= 0x40;
        a.rt = rt_session_create(&ca, sound_a);
        b.rt = rt_session_create(&cb, sound_b);
    }
    ~RtPair()
    {
        rt_session_stop(a.rt, RT_REASON_CONTROL_LOST);
        rt_session_stop(b.rt, RT_REASON_CONTROL_LOST);
        rt_session_destroy(a.rt);
        rt_session_destroy(b.rt);
    }

    void deliver(bool to_b, const uint8_t *data, uint32_t size)
    {
        codes.push_back(rt_session_deliver_envelope(to_b ? b.rt : a.rt, data, size));
    }

    void keep_screen_alive()
    {
        RtEngineStatus s = screen(a.rt);
        if (s.state != RT_STATE_ACTIVE || !s.inviter || GetTickCount() - last_keepalive < 100) return;
        last_keepalive = GetTickCount();
        static const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 11, 8, 0x00, 0x10, 0x00, 0x10, 1, 1, 0x11, 0,
                                       0xFF, 0xDA, 0x00, 8, 1, 1, 0, 0, 63, 0, 0x12, 0x34, 0xFF, 0xD9};
        rt_engine_send_frame(rt_session_screen_engine(a.rt), s.session_id, jpeg, sizeof(jpeg), 16, 16);
        uint8_t buffer[64], id[16];
        uint16_t w, h;
        rt_engine_take_frame(rt_session_screen_engine(b.rt), buffer, sizeof(buffer), &w, &h, id);
    }

    // One pass of both control sessions' loops.
    void pump()
    {
        if (screen_keepalive) keep_screen_alive();
        uint8_t envelope[256];
        for (int dir = 0; dir < 2; ++dir) {
            bool to_b = dir == 0;
            RtSession *from = to_b ? a.rt : b.rt;
            for (int i = 0; i < 16; ++i) {
                uint32_t n = rt_session_next_envelope(from, envelope);
                if (n == 0) break;
                if (filter && !filter(to_b, envelope, n)) {
                    held.push_back({to_b, std::vector<uint8_t>(envelope, envelope + n)});
                    continue;
                }
                deliver(to_b, envelope, n);
            }
        }
    }

    void release_held()
    {
        auto pending = held;
        held.clear();
        for (auto &h : pending) deliver(h.first, h.second.data(), (uint32_t)h.second.size());
    }

    static RtEngineStatus screen(RtSession *rt)
    {
        RtEngineStatus s;
        rt_session_status(rt, &s, nullptr, nullptr);
        return s;
    }
    static RtEngineStatus sound(RtSession *rt)
    {
        RtEngineStatus s;
        rt_session_status(rt, nullptr, &s, nullptr);
        return s;
    }

    // Pumps every 5 ms (when asked) until done() or the time is up.
    bool until(const std::function<bool()> &done, DWORD ms, bool pumping = true)
    {
        for (DWORD start = GetTickCount(); GetTickCount() - start < ms;) {
            if (pumping) pump();
            if (done()) return true;
            Sleep(5);
        }
        return done();
    }

    bool control_kept() const
    {
        for (int c : codes)
            if (c != 0 && c != 3 && c != 4) return false;
        return true;
    }

    // a invites, b accepts the invitation as soon as it arrives.
    bool start_sharing(int with_sound)
    {
        if (rt_session_invite(a.rt, with_sound) != 0) return false;
        if (!until([&] { return screen(b.rt).state == RT_STATE_INVITED; }, 3000)) return false;
        RtEngineStatus invited = screen(b.rt);
        if (rt_session_accept(b.rt, invited.session_id) != 0) return false;
        return until(
            [&] {
                bool screens = screen(a.rt).state == RT_STATE_ACTIVE && screen(b.rt).state == RT_STATE_ACTIVE;
                return screens && (!with_sound || (sound(a.rt).state == RT_STATE_ACTIVE &&
                                                   sound(b.rt).state == RT_STATE_ACTIVE));
            },
            8000);
    }
};
