#pragma once
// The trust fixture's private engine record (history store, trust store, peer slots in the
// states a session leaves them) served by an assistant runtime on its own pipe, with a
// message-only window standing in for the main window: deferred actions are posted to it and
// run on the test thread with agent_run_owner_jobs, as the window procedure runs them.
#include "agent/agent_pipe.h"
#include "agent/agent_runtime.h"
#include "agent/agent_ui_calls.h"
#include "tests/trust/trust_fixture.h"

class AgentToolsFixture : public TrustFixture {
protected:
    void SetUp() override
    {
        TrustFixture::SetUp();
        if (HasFatalFailure()) return;
        std::string id = agent_new_id();
        strcpy(app_->device_id_text, id.c_str());
        wcscpy(app_->computer_name, L"Owned tools QA");
        app_->settings.language = 1;
        owner_ = CreateWindowExW(0, L"STATIC", L"Owned Agent UI queue", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                                 GetModuleHandleW(NULL), NULL);
        ASSERT_NE(owner_, (HWND)NULL);
        app_->main_window = owner_;
        g_self = this;
        static const AgentUiCalls calls = {clear_chat, refresh_all, apply_theme};
        agent_ui_calls_install(&calls);
        runtime_ = agent_runtime_construct(app_);
        app_->agent_runtime = runtime_;
        agent_runtime_start(runtime_);
    }
    void TearDown() override
    {
        if (app_ != nullptr) app_->agent_runtime = nullptr;
        agent_runtime_delete(runtime_);
        agent_ui_calls_install(nullptr);
        g_self = nullptr;
        if (owner_ != NULL) DestroyWindow(owner_);
        if (app_ != nullptr) app_->main_window = NULL;
        TrustFixture::TearDown();
    }
    AgentJson call(const std::string &method, const AgentJson &arguments)
    {
        AgentJson request{{"version", 1}, {"method", method}, {"arguments", arguments}};
        return AgentJson::parse(agent_pipe_call(runtime_->endpoint, agent_json_dump(request)));
    }
    AgentJson result(const std::string &method, const AgentJson &arguments) { return call(method, arguments).at("result"); }
    AgentJson stored(const std::string &request_id) { return result("quorvesti_request_get", {{"requestId", request_id}}); }
    // A deferred change: answered "waiting_for_ui", run as the window would, read back.
    AgentJson deferred(const std::string &method, const AgentJson &arguments)
    {
        AgentJson first = result(method, arguments);
        EXPECT_EQ(first, (AgentJson{{"requestId", arguments["requestId"]}, {"state", "waiting_for_ui"}})) << method;
        agent_run_owner_jobs(app_);
        return stored(arguments["requestId"]);
    }
    size_t queued_owner_jobs()
    {
        std::lock_guard<std::mutex> hold(runtime_->ownerMutex);
        return runtime_->ownerJobs.size();
    }
    static std::string id_text(const uint8_t id[16])
    {
        char text[37];
        uuid_format_text(id, text);
        return text;
    }
    std::string peer_text(int slot) const { return id_text(app_->peers[slot].device_id); }

    // The window's clear, as ui_clear_chat_for_peer does it on the engine's side.
    static int clear_chat(AppState *app, uint32_t slot)
    {
        ++g_self->clears_;
        return g_self->clear_result_ && history_clear_conversation(app, (int)slot) != 0;
    }
    static void refresh_all(AppState *) { ++g_self->refreshes_; }
    static void apply_theme(AppState *) { ++g_self->themes_; }

    static inline AgentToolsFixture *g_self = nullptr;
    HWND owner_ = NULL;
    AgentRuntime *runtime_ = nullptr;
    int clears_ = 0, refreshes_ = 0, themes_ = 0;
    bool clear_result_ = true;
};
