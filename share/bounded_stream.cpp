// The bounded stream's IStream methods, in the interface's slot order.
#include <new>
#include <string.h>

#include "share/bounded_stream.h"

namespace {
// Lets code that expects a COM stream, such as an image encoder, read and write a fixed block of
// caller memory. Position is where the next read or write starts and size is where the valid bytes
// end; Seek moves the first, SetSize the second, and Write can advance both. A write past capacity
// is refused whole and latches overflow, which nothing clears again. The caller must read size and
// overflow through the two helper functions before the last Release, which deletes the object but
// leaves the buffer alone.
struct BoundedStream final : public IStream {
    LONG refs;
    unsigned char *buffer;
    unsigned capacity;
    unsigned position;
    unsigned size;
    unsigned char overflow;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override
    {
        if (out == NULL) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ISequentialStream) || IsEqualIID(iid, IID_IStream)) {
            *out = static_cast<IStream *>(this);
            AddRef();
            return S_OK;
        }
        *out = NULL;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)InterlockedIncrement(&refs); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        LONG left = InterlockedDecrement(&refs);
        if (left == 0) delete this;
        return (ULONG)left;
    }
    HRESULT STDMETHODCALLTYPE Read(void *out, ULONG count, ULONG *done) override
    {
        if (done != NULL) *done = 0;
        if (out == NULL && count != 0) return STG_E_INVALIDPOINTER;
        // Seek may leave position beyond size, so this test keeps the unsigned subtraction from
        // wrapping. With size 10 and position 8, a request for 5 copies 2 bytes and returns
        // S_FALSE.
        ULONG available = position < size ? size - position : 0;
        ULONG n = count < available ? count : available;
        if (n != 0) memcpy(out, buffer + position, n);
        position += n;
        if (done != NULL) *done = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Write(const void *data, ULONG count, ULONG *done) override
    {
        if (done != NULL) *done = 0;
        if (data == NULL && count != 0) return STG_E_INVALIDPOINTER;
        // Comparing count with the room left avoids the wrap that position + count could have.
        // With capacity 100 and position 90, a count of 20 exceeds 10, so nothing is copied and
        // position stays 90.
        if (position > capacity || count > capacity - position) {
            overflow = 1;
            return STG_E_MEDIUMFULL;
        }
        // A seek past the end leaves a gap of old buffer contents, which is zeroed before it
        // becomes part of the stream.
        if (position > size) memset(buffer + size, 0, position - size);
        if (count != 0) memcpy(buffer + position, data, count);
        position += count;
        if (position > size) size = position;
        if (done != NULL) *done = count;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER *result) override
    {
        LONGLONG base;
        if (origin == STREAM_SEEK_SET) base = 0;
        else if (origin == STREAM_SEEK_CUR) base = position;
        else if (origin == STREAM_SEEK_END) base = size;
        else return STG_E_INVALIDFUNCTION;
        // both parts fit 33 bits, so the sum cannot wrap unless the move is extreme
        if ((move.QuadPart > 0 && move.QuadPart > (LONGLONG)capacity - base) ||
            (move.QuadPart < 0 && move.QuadPart < -base)) {
            // A target before the start latches the flag too, and position is unchanged. With
            // capacity 100 and size 40, a move of 60 from the end is accepted and 61 is not.
            overflow = 1;
            return STG_E_INVALIDFUNCTION;
        }
        position = (unsigned)(base + move.QuadPart);
        if (result != NULL) result->QuadPart = position;
        return S_OK;
    }
    // Growth exposes only zeros. Position is not moved, even when a smaller size leaves it past
    // the end.
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER new_size) override
    {
        if (new_size.QuadPart > capacity) {
            overflow = 1;
            return STG_E_MEDIUMFULL;
        }
        unsigned n = (unsigned)new_size.QuadPart;
        if (n > size) memset(buffer + size, 0, n - size);
        size = n;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream *, ULARGE_INTEGER, ULARGE_INTEGER *, ULARGE_INTEGER *) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override
    {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override
    {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG *out, DWORD) override
    {
        if (out == NULL) return E_POINTER;
        memset(out, 0, sizeof(*out));
        out->type = STGTY_STREAM;
        out->cbSize.QuadPart = size;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream **out) override
    {
        if (out != NULL) *out = NULL;
        return E_NOTIMPL;
    }
};
}  // namespace

IStream *bounded_stream_create(unsigned char *buffer, unsigned capacity)
{
    BoundedStream *stream = new (std::nothrow) BoundedStream();
    if (stream == NULL) return NULL;
    stream->refs = 1;
    stream->buffer = buffer;
    stream->capacity = capacity;
    stream->position = stream->size = 0;
    stream->overflow = 0;
    return stream;
}

// The cast is unchecked, so the stream must come from bounded_stream_create.
unsigned bounded_stream_size(IStream *stream)
{
    return stream ? static_cast<BoundedStream *>(stream)->size : 0;
}

int bounded_stream_overflowed(IStream *stream)
{
    return stream ? static_cast<BoundedStream *>(stream)->overflow : 0;
}
