// A stand-in for the program's assistant pipe in the companion's tests: the pipe as the program
// serves it (owner-only instances, one request line and one reply line per connection) with
// replies from a handler the test chooses.
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

// What the server does with one request.
struct FakeReply {
    enum Kind { Line, Raw, Drop } kind = Line;
    std::string bytes;  // Line: the reply without its line feed; Raw: written as it stands
};

class FakeAgentPipe {
public:
    using Handler = std::function<FakeReply(const std::string& line)>;
    // owner_sddl: the pipe's owner in SDDL ("" = the user this process runs as)
    FakeAgentPipe(const std::wstring& name, Handler handler, int instances = 8, const std::wstring& owner_sddl = L"");
    ~FakeAgentPipe();
    bool started() const { return started_; }
    std::vector<std::string> requests();  // every request line received, in arrival order

private:
    void serve(HANDLE pipe);
    std::wstring name_;
    Handler handler_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<HANDLE> pipes_;
    std::vector<std::thread> threads_;
    volatile LONG stopping_ = 0;
    bool started_ = false;
};

// A small model of the program for the client tests: quorvesti_status, quorvesti_peers_list,
// quorvesti_diagnostics_get, quorvesti_message_send and quorvesti_draft_create with receipts (a replay gets
// the stored result, other arguments under the same requestId are refused),
// quorvesti_request_get and quorvesti_events_wait over a ring of the events those publish.
// Every other catalogued tool answers "unsupported_capability".
class FakeProgram {
public:
    static const char* device_id() { return "51000000-0000-4000-8000-000000000001"; }
    static const char* peer_id() { return "52000000-0000-4000-8000-000000000001"; }
    FakeReply handle(const std::string& line);

private:
    std::mutex mutex_;
    struct Receipt {
        std::string request_id, fingerprint, result;
    };
    std::vector<Receipt> receipts_;
    std::vector<std::string> events_;
    unsigned next_id_ = 1;
};
