#pragma once
// Fixture tests of the network step of "--self-test". Each returns non-zero when it passed.
#include <winsock2.h>
#include <windows.h>

int selftest_net_fail_line(int line);

int selftest_net_staging_cleanup(void);
int selftest_net_deep_staging_path(void);
int selftest_net_fail_for_session(void);
int selftest_net_transfer_stream(void);

int selftest_net_peer_close_detected(void);
int selftest_net_listener_shutdown(void);
int selftest_socket_duplex(void);
int selftest_net_receipt_durability(void);
int selftest_net_directory_capacity(void);
int selftest_net_trust_file(void);
int selftest_net_session_reaping(void);

// An overlapped IPv4 TCP socket, as the engine makes them.
SOCKET selftest_tcp_socket(void);
// Listener on 127.0.0.1 with an ephemeral port, a client connected to it and the accepted end.
int selftest_tcp_pair(SOCKET *listener, SOCKET *client, SOCKET *accepted, int overlapped);
void selftest_close_socket(SOCKET *s);
