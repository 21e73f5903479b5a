/*
 * Settles the size side of property requests and writes plain basic support replies, both
 * reporting back through ValueSize, which ends as the size needed, the size written, or 0 when a
 * request is refused.
 */
#include "drv_property.h"
#include "drv_guids.h"

// For a 4-byte value, a ValueSize of 0 comes back as 4 with STATUS_BUFFER_OVERFLOW, 2 is too
// small, 4 passes if Value is set, and 8 ends in STATUS_UNSUCCESSFUL. Instance data may be longer
// than asked for.
DRV_PAGED_SECTION NTSTATUS drv_property_validate_size(PPCPROPERTY_REQUEST request,
                                                      ULONG value_size, ULONG instance_size)
{
    DRV_PAGED_CODE();
    if (!request) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    if (value_size == 0) {
        status = STATUS_INVALID_PARAMETER;
    } else if (request->ValueSize == 0) {
        request->ValueSize = value_size;
        return STATUS_BUFFER_OVERFLOW;
    } else if (request->ValueSize < value_size || request->InstanceSize < instance_size) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else if (request->ValueSize == value_size && request->Value) {
        return STATUS_SUCCESS;
    } else {
        status = STATUS_UNSUCCESSFUL;
    }
    request->ValueSize = 0;
    return status;
}

// Unlike the exact check above, this takes larger buffers and cuts ValueSize to what was written:
// 64 bytes offered yield 40, 8 yield the 4 bytes of access flags, and 2 fail.
DRV_PAGED_SECTION NTSTATUS drv_property_basic_support(PPCPROPERTY_REQUEST request, ULONG access,
                                                      ULONG variant_type)
{
    DRV_PAGED_CODE();
    if (request->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
        KSPROPERTY_DESCRIPTION *d = static_cast<KSPROPERTY_DESCRIPTION *>(request->Value);
        d->AccessFlags = access;
        d->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
        if (variant_type == DRV_VT_NONE) {
            RtlZeroMemory(&d->PropTypeSet.Set, sizeof(GUID));
            d->PropTypeSet.Id = 0;
        } else {
            d->PropTypeSet.Set = KSPROPTYPESETID_General;
            d->PropTypeSet.Id = variant_type;
        }
        d->PropTypeSet.Flags = 0;
        d->MembersListCount = 0;
        d->Reserved = 0;
        request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    } else if (request->ValueSize >= sizeof(ULONG)) {
        *static_cast<ULONG *>(request->Value) = access;
        request->ValueSize = sizeof(ULONG);
    } else {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

DRV_PAGED_SECTION NTSTATUS drv_not_implemented()
{
    DRV_PAGED_CODE();
    return STATUS_NOT_IMPLEMENTED;
}
