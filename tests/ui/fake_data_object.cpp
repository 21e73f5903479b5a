/*
 * Serves preset data to callers as a COM data object. A test fills the public fields; QueryGetData
 * treats a non-empty field as an offered format, and GetData repeats that check before it copies
 * the field into fresh global memory or a stream. A request for file contents is counted and may
 * then block on the gate until release_gate signals it. The reference count starts at one, and the
 * last Release deletes the object, which also closes the gate.
 */
#include "tests/ui/fake_data_object.h"

#include <string.h>

// Registering the same name again gives the same number, so the result can be compared with a
// request's cfFormat on each call.
static CLIPFORMAT cf(const wchar_t *name) { return (CLIPFORMAT)RegisterClipboardFormatW(name); }

FakeDataObject::FakeDataObject() {}

FakeDataObject::~FakeDataObject()
{
    if (marshaler_) marshaler_->Release();
    if (gate) CloseHandle(gate);
}

void FakeDataObject::release_gate()
{
    if (gate) SetEvent(gate);
}

HRESULT FakeDataObject::QueryInterface(REFIID iid, void **out)
{
    if (out == NULL) return E_POINTER;
    *out = NULL;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDataObject)) {
        *out = static_cast<IDataObject *>(this);
        AddRef();
        return S_OK;
    }
    // The marshaler is made on the first request with this object as its outer unknown, so
    // references to its IMarshal count on this object.
    if (free_threaded && IsEqualIID(iid, IID_IMarshal)) {
        if (marshaler_ == nullptr && FAILED(CoCreateFreeThreadedMarshaler(this, &marshaler_))) return E_NOINTERFACE;
        return marshaler_->QueryInterface(iid, out);
    }
    return E_NOINTERFACE;
}

ULONG FakeDataObject::AddRef() { return (ULONG)InterlockedIncrement(&refs_); }

ULONG FakeDataObject::Release()
{
    LONG left = InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return (ULONG)left;
}

HRESULT FakeDataObject::QueryGetData(FORMATETC *f)
{
    if (f == NULL) return E_INVALIDARG;
    if (f->cfFormat == CF_HDROP && !hdrop.empty()) return S_OK;
    if (f->cfFormat == cf(L"FileGroupDescriptorW") && !files.empty()) return S_OK;
    if (f->cfFormat == cf(L"FileContents") && !files.empty()) return S_OK;
    if (f->cfFormat == CF_DIB && !dib.empty()) return S_OK;
    if (f->cfFormat == CF_UNICODETEXT && !text.empty()) return S_OK;
    return DV_E_FORMATETC;
}

static HGLOBAL block_of(const void *bytes, size_t size)
{
    // An empty payload still gets one byte, since a movable allocation of zero bytes yields a
    // discarded block.
    HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, size > 0 ? size : 1);
    if (g == NULL) return NULL;
    void *p = GlobalLock(g);
    if (size > 0) memcpy(p, bytes, size);
    GlobalUnlock(g);
    return g;
}

HRESULT FakeDataObject::GetData(FORMATETC *f, STGMEDIUM *medium)
{
    if (f == NULL || medium == NULL || QueryGetData(f) != S_OK) return DV_E_FORMATETC;
    memset(medium, 0, sizeof(*medium));
    medium->tymed = TYMED_HGLOBAL;
    if (f->cfFormat == CF_HDROP) {
        std::wstring list;
        // Each path ends in a null and one more closes the list: a and b become a, null, b, null,
        // null.
        for (const std::wstring &p : hdrop) list += p + L'\0';
        list += L'\0';
        std::string block(sizeof(DROPFILES), '\0');
        DROPFILES *d = (DROPFILES *)&block[0];
        d->pFiles = sizeof(DROPFILES);
        d->fWide = TRUE;
        block.append((const char *)list.data(), list.size() * sizeof(wchar_t));
        medium->hGlobal = block_of(block.data(), block.size());
    } else if (f->cfFormat == cf(L"FileGroupDescriptorW")) {
        // With two files and an override of five, the header says five while the block holds two
        // descriptors.
        uint32_t count = descriptor_count_override ? descriptor_count_override : (uint32_t)files.size();
        std::vector<uint8_t> block(4 + files.size() * sizeof(FILEDESCRIPTORW), 0);
        memcpy(&block[0], &count, 4);
        for (size_t i = 0; i < files.size(); ++i) {
            FILEDESCRIPTORW *d = (FILEDESCRIPTORW *)&block[4 + i * sizeof(FILEDESCRIPTORW)];
            wcsncpy(d->cFileName, files[i].name.c_str(), MAX_PATH - 1);
            uint64_t size = files[i].declared != UINT64_MAX ? files[i].declared : files[i].bytes.size();
            if (files[i].declare_size) {
                d->dwFlags |= FD_FILESIZE;
                d->nFileSizeHigh = (DWORD)(size >> 32);
                d->nFileSizeLow = (DWORD)size;
            }
            if (files[i].attributes) {
                d->dwFlags |= FD_ATTRIBUTES;
                d->dwFileAttributes = files[i].attributes;
            }
        }
        medium->hGlobal = block_of(block.data(), block.size());
    } else if (f->cfFormat == cf(L"FileContents")) {
        // Counted before the wait, so a test can see that a request has arrived while it is still
        // blocked.
        InterlockedIncrement(&contents_asked);
        if (gate) WaitForSingleObject(gate, 30000);
        if (f->lindex < 0 || (size_t)f->lindex >= files.size()) return DV_E_LINDEX;
        const FakeVirtualFile &file = files[(size_t)f->lindex];
        HGLOBAL g = block_of(file.bytes.data(), file.bytes.size());
        if (file.as_stream) {
            IStream *stream = NULL;
            if (FAILED(CreateStreamOnHGlobal(g, TRUE, &stream))) return E_OUTOFMEMORY;
            ULARGE_INTEGER size;
            size.QuadPart = file.bytes.size();
            // The stream takes its size from the block, which can be larger than the data (one
            // byte for an empty file), so the exact length is set.
            stream->SetSize(size);
            medium->tymed = TYMED_ISTREAM;
            medium->pstm = stream;
        } else {
            medium->hGlobal = g;
        }
    } else if (f->cfFormat == CF_DIB) {
        medium->hGlobal = block_of(dib.data(), dib.size());
    } else {
        medium->hGlobal = block_of(text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    }
    return medium->hGlobal != NULL || medium->pstm != NULL ? S_OK : E_OUTOFMEMORY;
}
