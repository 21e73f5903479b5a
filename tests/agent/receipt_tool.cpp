// Admits, settles and reads request receipts in a history database, one process per step, so a
// script can end the program between admission and settling and read the rows with sqlite3.
//   agent-receipt-tool DB admit|settle|get REQUEST-ID
#include <windows.h>
#include <stdio.h>

#include <mutex>
#include <string>

#include "agent/agent_receipt.h"
#include "store/store_db.h"

int wmain(int argc, wchar_t **argv)
{
    if (argc != 4) return 2;
    QH_STORE_s *store = NULL;
    if (store_open(argv[1], &store) != 1) return 3;
    std::mutex lock;
    StoreRunner runner = [&](const StoreCallback &callback) {
        std::lock_guard<std::mutex> hold(lock);
        return callback(store);
    };
    std::wstring command = argv[2], wide_id = argv[3];
    std::string id(wide_id.begin(), wide_id.end());
    AgentJson arguments{{"requestId", id}};
    int rc = 0;
    try {
        if (command == L"admit") {
            // ends right after admission, as a program that stops before its work settles
            AgentAdmission admission = agent_receipt_admit(runner, "quorvesti_peers_refresh", arguments, AgentJson::object());
            printf("%s %s\n", admission.fresh ? "fresh" : "replay", agent_json_dump(admission.result).c_str());
        } else if (command == L"settle") {
            int runs = 0;
            AgentJson result = agent_run_with_receipt(
                runner, "quorvesti_peers_refresh", arguments,
                [&runs](const AgentJson &) {
                    ++runs;
                    return AgentJson{{"refreshed", true}};
                },
                AgentJson::object());
            printf("%s %s\n", runs ? "ran" : "replay", agent_json_dump(result).c_str());
        } else if (command == L"get") {
            printf("%s\n", agent_json_dump(agent_tool_request_get(runner, id)).c_str());
        } else {
            rc = 2;
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "agent-receipt-tool: %s\n", e.what());
        rc = 1;
    }
    store_close(store);
    return rc;
}
