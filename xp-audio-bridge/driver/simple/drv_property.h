// Property-request routines both miniports share.
#pragma once
#include "drv_portcls.h"

#define DRV_VT_I4 3
#define DRV_VT_BOOL 11
#define DRV_VT_UI4 19
#define DRV_VT_NONE 0xFFFF

#define DRV_ACCESS_GET_BASIC 0x201  // get and basic support
#define DRV_ACCESS_SET_BASIC 0x202  // set and basic support
#define DRV_ACCESS_ALL 0x203        // get, set and basic support

// Value and instance buffers of exactly the needed size; a size query of 0 learns the size.
NTSTATUS drv_property_validate_size(PPCPROPERTY_REQUEST request, ULONG value_size,
                                    ULONG instance_size);
// A KSPROPERTY_DESCRIPTION (40 bytes) or only the access flags, as much as fits.
NTSTATUS drv_property_basic_support(PPCPROPERTY_REQUEST request, ULONG access, ULONG variant_type);

inline bool drv_verb_is(const PCPROPERTY_REQUEST *request, ULONG verb)
{
    return (request->Verb & verb) != 0;
}

NTSTATUS drv_not_implemented();
