// The data sender's connection once its HELLOs are exchanged. The receiver answers every chunk,
// and with small socket buffers its answers fill both ends while a batch is still going out: a
// send that blocked until the whole batch was taken would wait for a receiver that waits for it.
// So the socket does not block, a send hands over what the socket has room for, and while there
// is none the feedback waiting is read. Every wait is bounded by the data time-out.
#include <string.h>

#include "app/clock.h"
#include "net/secure_channel.h"
#include "transfer/transfer.h"
#include "app/data_path_profile.h"

namespace {

// 1 when the socket became readable (or, with writes, writable) in time; 0 on a failed select or
// with WSAETIMEDOUT when nothing came.
int wait_socket(SOCKET socket, int writes, int *readable)
{
    fd_set reads, room;
    FD_ZERO(&reads);
    FD_SET(socket, &reads);
    FD_ZERO(&room);
    FD_SET(socket, &room);
    timeval limit = {TRANSFER_DATA_TIMEOUT_MS / 1000, (TRANSFER_DATA_TIMEOUT_MS % 1000) * 1000};
    int ready = select(0, &reads, writes ? &room : NULL, NULL, &limit);
    if (ready == 0) WSASetLastError(WSAETIMEDOUT);
    if (ready <= 0) return 0;
    *readable = FD_ISSET(socket, &reads) ? 1 : 0;
    return 1;
}

int recv_some(void *user, uint8_t *buffer, uint32_t count)
{
    SOCKET socket = ((TransferDataStream *)user)->socket;
    int chunk = count > 0x7fffffffu ? 0x7fffffff : (int)count;
    for (;;) {
        int got = recv(socket, (char *)buffer, chunk, 0);
        if (got != SOCKET_ERROR || WSAGetLastError() != WSAEWOULDBLOCK) return got;
        int readable = 0;
        if (!wait_socket(socket, 0, &readable)) return SOCKET_ERROR;
    }
}

int send_some(void *user, const uint8_t *bytes, uint32_t count)
{
    TransferDataStream *stream = (TransferDataStream *)user;
    int chunk = count > 0x7fffffffu ? 0x7fffffff : (int)count;
    for (;;) {
        int sent = send(stream->socket, (const char *)bytes, chunk, 0);
        if (sent != SOCKET_ERROR || WSAGetLastError() != WSAEWOULDBLOCK) return sent;
        int readable = 0;
        QV_PROF_BEGIN(waited);
        int ready = wait_socket(stream->socket, 1, &readable);
        QV_PROF_END(PROF_SENDER_ROOM, waited, 0);
        if (!ready) return SOCKET_ERROR;
        if (readable && !transfer_data_stream_drain(stream)) return SOCKET_ERROR;
    }
}

uint64_t now_ms(void *) { return clock_tick_ms(); }

}  // namespace

int transfer_data_stream_begin(TransferDataStream *stream)
{
    u_long non_blocking = 1;
    return stream != NULL && ioctlsocket(stream->socket, FIONBIO, &non_blocking) == 0 ? 1 : 0;
}

ChannelStream transfer_data_stream_of(TransferDataStream *stream)
{
    return channel_stream_make(stream, recv_some, send_some, now_ms);
}

int transfer_data_stream_drain(TransferDataStream *stream)
{
    ChannelStream bytes = transfer_data_stream_of(stream);
    for (int i = 0; i < TRANSFER_FEEDBACK_DRAIN_MAX; ++i) {
        // bytes already waiting answer without select, which under Wine is a request to its
        // server; select still decides when none are (a closed or failed connection is readable)
        u_long waiting = 0;
        int ready = ioctlsocket(stream->socket, FIONREAD, &waiting) == 0 && waiting > 0 ? 1 : 0;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(stream->socket, &readable);
        timeval none = {0, 0};
        if (!ready) ready = select(0, &readable, NULL, NULL, &none);
        if (ready < 0) return 0;
        if (ready == 0) return 1;
        WireFrame frame;
        memset(&frame, 0, sizeof(frame));
        if (!wire_receive_frame_stream(&bytes, stream->channel, &frame)) return 0;
        int committed = 0;
        int ok = transfer_check_receiver_feedback(stream->transfer, stream->peer, &frame, *stream->bytes_sent, 0,
                                                  stream->acknowledged, &committed);
        wire_free_frame(&frame);
        if (!ok || transfer_state(stream->transfer) == TRANSFER_CANCELLED) return 0;
        transfer_outgoing_update(stream->transfer, TRANSFER_SENDING, *stream->acknowledged);
    }
    return 1;
}

int transfer_drain_feedback(OutgoingTransfer *transfer, const PeerRecord *peer, SOCKET socket,
                            SecureChannel *channel, uint64_t bytes_sent, uint64_t *acknowledged)
{
    TransferDataStream stream = {transfer, peer, socket, channel, &bytes_sent, acknowledged};
    return transfer_data_stream_drain(&stream);
}
