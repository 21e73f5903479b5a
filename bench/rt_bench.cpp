// Realtime engine timings between two sessions in one process over 127.0.0.1 (run under
// scripts/wine-run.sh): screen frames of 640x360 (structurally checked JPEG of 45 KB) submitted
// every 100 ms and as fast as the engine takes them, with the latency from rt_engine_send_frame
// to rt_engine_take_frame; 20 ms sound frames from rt_session_send_audio to
// rt_session_receive_audio; the engines' CPU time while a sharing is open and idle. Beside them,
// the same frame bytes over a plain loopback TCP connection in the same run.
//   rt-bench.exe [seconds per measurement]
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "tests/share/rt_fixture.h"
#include "tests/share/rt_pair.h"

namespace {

// Times frames between two sessions of one process and prints medians and 99th percentiles, beside
// the process's idle CPU time and a plain TCP reference. main runs the measurements one after
// another, and each sharing run has an RtPair in its own block, destroyed before the next one is
// built. The screen and sound loops are single-threaded: they call pump, send when a frame is due,
// then poll for arrivals, so send and arrival times come from the same clock. The TCP reference
// needs a second thread because its calls block.
double now_ms()
{
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return (double)c.QuadPart * 1000.0 / (double)f.QuadPart;
}

// Takes the vector by value, so sorting leaves the caller's samples in order. The index is rounded
// down: with 10 samples, p = 0.5 gives 4.5 and picks index 4, and p = 0.99 gives 8.91 and picks
// index 8. No samples gives 0.
double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[(size_t)(p * (double)(v.size() - 1))];
}

// Sums kernel and user time over all threads of the process, so work done on engine threads is
// included.
double process_cpu_ms()
{
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    // FILETIME counts units of 100 ns, so 10,000 make a millisecond. The high half is widened
    // before the shift, since shifting a 32-bit value by 32 is undefined.
    auto ms = [](FILETIME t) { return (double)(((uint64_t)t.dwHighDateTime << 32) | t.dwLowDateTime) / 10000.0; };
    return ms(kernel) + ms(user);
}

// Frames every `interval` ms (0: the next as soon as the last was taken) for `seconds`.
void screen_run(RtPair &p, double seconds, double interval, const char *label)
{
    RtEngine *sender = rt_session_screen_engine(p.a.rt);
    RtEngine *viewer = rt_session_screen_engine(p.b.rt);
    uint8_t id[16];
    memcpy(id, RtPair::screen(p.a.rt).session_id, 16);
    std::vector<uint8_t> buffer(RT_FRAME_MAX);
    std::vector<double> latency;
    double start = now_ms(), next = start, submitted_at = 0;
    int in_flight = 0, sent = 0;
    while (now_ms() - start < seconds * 1000) {
        p.pump();
        double t = now_ms();
        // With an interval, frames are due at fixed points from the start (0, 100, 200 ms), and a
        // late pass does not move the later ones. With interval 0 only one frame is under way at a
        // time.
        if ((interval > 0 && t >= next) || (interval == 0 && !in_flight)) {
            std::vector<uint8_t> jpeg = rt_test_jpeg(640, 360, 45000, (uint8_t)sent);
            // Here 0 means accepted. A refusal ends the run, and the figures gathered so far are
            // still printed.
            if (rt_engine_send_frame(sender, id, jpeg.data(), (uint32_t)jpeg.size(), 640, 360) != 0) break;
            submitted_at = t;
            in_flight = 1;
            ++sent;
            next += interval;
        }
        uint16_t w, h;
        uint8_t got[16];
        // The opposite convention to the send call: nonzero means a frame was taken.
        if (rt_engine_take_frame(viewer, buffer.data(), (uint32_t)buffer.size(), &w, &h, got) != 0) {
            latency.push_back(now_ms() - submitted_at);
            in_flight = 0;
        }
        // The paced run gives up the processor between polls. The flat-out run spins, so that
        // sleep granularity does not enter its figures.
        if (interval > 0) Sleep(1);
    }
    // The real elapsed time is used for the rate, since the loop can overrun or stop early.
    double elapsed = (now_ms() - start) / 1000.0;
    printf("screen %-10s frames %d sent, %zu taken, %.1f fps; latency submit->take median %.2f ms, p99 %.2f ms\n",
           label, sent, latency.size(), (double)latency.size() / elapsed, percentile(latency, 0.5),
           percentile(latency, 0.99));
}

// Sends one PCM frame every 20 ms from session a and drains what has reached session b, matching
// each arrival to its send time by sequence number.
void sound_run(RtPair &p, double seconds)
{
    uint8_t sa[16], so_a[16], sb[16], so_b[16];
    memcpy(sa, RtPair::screen(p.a.rt).session_id, 16);
    memcpy(so_a, RtPair::sound(p.a.rt).session_id, 16);
    memcpy(sb, RtPair::screen(p.b.rt).session_id, 16);
    memcpy(so_b, RtPair::sound(p.b.rt).session_id, 16);
    std::vector<uint8_t> pcm(RT_PCM_FRAME_BYTES, 0x11), out(RT_PCM_FRAME_BYTES);
    std::vector<double> latency, sent_at;
    double start = now_ms(), next = start;
    uint64_t frame = 0;
    while (now_ms() - start < seconds * 1000) {
        p.pump();
        double t = now_ms();
        if (t >= next) {
            // Only accepted frames get a send time and advance the timestamp, which grows by
            // 20,000 per 20 ms frame. The schedule moves on either way.
            if (rt_session_send_audio(p.a.rt, sa, so_a, pcm.data(), (uint32_t)pcm.size(), frame * 20000) == 0) {
                sent_at.push_back(t);
                ++frame;
            }
            next += 20;
        }
        RtFrameHeader h;
        uint32_t n = 0;
        while (rt_session_receive_audio(p.b.rt, sb, so_b, &h, out.data(), (uint32_t)out.size(), &n) == 0) {
            // Sequence 1 belongs to sent_at[0]. The range check keeps 0 or an unknown number from
            // indexing outside the vector.
            if (h.sequence >= 1 && h.sequence <= sent_at.size()) latency.push_back(now_ms() - sent_at[h.sequence - 1]);
        }
        Sleep(1);
    }
    printf("sound  frames %zu sent, %zu received; latency send->receive median %.2f ms, p99 %.2f ms\n",
           sent_at.size(), latency.size(), percentile(latency, 0.5), percentile(latency, 0.99));
}

// Borrows the socket and the bytes. Both must outlive the thread, which tcp_reference ensures by
// waiting for it.
struct WriterJob {
    SOCKET s;
    const std::vector<uint8_t> *bytes;
};

// Runs on its own thread because a blocking send of a whole frame could wait for buffer space that
// only the reader can free.
DWORD WINAPI write_frame(LPVOID p)
{
    WriterJob *j = (WriterJob *)p;
    send(j->s, (const char *)j->bytes->data(), (int)j->bytes->size(), 0);
    return 0;
}

// The same 45 KB frames over a plain blocking loopback TCP connection, one at a time.
void tcp_reference(double seconds)
{
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = inet_addr("127.0.0.1");
    // The port is left at zero, so the system picks a free one. getsockname then reads it back for
    // the connect.
    bind(listener, (sockaddr *)&at, sizeof(at));
    listen(listener, 1);
    int length = sizeof(at);
    getsockname(listener, (sockaddr *)&at, &length);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Can complete before accept is called, because the listening socket queues the connection.
    connect(client, (sockaddr *)&at, sizeof(at));
    SOCKET server = accept(listener, nullptr, nullptr);
    BOOL on = TRUE;
    // Without this, Nagle's algorithm could hold back the last short segment until earlier data is
    // acknowledged.
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, (const char *)&on, sizeof(on));
    std::vector<uint8_t> jpeg = rt_test_jpeg(640, 360, 45000), in(jpeg.size());
    std::vector<double> latency;
    double start = now_ms();
    while (now_ms() - start < seconds * 1000) {
        double t = now_ms();
        WriterJob job = {client, &jpeg};
        HANDLE writer = CreateThread(nullptr, 0, write_frame, &job, 0, nullptr);
        size_t got = 0;
        // TCP keeps no message boundaries, so one frame may arrive in several pieces.
        while (got < in.size()) {
            int n = recv(server, (char *)in.data() + got, (int)(in.size() - got), 0);
            if (n <= 0) break;
            got += (size_t)n;
        }
        // job lives in this loop pass, so the writer must end before the pass does.
        WaitForSingleObject(writer, INFINITE);
        CloseHandle(writer);
        latency.push_back(now_ms() - t);
    }
    printf("plain TCP reference: %zu frames of %zu bytes, latency median %.3f ms, p99 %.3f ms\n", latency.size(),
           jpeg.size(), percentile(latency, 0.5), percentile(latency, 0.99));
    closesocket(client);
    closesocket(server);
    closesocket(listener);
}

}  // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 5;
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    {
        // No sharing is started here. The percentage relates CPU to wall time: 50 ms in 5,000 ms
        // is 1% of one core.
        RtPair idle;
        double cpu0 = process_cpu_ms(), wall0 = now_ms();
        Sleep((DWORD)(seconds * 1000));
        double cpu = process_cpu_ms() - cpu0, wall = now_ms() - wall0;
        printf("idle   4 engine workers, no sharing: CPU %.1f ms in %.0f ms (%.2f%% of one core)\n", cpu, wall,
               100.0 * cpu / wall);
    }
    {
        RtPair p;
        if (!p.start_sharing(0)) {
            printf("screen sharing did not start\n");
            return 1;
        }
        screen_run(p, seconds, 100, "100ms");
        screen_run(p, seconds, 0, "flat-out");
    }
    {
        RtPair p;
        if (!p.start_sharing(1)) {
            printf("sound sharing did not start\n");
            return 1;
        }
        sound_run(p, seconds);
    }
    tcp_reference(seconds);
    WSACleanup();
    return 0;
}
