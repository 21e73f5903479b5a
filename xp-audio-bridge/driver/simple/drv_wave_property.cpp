/*
 * Answers the wave filter's two properties, the component id and the proposed pin format.
 * drv_wave_property_handler picks the function by property id, and each function answers basic
 * support before it looks at the buffer. A proposed format is only judged, by the same validation
 * that NewStream uses; no state changes.
 */
#include "drv_wave.h"
#include "drv_guids.h"
#include "drv_property.h"

#define DRV_PROPOSED_FORMAT_BYTES ((ULONG)sizeof(KSDATAFORMAT_WAVEFORMATEX))  // 82

static BridgeWaveMiniport *wave_miniport_of(PPCPROPERTY_REQUEST request)
{
    // The port hands back the miniport interface it was given, at the start of the object.
    return static_cast<BridgeWaveMiniport *>(reinterpret_cast<IMiniportWaveCyclic *>(request->MajorTarget));
}

DRV_PAGED_SECTION NTSTATUS DRV_CALL drv_wave_property_handler(PPCPROPERTY_REQUEST request)
{
    DRV_PAGED_CODE();
    switch (request->PropertyItem->Id) {
    case KSPROPERTY_GENERAL_COMPONENTID:
        return drv_wave_component_id(request);
    case KSPROPERTY_PIN_PROPOSEDATAFORMAT:
        return drv_wave_proposed_format(request);
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

DRV_PAGED_SECTION NTSTATUS drv_wave_component_id(PPCPROPERTY_REQUEST request)
{
    DRV_PAGED_CODE();
    if (drv_verb_is(request, KSPROPERTY_TYPE_BASICSUPPORT))
        return drv_property_basic_support(request, DRV_ACCESS_GET_BASIC, DRV_VT_NONE);
    if (!NT_SUCCESS(drv_property_validate_size(request, sizeof(KSCOMPONENTID), 0)))
        return STATUS_INVALID_PARAMETER;
    if (!drv_verb_is(request, KSPROPERTY_TYPE_GET)) return STATUS_INVALID_DEVICE_REQUEST;
    KSCOMPONENTID *id = static_cast<KSCOMPONENTID *>(request->Value);
    // Zeroing first leaves the fields that are not set below as zeros instead of what the buffer
    // held before.
    RtlZeroMemory(id, sizeof(*id));
    id->Product = DRV_PRODUCT_GUID;
    id->Name = DRV_NAME_GUID;
    id->Version = 1;
    id->Revision = 0;
    request->ValueSize = sizeof(KSCOMPONENTID);
    return STATUS_SUCCESS;
}

DRV_PAGED_SECTION NTSTATUS drv_wave_proposed_format(PPCPROPERTY_REQUEST request)
{
    DRV_PAGED_CODE();
    if (!request) return STATUS_INVALID_PARAMETER;
    if (drv_verb_is(request, KSPROPERTY_TYPE_BASICSUPPORT))
        return drv_property_basic_support(request, DRV_ACCESS_SET_BASIC, DRV_VT_NONE);
    if (!drv_verb_is(request, KSPROPERTY_TYPE_SET)) return STATUS_INVALID_PARAMETER;
    // An empty buffer is a size query: the caller learns that 82 bytes are needed and can ask
    // again. Sizes from 1 to 81 fail without that answer.
    if (request->ValueSize == 0) {
        request->ValueSize = DRV_PROPOSED_FORMAT_BYTES;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (request->ValueSize < DRV_PROPOSED_FORMAT_BYTES) return STATUS_BUFFER_TOO_SMALL;
    const KSDATAFORMAT *format = static_cast<const KSDATAFORMAT *>(request->Value);
    // drv_parse_wave_format limits its reads by FormatSize alone, so that claim is first held
    // against the real buffer length: a FormatSize of 100 in an 82-byte buffer is refused.
    if (!format || format->FormatSize < DRV_PROPOSED_FORMAT_BYTES ||
        format->FormatSize > request->ValueSize)
        return STATUS_INVALID_PARAMETER;
    // The DirectSound specifier, which the parser would take, is turned away here with a status of
    // its own.
    if (!drv_guid_equal(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) return STATUS_NO_MATCH;
    return drv_wave_validate_format(&wave_miniport_of(request)->filter, format);
}
