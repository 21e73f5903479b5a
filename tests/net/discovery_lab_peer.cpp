// A discovery-only instance for the network lab: a private application record with a fixed
// identity runs the real discovery thread and writes its directory to "directory.txt" in the
// given folder every 250 ms, until "stop" appears there (at most 120 s).
//   discovery-lab-peer.exe FOLDER DEVICE-UUID NAME TCP-PORT FINGERPRINT-HEX NONCE-HEX
#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string>

#include "app/app_state.h"
#include "app/atomic_file.h"
#include "app/hex_uuid.h"
#include "app/text_convert.h"
#include "net/discovery.h"

int wmain(int argc, wchar_t **argv)
{
    if (argc != 7) return 2;
    // The zeroed block matters below: wcsncpy writes no terminator when its source fills the whole
    // count, so an overlong argument relies on the zero already standing behind it.
    AppState *app = (AppState *)calloc(1, sizeof(AppState));
    if (app == nullptr) return 3;
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    // Slot numbers start at 0, so the zero left by calloc would mean that the first peer is
    // selected.
    app->selected_peer = -1;
    app->listen_socket = app->discovery_socket = INVALID_SOCKET;
    app->stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    wcsncpy(app->data_folder, argv[1], APP_PATH_CAPACITY - 1);
    char text[80];
    text_wide_to_utf8(argv[2], text, sizeof(text));
    if (!uuid_parse_text(text, app->identity_keys.device_id)) return 2;
    uuid_format_text(app->identity_keys.device_id, app->device_id_text);
    wcsncpy(app->computer_name, argv[3], 127);
    app->listen_port = (uint16_t)_wtoi(argv[4]);
    text_wide_to_utf8(argv[5], app->fingerprint_hex, sizeof(app->fingerprint_hex));
    text_wide_to_utf8(argv[6], app->process_nonce_hex, sizeof(app->process_nonce_hex));

    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 4;
    HANDLE thread = CreateThread(nullptr, 0, discovery_thread, app, 0, nullptr);
    if (thread == nullptr) return 5;
    std::wstring folder = argv[1];
    std::wstring stop = folder + L"\\stop", dump = folder + L"\\directory.txt";
    // 480 rounds of 250 ms make the 120 s limit. The stop file is looked for before each round.
    for (int i = 0; i < 480 && GetFileAttributesW(stop.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
        Sleep(250);
        std::string out;
        // Held while all slots are turned into text, so the dump shows one moment of the table.
        // The file is written after the lock is released, which keeps disk time from blocking the
        // discovery thread.
        EnterCriticalSection(&app->lock);
        for (int s = 0; s < APP_PEER_SLOTS; ++s) {
            const PeerRecord &p = app->peers[s];
            if (!p.in_use) continue;
            char id[37], name[512], line[800];
            uuid_format_text(p.device_id, id);
            // A name that cannot be converted is printed as empty instead of leaving undefined
            // bytes for snprintf.
            if (!text_wide_to_utf8(p.display_name, name, sizeof(name))) name[0] = 0;
            snprintf(line, sizeof(line), "%d %s %s %u %s %d %s\n", s, id, p.ipv4, p.tcp_port, p.key_fingerprint,
                     (int)p.online, name);
            out += line;
        }
        LeaveCriticalSection(&app->lock);
        file_write_atomic(dump.c_str(), out.data(), out.size());
    }
    // The flag goes up before the wait, which gives the thread up to 5 s to return before Winsock
    // is shut down.
    InterlockedExchange(&app->stopping, 1);
    WaitForSingleObject(thread, 5000);
    WSACleanup();
    return 0;
}
