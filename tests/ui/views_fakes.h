#pragma once
// What the views call of the main window, link detection, the sessions, chat, the trust decisions
// and the transfers, as small fakes that record their calls.
#include <string>
#include <vector>

struct FakeCalls {
    int layout_calls = 0;
    // sessions: the slots a connector was asked for
    std::vector<int> connectors_started;
    // chat
    int chat_result = 1;
    std::vector<std::pair<int, std::wstring>> chat_sent;
    // trust
    int pinned = 0;
    int trust_result = 1;
    std::vector<std::pair<char, int>> trust_calls;  // 'c' confirm, 'a' accept, 's' safety code
    // transfers and the outbox: 'a' accept, 'r' reject, 'c' cancel, 'o' outbox cancel, 'R' outbox retry
    int transfer_result = 1;
    struct TransferCall {
        char what;
        int slot;
        unsigned char id[16];
        std::wstring folder;
        bool app_lock_free;   // another thread could take the application lock during the call
    };
    std::vector<TransferCall> transfer_calls;
    // the batch path: what transfer_send_paths was given, and what it answers (2 started)
    int send_paths_result = 2;
    std::vector<std::pair<int, std::vector<std::wstring>>> sent_paths;
};
extern FakeCalls g_fake;

// Clears the record of calls.
void fake_reset();
