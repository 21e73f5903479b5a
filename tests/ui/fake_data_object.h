#pragma once
// An IDataObject that offers what a drag source offers: a file list (CF_HDROP), virtual files
// ("FileGroupDescriptorW" with "FileContents" as streams or memory blocks), a DIB or text. With
// free_threaded it answers on the calling thread (no apartment hop), so a worker may block in
// its GetData until release() while the UI thread goes on.
#include <windows.h>
#include <objidl.h>
#include <shlobj.h>
#include <string>
#include <vector>

struct FakeVirtualFile {
    std::wstring name;
    std::string bytes;
    bool as_stream = true;
    bool declare_size = true;
    uint64_t declared = UINT64_MAX;  // UINT64_MAX: the real size
    DWORD attributes = 0;            // with FD_ATTRIBUTES when non-zero
};

class FakeDataObject final : public IDataObject {
public:
    std::vector<std::wstring> hdrop;
    std::vector<FakeVirtualFile> files;
    uint32_t descriptor_count_override = 0;  // claims more descriptors than there are
    std::string dib;
    std::wstring text;
    bool free_threaded = false;
    HANDLE gate = NULL;  // when set, "FileContents" waits for it
    volatile LONG contents_asked = 0;

    FakeDataObject();
    virtual ~FakeDataObject();
    void release_gate();
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetData(FORMATETC *format, STGMEDIUM *medium) override;
    HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC *, STGMEDIUM *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC *format) override;
    HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC *, FORMATETC *out) override
    {
        if (out) out->ptd = NULL;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetData(FORMATETC *, STGMEDIUM *, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC *, DWORD, IAdviseSink *, DWORD *) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA **) override { return OLE_E_ADVISENOTSUPPORTED; }

private:
    volatile LONG refs_ = 1;
    IUnknown *marshaler_ = nullptr;
};
