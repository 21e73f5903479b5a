// The floor a transfer stands beside: a plain copy of a file or a tree over one TCP connection,
// with no hash, no cipher and no store. The receiver writes each file under a temporary name,
// flushes it and renames it, as the messenger's receiver does before its commit; the sender
// walks the tree and reads in large blocks. Run by hand from bench/transfer_bench.sh:
//   raw-copy.exe receive PORT DESTINATION        (one connection, then exits)
//   raw-copy.exe send ADDRESS PORT SOURCE        (prints the seconds from connect to the last ack)
// The stream: per file a header (u32 path bytes, u64 size, the UTF-16 path relative to the
// source's parent), then the bytes; a header with no path ends it; the receiver answers one
// byte once every file is flushed and renamed. Little-endian, fixed widths.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

namespace {

// The size of the one buffer each side allocates, and the most that a single file read or file
// receive asks for.
const DWORD kBlock = 1024 * 1024;
// Counted in wchar_t units with the terminator included, not in bytes. It bounds the path buffers
// on both sides.
const uint32_t kPathUnits = 1024;

// The form in memory only. On the wire the fields are packed into 12 bytes one by one, so padding
// in this struct does not matter.
struct Header {
    uint32_t path_bytes;
    uint64_t size;
};

// Loops because send may take only part of the data. The cap of 1 GiB keeps the length within an
// int, and a length of 0 succeeds without a call.
int send_all(SOCKET s, const void *data, size_t length)
{
    const char *p = (const char *)data;
    while (length > 0) {
        int n = send(s, p, length > 0x40000000 ? 0x40000000 : (int)length, 0);
        if (n <= 0) return 0;
        p += n;
        length -= (size_t)n;
    }
    return 1;
}

// Also returns 0 when the other side closes before length bytes have arrived, since recv then
// gives 0.
int receive_all(SOCKET s, void *data, size_t length)
{
    char *p = (char *)data;
    while (length > 0) {
        int n = recv(s, p, length > 0x40000000 ? 0x40000000 : (int)length, 0);
        if (n <= 0) return 0;
        p += n;
        length -= (size_t)n;
    }
    return 1;
}

int send_header(SOCKET s, uint32_t path_bytes, uint64_t size)
{
    // Shifting writes the lowest byte first whatever the machine's byte order: a path of 14 bytes
    // starts the header with 0E 00 00 00.
    uint8_t raw[12];
    for (int i = 0; i < 4; ++i) raw[i] = (uint8_t)(path_bytes >> (8 * i));
    for (int i = 0; i < 8; ++i) raw[4 + i] = (uint8_t)(size >> (8 * i));
    return send_all(s, raw, sizeof(raw));
}

int receive_header(SOCKET s, Header *h)
{
    uint8_t raw[12];
    if (!receive_all(s, raw, sizeof(raw))) return 0;
    h->path_bytes = 0;
    h->size = 0;
    for (int i = 0; i < 4; ++i) h->path_bytes |= (uint32_t)raw[i] << (8 * i);
    for (int i = 0; i < 8; ++i) h->size |= (uint64_t)raw[4 + i] << (8 * i);
    return 1;
}

// Carried through the whole walk: one connection, one block reused for every file, and totals that
// count only files sent completely.
struct Sender {
    SOCKET socket;
    uint8_t *block;
    uint64_t files;
    uint64_t bytes;
};

// The header promises a size before the content is read, so exactly that many bytes must follow or
// the receiver would take file data for the next header. Sharing only for reading keeps others
// from opening the file for writing meanwhile.
int send_file(Sender *s, const wchar_t *path, const wchar_t *relative)
{
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (h == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER size;
    int ok = GetFileSizeEx(h, &size);
    // The terminator is not sent: tree\a.txt is 10 units, so 20 bytes.
    uint32_t path_bytes = (uint32_t)(wcslen(relative) * sizeof(wchar_t));
    ok = ok && send_header(s->socket, path_bytes, (uint64_t)size.QuadPart) && send_all(s->socket, relative, path_bytes);
    // Zero after a failed step, which skips the loop. An empty file sends just its header and
    // path.
    uint64_t left = ok ? (uint64_t)size.QuadPart : 0;
    while (ok && left > 0) {
        DWORD got = 0;
        // A file that ended early (got is 0) or grew (got exceeds left) breaks the promised size,
        // so the copy fails.
        if (!ReadFile(h, s->block, kBlock, &got, NULL) || got == 0 || got > left) {
            ok = 0;
            break;
        }
        ok = send_all(s->socket, s->block, got);
        left -= got;
    }
    CloseHandle(h);
    if (ok) {
        ++s->files;
        s->bytes += (uint64_t)size.QuadPart;
    }
    return ok;
}

// Walks depth first and stops at the first failure. Folders have no entry of their own in the
// stream; the receiver makes them from the file paths, so an empty folder is not copied.
int send_tree(Sender *s, const wchar_t *path, const wchar_t *relative)
{
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return send_file(s, path, relative);
    size_t path_length = wcslen(path), relative_length = wcslen(relative);
    if (path_length + 3 >= kPathUnits) return 0;
    wchar_t pattern[kPathUnits];
    swprintf(pattern, kPathUnits, L"%ls\\*", path);
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(pattern, &found);
    if (find == INVALID_HANDLE_VALUE) return 0;
    // One allocation holds two paths, the full one in the first half and the relative one in the
    // second. Each level needs its own pair, because deeper calls build theirs while this one is
    // still in use.
    wchar_t *child = (wchar_t *)malloc(2 * kPathUnits * sizeof(wchar_t));
    int ok = child != NULL;
    while (ok) {
        // Following these two entries would walk the same folders again without end.
        if (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0) {
            size_t name_length = wcslen(found.cFileName);
            if (path_length + name_length + 2 >= kPathUnits || relative_length + name_length + 2 >= kPathUnits) {
                ok = 0;
                break;
            }
            wchar_t *child_relative = child + kPathUnits;
            swprintf(child, kPathUnits, L"%ls\\%ls", path, found.cFileName);
            swprintf(child_relative, kPathUnits, L"%ls\\%ls", relative, found.cFileName);
            ok = send_tree(s, child, child_relative);
        }
        if (ok && !FindNextFileW(find, &found)) break;
    }
    free(child);
    FindClose(find);
    return ok;
}

double seconds_now()
{
    // Read once, as the frequency does not change while the system runs.
    static LARGE_INTEGER frequency;
    if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart / (double)frequency.QuadPart;
}

int run_send(const wchar_t *address, const wchar_t *port, const wchar_t *source)
{
    char host[64];
    if (WideCharToMultiByte(CP_ACP, 0, address, -1, host, sizeof(host), NULL, NULL) == 0) return 2;
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons((u_short)_wtoi(port));
    to.sin_addr.s_addr = inet_addr(host);
    Sender s;
    memset(&s, 0, sizeof(s));
    s.block = (uint8_t *)malloc(kBlock);
    s.socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s.block == NULL || s.socket == INVALID_SOCKET) return 3;
    // the receiver may still be starting under Wine
    double t0 = 0;
    // The start time is taken anew for each attempt, so waiting for the receiver is not counted.
    // With 50 ms between attempts it gives up after at least 30 seconds, and each retry gets a
    // fresh socket because one whose connect failed is not to be used again.
    for (int attempt = 0;; ++attempt) {
        t0 = seconds_now();
        if (connect(s.socket, (const sockaddr *)&to, sizeof(to)) == 0) break;
        if (attempt == 600) {
            fprintf(stderr, "raw-copy: no receiver at %s\n", host);
            return 4;
        }
        closesocket(s.socket);
        s.socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        Sleep(50);
    }
    // Ends up just after the last separator, so relative paths begin with the source's own name:
    // C:\data\tree sends tree\a.txt.
    const wchar_t *last = source;
    for (const wchar_t *p = source; *p; ++p)
        if (*p == L'\\' || *p == L'/') last = p + 1;
    int ok = send_tree(&s, source, last) && send_header(s.socket, 0, 0);
    char ack = 0;
    // The clock stops after the answer, so the receiver's flushing and renaming are part of the
    // measured time.
    ok = ok && receive_all(s.socket, &ack, 1) && ack == 1;
    double t1 = seconds_now();
    closesocket(s.socket);
    if (!ok) {
        fprintf(stderr, "raw-copy: the copy failed (%lu)\n", (unsigned long)WSAGetLastError());
        return 5;
    }
    printf("raw copy: %llu files, %llu bytes in %.3f s\n", (unsigned long long)s.files, (unsigned long long)s.bytes,
           t1 - t0);
    return 0;
}

// Makes every folder on the way to the file `path` (relative part starting at `from`).
int make_parents(wchar_t *path, size_t from)
{
    for (size_t i = from; path[i]; ++i) {
        if (path[i] != L'\\') continue;
        path[i] = 0;
        BOOL made = CreateDirectoryW(path, NULL) || GetLastError() == ERROR_ALREADY_EXISTS;
        path[i] = L'\\';
        if (!made) return 0;
    }
    return 1;
}

int receive_file(SOCKET s, uint8_t *block, const wchar_t *destination, const Header &h)
{
    // Checked before the path is received into a fixed buffer. The 8 units cover the separator,
    // the ".part" ending and the terminator, 7 in all.
    if (h.path_bytes % sizeof(wchar_t) != 0 || h.path_bytes / sizeof(wchar_t) + wcslen(destination) + 8 >= kPathUnits)
        return 0;
    wchar_t final_path[kPathUnits], part_path[kPathUnits];
    size_t base = wcslen(destination);
    wcscpy(final_path, destination);
    final_path[base] = L'\\';
    if (!receive_all(s, final_path + base + 1, h.path_bytes)) return 0;
    final_path[base + 1 + h.path_bytes / sizeof(wchar_t)] = 0;
    // Two dots in a row are refused anywhere, so a name such as a..b.txt also ends the copy.
    for (wchar_t *p = final_path + base + 1; *p; ++p)
        if (*p == L'/' || (p[0] == L'.' && p[1] == L'.')) return 0;
    if (!make_parents(final_path, base + 1)) return 0;
    swprintf(part_path, kPathUnits, L"%ls.part", final_path);
    HANDLE f = CreateFileW(part_path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE) return 0;
    uint64_t left = h.size;
    int ok = 1;
    while (ok && left > 0) {
        // Never asks for more than this file has left, since the next header follows directly in
        // the same stream.
        int want = left < kBlock ? (int)left : (int)kBlock;
        int n = recv(s, (char *)block, want, 0);
        DWORD wrote = 0;
        // A closed connection and a short write both count as failures.
        ok = n > 0 && WriteFile(f, block, (DWORD)n, &wrote, NULL) && wrote == (DWORD)n;
        if (ok) left -= (uint64_t)n;
    }
    // The order matters: the data is flushed before the final name appears, and the handle is
    // closed before the rename because it was opened without sharing. After a failure the .part
    // file stays behind.
    ok = ok && FlushFileBuffers(f);
    CloseHandle(f);
    return ok && MoveFileExW(part_path, final_path, MOVEFILE_REPLACE_EXISTING);
}

int run_receive(const wchar_t *port, const wchar_t *destination)
{
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return 3;
    sockaddr_in at;
    memset(&at, 0, sizeof(at));
    at.sin_family = AF_INET;
    at.sin_port = htons((u_short)_wtoi(port));
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(listener, (const sockaddr *)&at, sizeof(at)) != 0 || listen(listener, 1) != 0) return 4;
    SOCKET s = accept(listener, NULL, NULL);
    // One connection is all this run serves, so listening ends once it is accepted.
    closesocket(listener);
    uint8_t *block = (uint8_t *)malloc(kBlock);
    if (s == INVALID_SOCKET || block == NULL) return 5;
    int ok = 1;
    for (;;) {
        Header h;
        // A connection that ends before the closing header counts as a failure, even between two
        // files.
        if (!receive_header(s, &h)) {
            ok = 0;
            break;
        }
        if (h.path_bytes == 0) break;
        if (!receive_file(s, block, destination, h)) {
            ok = 0;
            break;
        }
    }
    char ack = 1;
    // Sent only after the closing header, when every file has its final name. On failure the
    // sender sees the connection close without an answer.
    ok = ok && send_all(s, &ack, 1);
    closesocket(s);
    if (!ok) fprintf(stderr, "raw-copy: receiving failed (%lu, %lu)\n", (unsigned long)GetLastError(),
                     (unsigned long)WSAGetLastError());
    return ok ? 0 : 6;
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 2;
    if (argc == 4 && wcscmp(argv[1], L"receive") == 0) return run_receive(argv[2], argv[3]);
    if (argc == 5 && wcscmp(argv[1], L"send") == 0) return run_send(argv[2], argv[3], argv[4]);
    fprintf(stderr, "raw-copy.exe receive PORT DESTINATION | send ADDRESS PORT SOURCE\n");
    return 2;
}
