// Object model of every driver object: an aggregatable, interlocked-counted unknown whose
// interfaces all forward to the outer unknown. Objects live in pool and are made by pool new.
#pragma once
#include "drv_portcls.h"

void *drv_pool_alloc_zeroed(SIZE_T size, POOL_TYPE pool, ULONG tag);
void drv_pool_free(void *pointer);

struct INonDelegatingUnknown {
    virtual NTSTATUS DRV_CALL NonDelegatingQueryInterface(REFIID iid, PVOID *object) = 0;
    virtual ULONG DRV_CALL NonDelegatingAddRef() = 0;
    virtual ULONG DRV_CALL NonDelegatingRelease() = 0;
};

class BridgeUnknownBase : public INonDelegatingUnknown {
public:
    explicit BridgeUnknownBase(PUNKNOWN outer);
    virtual ~BridgeUnknownBase() {}

    NTSTATUS DRV_CALL NonDelegatingQueryInterface(REFIID iid, PVOID *object) override;
    ULONG DRV_CALL NonDelegatingAddRef() override;
    ULONG DRV_CALL NonDelegatingRelease() override;

    PUNKNOWN outer_unknown() const { return outer_; }

    // Pool new only: no other form of new exists for driver objects. noexcept makes the
    // compiler test for a null result before it runs a constructor.
    static void *operator new(size_t size, POOL_TYPE pool, ULONG tag) noexcept;
    static void operator delete(void *pointer);
    static void operator delete(void *pointer, POOL_TYPE pool, ULONG tag);

private:
    volatile LONG references_;
    PUNKNOWN outer_;
};

// The three IUnknown slots of an interface, forwarded to the object's outer unknown.
#define DRV_DELEGATING_UNKNOWN                                                          \
    NTSTATUS DRV_CALL QueryInterface(REFIID iid, PVOID *object) override                \
    {                                                                                   \
        return outer_unknown()->QueryInterface(iid, object);                            \
    }                                                                                   \
    ULONG DRV_CALL AddRef() override { return outer_unknown()->AddRef(); }              \
    ULONG DRV_CALL Release() override { return outer_unknown()->Release(); }

// Stores `object` with a reference added, as every query answer does.
NTSTATUS drv_answer_query(PVOID *out, PUNKNOWN object);
