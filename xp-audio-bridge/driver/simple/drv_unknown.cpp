#include "drv_unknown.h"
#include "drv_guids.h"

void *drv_pool_alloc_zeroed(SIZE_T size, POOL_TYPE pool, ULONG tag)
{
    void *p = ExAllocatePoolWithTag(pool, size, tag);
    if (p) RtlZeroMemory(p, size);
    return p;
}

void drv_pool_free(void *pointer)
{
    if (pointer) ExFreePool(pointer);
}

void *BridgeUnknownBase::operator new(size_t size, POOL_TYPE pool, ULONG tag) noexcept
{
    return drv_pool_alloc_zeroed(size, pool, tag);
}

void BridgeUnknownBase::operator delete(void *pointer) { drv_pool_free(pointer); }

void BridgeUnknownBase::operator delete(void *pointer, POOL_TYPE, ULONG) { drv_pool_free(pointer); }

BridgeUnknownBase::BridgeUnknownBase(PUNKNOWN outer) : references_(0)
{
    // Not aggregated: the object is its own outer unknown. The non-delegating interface has
    // the IUnknown slot layout, which is what COM aggregation relies on.
    outer_ = outer ? outer : reinterpret_cast<PUNKNOWN>(static_cast<INonDelegatingUnknown *>(this));
}

NTSTATUS DRV_CALL BridgeUnknownBase::NonDelegatingQueryInterface(REFIID iid, PVOID *object)
{
    if (drv_guid_equal(iid, IID_IUnknown))
        return drv_answer_query(object, reinterpret_cast<PUNKNOWN>(static_cast<INonDelegatingUnknown *>(this)));
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG DRV_CALL BridgeUnknownBase::NonDelegatingAddRef()
{
    return (ULONG)InterlockedIncrement(&references_);
}

ULONG DRV_CALL BridgeUnknownBase::NonDelegatingRelease()
{
    LONG left = InterlockedDecrement(&references_);
    if (left == 0) {
        // Held at 1 while the destructor runs, so nothing it releases can delete us again.
        references_ = 1;
        delete this;
        return 0;
    }
    return (ULONG)left;
}

NTSTATUS drv_answer_query(PVOID *out, PUNKNOWN object)
{
    *out = object;
    object->AddRef();
    return STATUS_SUCCESS;
}
