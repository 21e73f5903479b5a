#pragma once
// What the views call of the main window, link detection, chat and the trust decisions, as
// small fakes that record their calls.
#include <string>
#include <vector>

struct FakeCalls {
    int layout_calls = 0;
    // chat
    int chat_result = 1;
    std::vector<std::pair<int, std::wstring>> chat_sent;
    // trust
    int pinned = 0;
    int trust_result = 1;
    std::vector<std::pair<char, int>> trust_calls;  // 'c' confirm, 'a' accept, 's' safety code
};
extern FakeCalls g_fake;

// Clears the record of calls.
void fake_reset();
