#pragma once
// A private engine record with a history store, one listed device in slot 0 and an assistant
// runtime serving its own pipe (named after a fresh device id, so tests never share a pipe).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "agent/agent_pipe.h"
#include "agent/agent_runtime.h"
#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "engine_app.h"
#include "tests/app/temp_dir.h"

class AgentFixture : public ::testing::Test {
protected:
    static constexpr const char *kPeer = "52000000-0000-4000-8000-000000000001";

    void SetUp() override
    {
        app_ = engine_app_alloc(dir_.path().c_str(), L"Owned XP Agent QA");
        ASSERT_NE(app_, nullptr);
        ASSERT_EQ(engine_app_setup(app_, nullptr, 1), 1);
        app_->peers[0].in_use = 1;
        ASSERT_EQ(uuid_parse_text(kPeer, app_->peers[0].device_id), 1);
        wcscpy(app_->peers[0].display_name, L"Owned recipient");
        strcpy(app_->peers[0].platform, "windows");
        runtime_ = agent_runtime_construct(app_);
        app_->agent_runtime = runtime_;
        agent_runtime_start(runtime_);
    }
    void TearDown() override
    {
        agent_pipe_set_system(nullptr);
        app_->agent_runtime = nullptr;
        agent_runtime_delete(runtime_);
        engine_app_free(app_);
    }
    AgentJson call(const std::string &method, const AgentJson &arguments)
    {
        AgentJson request{{"version", 1}, {"method", method}, {"arguments", arguments}};
        return AgentJson::parse(agent_pipe_call(runtime_->endpoint, agent_json_dump(request)));
    }
    AgentJson result(const std::string &method, const AgentJson &arguments)
    {
        return call(method, arguments).at("result");
    }
    std::string raw_line(const std::string &line) { return agent_pipe_call(runtime_->endpoint, line); }
    std::wstring wide_endpoint() const { return std::wstring(runtime_->endpoint.begin(), runtime_->endpoint.end()); }

    TempDir dir_{L"AgentTest"};
    AppState *app_ = nullptr;
    AgentRuntime *runtime_ = nullptr;
};

// A client that writes bytes as they are and reads until the server closes, without the
// program's client rules: for framing the client would never send.
class RawClient {
public:
    explicit RawClient(const std::wstring &endpoint)
    {
        for (int i = 0; i < 200 && pipe_ == INVALID_HANDLE_VALUE; ++i) {
            pipe_ = CreateFileW(endpoint.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
            if (pipe_ == INVALID_HANDLE_VALUE) WaitNamedPipeW(endpoint.c_str(), 50);
        }
    }
    ~RawClient() { close(); }
    bool connected() const { return pipe_ != INVALID_HANDLE_VALUE; }
    bool write(const std::string &bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            DWORD piece = (DWORD)std::min<size_t>(bytes.size() - sent, 65536), wrote = 0;
            if (!WriteFile(pipe_, bytes.data() + sent, piece, &wrote, NULL) || wrote == 0) return false;
            sent += wrote;
        }
        return true;
    }
    // Everything the server sends before it closes its end.
    std::string read_all()
    {
        std::string out;
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(pipe_, buffer, sizeof buffer, &got, NULL) && got > 0) out.append(buffer, got);
        return out;
    }
    void close()
    {
        if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
        pipe_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
};
