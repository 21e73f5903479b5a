/*
 * Answers the property requests for the mixer nodes and the jacks. Node requests enter at one
 * handler, which finds the miniport and dispatches by property id to a routine per control; that
 * routine reads or stores the value through the adapter. Jack requests take a separate path and
 * need no adapter. Each routine leaves in ValueSize the number of bytes it wrote, and a caller can
 * often learn the size it needs by asking with 0.
 */
#include "drv_topology.h"
#include "drv_guids.h"
#include "drv_property.h"

// 40 + 16 + 16 bytes. The range below is 40 + 16 + 8, shorter because it has no stepping fields.
#define DRV_VOLUME_BASIC_BYTES 72u  // description, members header, one stepped range
#define DRV_DEV_SPECIFIC_BASIC_BYTES 64u  // description, members header, one range
#define DRV_JACK_BYTES ((ULONG)(sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION)))  // 36

// Reads without checking, so callers first make sure that Value holds at least 4 bytes.
static LONG value_long(PPCPROPERTY_REQUEST request) { return *static_cast<LONG *>(request->Value); }

static void set_value_long(PPCPROPERTY_REQUEST request, LONG value)
{
    *static_cast<LONG *>(request->Value) = value;
    request->ValueSize = sizeof(LONG);
}

DRV_PAGED_SECTION NTSTATUS DRV_CALL drv_topology_property_handler(PPCPROPERTY_REQUEST request)
{
    DRV_PAGED_CODE();
    // MajorTarget arrives as a plain unknown pointer but is the IMiniportTopology one the factory
    // handed out. It must be reinterpreted as that interface first, so that static_cast can then
    // adjust it to the start of the object.
    BridgeTopologyMiniport *miniport = static_cast<BridgeTopologyMiniport *>(
        reinterpret_cast<IMiniportTopology *>(request->MajorTarget));
    return drv_topology_property_dispatch(&miniport->base, request);
}

// Looks at the id alone and not at the property set, which works because the node tables list only
// KSPROPSETID_Audio items. An item from another set could share an id and land in the wrong
// routine.
DRV_PAGED_SECTION NTSTATUS drv_topology_property_dispatch(BridgeTopologyBase *topology,
                                                          PPCPROPERTY_REQUEST request)
{
    DRV_PAGED_CODE();
    switch (request->PropertyItem->Id) {
    case KSPROPERTY_AUDIO_VOLUMELEVEL:
        return drv_topology_volume(topology, request);
    case KSPROPERTY_AUDIO_MUX_SOURCE:
        return drv_topology_mux(topology, request);
    case KSPROPERTY_AUDIO_MUTE:
        return drv_topology_mute(topology, request);
    case KSPROPERTY_AUDIO_DEV_SPECIFIC:
        return drv_topology_dev_specific(topology, request);
    case KSPROPERTY_AUDIO_CPU_RESOURCES:
        return drv_topology_cpu_resources(request);
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// Levels are kept per node and channel, with the channel number taken from the instance data. A
// level is a signed count of 1/65536 dB, so -6 dB travels as -393216.
DRV_PAGED_SECTION NTSTATUS drv_topology_volume(BridgeTopologyBase *topology, PPCPROPERTY_REQUEST request)
{
    DRV_PAGED_CODE();
    // Has to come before the size check, which accepts exactly 4 bytes and would refuse the
    // 72-byte buffer of a full basic support query.
    if (drv_verb_is(request, KSPROPERTY_TYPE_BASICSUPPORT)) return drv_volume_basic_support(request);
    NTSTATUS status = drv_property_validate_size(request, sizeof(LONG), sizeof(LONG));
    // STATUS_BUFFER_OVERFLOW is a warning and fails NT_SUCCESS, so a size query leaves here before
    // Instance or Value is read.
    if (!NT_SUCCESS(status)) return status;
    ULONG channel = *static_cast<ULONG *>(request->Instance);
    if (drv_verb_is(request, KSPROPERTY_TYPE_GET))
        set_value_long(request, topology->adapter->GetNodeVolume(request->Node, channel));
    else if (drv_verb_is(request, KSPROPERTY_TYPE_SET))
        topology->adapter->SetNodeVolume(request->Node, channel, value_long(request));
    return status;
}

// The reply shrinks to fit: 100 bytes offered get the full 72, 50 get the 40-byte description, 8
// get the 4 bytes of access flags, and fewer than 4 fail. The shared basic support routine has no
// room for a range, hence this one.
DRV_PAGED_SECTION NTSTATUS drv_volume_basic_support(PPCPROPERTY_REQUEST request)
{
    DRV_PAGED_CODE();
    if (request->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
        KSPROPERTY_DESCRIPTION *d = static_cast<KSPROPERTY_DESCRIPTION *>(request->Value);
        d->AccessFlags = DRV_ACCESS_ALL;
        // Gives the full 72 even when only 40 bytes are written, which tells the caller how large
        // a buffer to bring next time.
        d->DescriptionSize = DRV_VOLUME_BASIC_BYTES;
        d->PropTypeSet.Set = KSPROPTYPESETID_General;
        d->PropTypeSet.Id = DRV_VT_I4;
        d->PropTypeSet.Flags = 0;
        d->MembersListCount = 1;
        d->Reserved = 0;
        if (request->ValueSize >= DRV_VOLUME_BASIC_BYTES) {
            // The parts lie back to back: the header starts at byte 40, the range at byte 56, and
            // it ends at 72.
            KSPROPERTY_MEMBERSHEADER *members = reinterpret_cast<KSPROPERTY_MEMBERSHEADER *>(d + 1);
            members->MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
            members->MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
            members->MembersCount = 1;
            members->Flags = KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL;
            KSPROPERTY_STEPPING_LONG *range = reinterpret_cast<KSPROPERTY_STEPPING_LONG *>(members + 1);
            // In units of 1/65536 dB, 0x8000 is one half, and 0xFFA00000 read as a LONG is
            // -6291456, or -96. From there to 0 are 192 steps.
            range->SteppingDelta = 0x8000;                     // 0.5 dB
            range->Reserved = 0;
            range->Bounds.SignedMinimum = (LONG)0xFFA00000;    // -96 dB
            range->Bounds.SignedMaximum = 0;                   // 0 dB
            request->ValueSize = DRV_VOLUME_BASIC_BYTES;
        } else {
            request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        }
    } else if (request->ValueSize >= sizeof(ULONG)) {
        *static_cast<ULONG *>(request->Value) = DRV_ACCESS_ALL;
        request->ValueSize = sizeof(ULONG);
    } else {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

// The instance data must hold a channel, but it is not read: the adapter is asked by node alone,
// so one mute covers all channels of the node.
DRV_PAGED_SECTION NTSTATUS drv_topology_mute(BridgeTopologyBase *topology, PPCPROPERTY_REQUEST request)
{
    DRV_PAGED_CODE();
    if (drv_verb_is(request, KSPROPERTY_TYPE_BASICSUPPORT))
        return drv_property_basic_support(request, DRV_ACCESS_ALL, DRV_VT_BOOL);
    // BOOL and LONG are both 4 bytes, which is why the LONG helpers below can carry the value.
    NTSTATUS status = drv_property_validate_size(request, sizeof(BOOL), sizeof(LONG));
    if (!NT_SUCCESS(status)) return status;
    if (drv_verb_is(request, KSPROPERTY_TYPE_GET))
        set_value_long(request, topology->adapter->GetNodeMute(request->Node));
    else if (drv_verb_is(request, KSPROPERTY_TYPE_SET))
        topology->adapter->SetNodeMute(request->Node, value_long(request));
    return status;
}

// Does its own size check, ahead of every verb: anything from 4 bytes up will do, and a size of 0
// is an invalid parameter here, not a size query. The value is a single number for the whole
// adapter, so neither node nor channel is passed on.
DRV_PAGED_SECTION NTSTATUS drv_topology_mux(BridgeTopologyBase *topology, PPCPROPERTY_REQUEST request)
{
    DRV_PAGED_CODE();
    if (request->ValueSize < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    if (drv_verb_is(request, KSPROPERTY_TYPE_GET)) {
        set_value_long(request, (LONG)topology->adapter->GetMuxSource());
        return STATUS_SUCCESS;
    }
    if (drv_verb_is(request, KSPROPERTY_TYPE_SET)) {
        topology->adapter->SetMuxSource((ULONG)value_long(request));
        return STATUS_SUCCESS;
    }
    if (drv_verb_is(request, KSPROPERTY_TYPE_BASICSUPPORT))
        return drv_property_basic_support(request, DRV_ACCESS_ALL, DRV_VT_I4);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Reports a constant saying that the node costs no host CPU time, so it needs no topology
// argument. Setting is refused, in line with the GET and basic support flags in the property
// tables.
DRV_PAGED_SECTION NTSTATUS drv_topology_cpu_resources(PPCPROPERTY_REQUEST request)
{
    DRV_PAGED_CODE();
    if (drv_verb_is(request, KSPROPERTY_TYPE_GET)) {
        NTSTATUS status = drv_property_validate_size(request, sizeof(LONG), 0);
        if (NT_SUCCESS(status)) set_value_long(request, KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU);
        return status;
    }
    if (drv_verb_is(request, KSPROPERTY_TYPE_BASICSUPPORT))
        return drv_property_basic_support(request, DRV_ACCESS_GET_BASIC, DRV_VT_NONE);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Describes a value running from 0 to maximum for the signed and unsigned device-specific nodes.
static NTSTATUS dev_specific_range_support(PPCPROPERTY_REQUEST request, ULONG variant_type,
                                           ULONG maximum)
{
    // Unlike the volume reply, an empty buffer is told the full size of 64 here, with a warning
    // status.
    if (request->ValueSize == 0) {
        request->ValueSize = DRV_DEV_SPECIFIC_BASIC_BYTES;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (request->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
        KSPROPERTY_DESCRIPTION *d = static_cast<KSPROPERTY_DESCRIPTION *>(request->Value);
        d->AccessFlags = DRV_ACCESS_ALL;
        d->DescriptionSize = DRV_DEV_SPECIFIC_BASIC_BYTES;
        d->PropTypeSet.Set = KSPROPTYPESETID_General;
        d->PropTypeSet.Id = variant_type;
        d->PropTypeSet.Flags = 0;
        // Stays 0 for buffers of 40 to 63 bytes, where no member follows; it is raised to 1 below
        // once the header and bounds fit.
        d->MembersListCount = 0;
        d->Reserved = 0;
        if (request->ValueSize >= DRV_DEV_SPECIFIC_BASIC_BYTES) {
            d->MembersListCount = 1;
            KSPROPERTY_MEMBERSHEADER *members = reinterpret_cast<KSPROPERTY_MEMBERSHEADER *>(d + 1);
            members->MembersFlags = KSPROPERTY_MEMBER_RANGES;
            members->MembersSize = sizeof(KSPROPERTY_BOUNDS_LONG);
            members->MembersCount = 1;
            members->Flags = 0;
            KSPROPERTY_BOUNDS_LONG *bounds = reinterpret_cast<KSPROPERTY_BOUNDS_LONG *>(members + 1);
            // The signed and unsigned bounds share storage, so the same two writes serve both
            // types; 0x7FFFFFFF reads alike in either.
            bounds->UnsignedMinimum = 0;
            bounds->UnsignedMaximum = maximum;
            request->ValueSize = DRV_DEV_SPECIFIC_BASIC_BYTES;
        } else {
            request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        }
    } else if (request->ValueSize >= sizeof(ULONG)) {
        *static_cast<ULONG *>(request->Value) = DRV_ACCESS_ALL;
        request->ValueSize = sizeof(ULONG);
    } else {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

// Serves nodes 9, 10 and 11, which hold a BOOL, an INT and a UINT. The node is checked first
// because it decides both the type reported by basic support and the adapter call used.
DRV_PAGED_SECTION NTSTATUS drv_topology_dev_specific(BridgeTopologyBase *topology,
                                                     PPCPROPERTY_REQUEST request)
{
    DRV_PAGED_CODE();
    ULONG node = request->Node;
    if (node != DRV_TOPO_NODE_DEV_BOOL && node != DRV_TOPO_NODE_DEV_INT && node != DRV_TOPO_NODE_DEV_UINT)
        return STATUS_INVALID_PARAMETER;
    if (drv_verb_is(request, KSPROPERTY_TYPE_BASICSUPPORT)) {
        if (node == DRV_TOPO_NODE_DEV_BOOL)
            return drv_property_basic_support(request, DRV_ACCESS_ALL, DRV_VT_BOOL);
        if (node == DRV_TOPO_NODE_DEV_INT) return dev_specific_range_support(request, DRV_VT_I4, 0x7FFFFFFF);
        return dev_specific_range_support(request, DRV_VT_UI4, 0xFFFFFFFF);
    }
    bool get = drv_verb_is(request, KSPROPERTY_TYPE_GET);
    if (!get && !drv_verb_is(request, KSPROPERTY_TYPE_SET)) return STATUS_INVALID_PARAMETER;
    // No instance data is asked for, as these values have no channel.
    NTSTATUS status = drv_property_validate_size(request, sizeof(LONG), 0);
    if (!NT_SUCCESS(status)) return status;
    PBRIDGEADAPTERCOMMON adapter = topology->adapter;
    if (get) {
        // All three types travel as 4 bytes in a LONG. An unsigned 0xFFFFFFFF passes as -1 with
        // its bits unchanged, and the cast on the set path turns it back.
        LONG value = node == DRV_TOPO_NODE_DEV_BOOL  ? (LONG)adapter->GetDevSpecificBool()
                     : node == DRV_TOPO_NODE_DEV_INT ? (LONG)adapter->GetDevSpecificInt()
                                                     : (LONG)adapter->GetDevSpecificUint();
        set_value_long(request, value);
    } else if (node == DRV_TOPO_NODE_DEV_BOOL) {
        adapter->SetDevSpecificBool((BOOL)value_long(request));
    } else if (node == DRV_TOPO_NODE_DEV_INT) {
        adapter->SetDevSpecificInt((INT)value_long(request));
    } else {
        adapter->SetDevSpecificUint((UINT)value_long(request));
    }
    return status;
}

// Checks the set as well as the id, so only the jack description gets through.
DRV_PAGED_SECTION NTSTATUS DRV_CALL drv_jack_property_handler(PPCPROPERTY_REQUEST request)
{
    DRV_PAGED_CODE();
    if (drv_guid_equal(*request->PropertyItem->Set, KSPROPSETID_Jack) &&
        request->PropertyItem->Id == KSPROPERTY_JACK_DESCRIPTION)
        return drv_jack_description(request);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// The first ULONG of the instance data names the pin. Pins 3 and 4 have a jack; the others are
// turned away before the verb is looked at, so they get no basic support reply either.
DRV_PAGED_SECTION NTSTATUS drv_jack_description(PPCPROPERTY_REQUEST request)
{
    DRV_PAGED_CODE();
    if (request->InstanceSize < sizeof(ULONG)) return STATUS_INVALID_DEVICE_REQUEST;
    ULONG pin = *static_cast<ULONG *>(request->Instance);
    ULONG colour;
    if (pin == DRV_TOPO_PIN_MIC_SOURCE)
        colour = 0x00E88C99;
    else if (pin == DRV_TOPO_PIN_LINE_OUT_DEST)
        colour = 0x00B3C98C;
    else
        return STATUS_INVALID_DEVICE_REQUEST;  // pins without a jack, and pins 6 and up
    if (drv_verb_is(request, KSPROPERTY_TYPE_BASICSUPPORT))
        return drv_property_basic_support(request, DRV_ACCESS_GET_BASIC, DRV_VT_NONE);
    // Size queries are answered before the verb check below, with 36 bytes: an 8-byte header and
    // one 28-byte description.
    if (request->ValueSize == 0) {
        request->ValueSize = DRV_JACK_BYTES;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (request->ValueSize < DRV_JACK_BYTES) return STATUS_BUFFER_TOO_SMALL;
    if (!drv_verb_is(request, KSPROPERTY_TYPE_GET)) return STATUS_INVALID_DEVICE_REQUEST;
    KSMULTIPLE_ITEM *item = static_cast<KSMULTIPLE_ITEM *>(request->Value);
    // Size counts the header too, so a reader can step over the whole item.
    item->Size = DRV_JACK_BYTES;
    item->Count = 1;
    KSJACK_DESCRIPTION *jack = reinterpret_cast<KSJACK_DESCRIPTION *>(item + 1);
    jack->ChannelMapping = 3;  // front left, front right
    jack->Color = colour;
    jack->ConnectionType = (EPcxConnectionType)1;  // 3.5 mm
    jack->GeoLocation = (EPcxGeoLocation)1;        // rear
    jack->GenLocation = (EPcxGenLocation)0;        // primary box
    jack->PortConnection = (EPxcPortConnection)0;  // jack
    jack->IsConnected = TRUE;
    // Report the bytes written, not the caller's larger buffer.
    request->ValueSize = DRV_JACK_BYTES;
    return STATUS_SUCCESS;
}
