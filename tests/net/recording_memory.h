#pragma once
// A recording stand-in for the frame code's memory calls: every block is handed out zero-filled,
// so a byte still set when the block comes back was written and never wiped. Each release
// records the block's size, how many bytes were still set and whether the text the test looks
// for was still in it.
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/wire_frame.h"

struct ReleasedBlock {
    size_t size;
    size_t still_set;
    bool held_secret;
};

struct RecordingMemory {
    std::mutex lock;
    std::map<void *, size_t> live;
    std::vector<ReleasedBlock> released;
    std::vector<void *> released_at;
    std::string secret;
    size_t allocations = 0;
};

inline RecordingMemory *g_recording_memory = nullptr;

inline void *recording_alloc(size_t size)
{
    void *block = calloc(size != 0 ? size : 1, 1);
    if (block == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(g_recording_memory->lock);
    g_recording_memory->live[block] = size;
    g_recording_memory->allocations++;
    return block;
}

inline void recording_release(void *block)
{
    RecordingMemory *m = g_recording_memory;
    {
        std::lock_guard<std::mutex> hold(m->lock);
        auto it = m->live.find(block);
        if (it != m->live.end()) {
            const uint8_t *bytes = (const uint8_t *)block;
            ReleasedBlock r{it->second, 0, false};
            for (size_t i = 0; i < r.size; ++i) r.still_set += bytes[i] != 0;
            const std::string &s = m->secret;
            for (size_t i = 0; !s.empty() && i + s.size() <= r.size && !r.held_secret; ++i)
                r.held_secret = memcmp(bytes + i, s.data(), s.size()) == 0;
            m->released.push_back(r);
            m->released_at.push_back(block);
            m->live.erase(it);
        }
    }
    free(block);
}

inline const WireMemoryCalls k_recording_memory_calls = {recording_alloc, recording_release};

// Installs the recording calls for one scope; blocks still live at its end go back to free().
struct RecordingMemoryScope {
    RecordingMemory memory;
    explicit RecordingMemoryScope(const std::string &secret)
    {
        memory.secret = secret;
        g_recording_memory = &memory;
        wire_set_memory_calls(&k_recording_memory_calls);
    }
    ~RecordingMemoryScope()
    {
        wire_set_memory_calls(nullptr);
        g_recording_memory = nullptr;
    }
    // Released blocks that still held bytes, as "size/still set/secret" texts for a message.
    std::string unwiped()
    {
        std::lock_guard<std::mutex> hold(memory.lock);
        std::string out;
        for (const ReleasedBlock &r : memory.released)
            if (r.still_set != 0)
                out += std::to_string(r.size) + "/" + std::to_string(r.still_set) + (r.held_secret ? "/secret " : " ");
        return out;
    }
    size_t releases()
    {
        std::lock_guard<std::mutex> hold(memory.lock);
        return memory.released.size();
    }
    bool released(const void *block)
    {
        std::lock_guard<std::mutex> hold(memory.lock);
        for (void *p : memory.released_at)
            if (p == block) return true;
        return false;
    }
    bool released_size(size_t size)
    {
        std::lock_guard<std::mutex> hold(memory.lock);
        for (const ReleasedBlock &r : memory.released)
            if (r.size == size) return true;
        return false;
    }
};
