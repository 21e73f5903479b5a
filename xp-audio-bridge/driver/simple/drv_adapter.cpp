/*
 * Keeps the driver-wide state in one reference-counted object that callers reach through its
 * interface. The creator returns it with one reference, and Init must follow, because it allocates
 * the mixer block: until then the getters that read the block return 0 and its setters do nothing.
 * Node accessors also check the index. Power callbacks just record the device state, and the
 * destructor gives back the port, the service group and the block.
 */
#include "drv_adapter.h"
#include "drv_guids.h"

// Leaves the three dev_specific values alone, so they survive a reset.
void drv_mixer_reset(BridgeMixerState *mixer)
{
    for (ULONG i = 0; i < DRV_MIXER_NODES; ++i) {
        mixer->volume[i] = -1;           // -1/65536 dB, practically 0 dB
        mixer->mute[i] = 0x01010101;     // each byte 1
    }
    // Overrides the 0 that Init stores first: a new adapter reports source 2.
    mixer->mux_source = 2;
}

// The cast picks one of the two IUnknown bases; a plain conversion to PUNKNOWN would be ambiguous.
// On failure *out is not written.
DRV_PAGED_SECTION NTSTATUS drv_new_adapter_common(PUNKNOWN *out, REFCLSID, PUNKNOWN outer,
                                                  POOL_TYPE pool)
{
    DRV_PAGED_CODE();
    BridgeAdapterCommon *adapter = new (pool, DRV_TAG_OBJECT) BridgeAdapterCommon(outer);
    if (!adapter) return STATUS_INSUFFICIENT_RESOURCES;
    *out = static_cast<IBridgeAdapterCommon *>(adapter);
    (*out)->AddRef();
    return STATUS_SUCCESS;
}

// The port reference released here is the one stored through WavePortSlot.
BridgeAdapterCommon::~BridgeAdapterCommon()
{
    drv_pool_free(mixer_);
    mixer_ = nullptr;
    if (wave_port_) wave_port_->Release();
    wave_port_ = nullptr;
    if (wave_service_group_) wave_service_group_->Release();
    wave_service_group_ = nullptr;
}

// IUnknown is answered through the same base the creator uses, which keeps the object's identity
// pointer constant. An unknown id clears *object.
NTSTATUS DRV_CALL BridgeAdapterCommon::NonDelegatingQueryInterface(REFIID iid, PVOID *object)
{
    if (drv_guid_equal(iid, IID_IUnknown) || drv_guid_equal(iid, IID_IBridgeAdapterCommon))
        return drv_answer_query(object, static_cast<IBridgeAdapterCommon *>(this));
    if (drv_guid_equal(iid, IID_IAdapterPowerManagement))
        return drv_answer_query(object, static_cast<IAdapterPowerManagement *>(this));
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS DRV_CALL BridgeAdapterCommon::Init(PDEVICE_OBJECT device)
{
    device_ = device;
    power_state_ = PowerDeviceD0;
    // Nonpaged memory stays resident, so the values can be read at DISPATCH_LEVEL.
    BridgeMixerState *mixer = static_cast<BridgeMixerState *>(
        drv_pool_alloc_zeroed(sizeof(BridgeMixerState), NonPagedPool, DRV_TAG_STREAM));
    if (!mixer) return STATUS_INSUFFICIENT_RESOURCES;
    mixer->mux_source = 0;
    mixer->dev_specific_bool = 0;
    mixer->dev_specific_int = 0;
    mixer->dev_specific_uint = 0;
    drv_mixer_reset(mixer);
    // Stored only once filled in; a failed allocation leaves mixer_ null.
    mixer_ = mixer;
    ResetMixer();
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT DRV_CALL BridgeAdapterCommon::GetDeviceObject() { return device_; }

// Takes its own reference; passing null just drops the held group.
void DRV_CALL BridgeAdapterCommon::SetWaveServiceGroup(PSERVICEGROUP group)
{
    if (wave_service_group_) wave_service_group_->Release();
    wave_service_group_ = group;
    if (group) group->AddRef();
}

PUNKNOWN *DRV_CALL BridgeAdapterCommon::WavePortSlot() { return &wave_port_; }

BOOL DRV_CALL BridgeAdapterCommon::GetDevSpecificBool() { return mixer_ ? mixer_->dev_specific_bool : 0; }

void DRV_CALL BridgeAdapterCommon::SetDevSpecificBool(BOOL value)
{
    if (mixer_) mixer_->dev_specific_bool = value;
}

INT DRV_CALL BridgeAdapterCommon::GetDevSpecificInt() { return mixer_ ? mixer_->dev_specific_int : 0; }

void DRV_CALL BridgeAdapterCommon::SetDevSpecificInt(INT value)
{
    if (mixer_) mixer_->dev_specific_int = value;
}

UINT DRV_CALL BridgeAdapterCommon::GetDevSpecificUint() { return mixer_ ? mixer_->dev_specific_uint : 0; }

void DRV_CALL BridgeAdapterCommon::SetDevSpecificUint(UINT value)
{
    if (mixer_) mixer_->dev_specific_uint = value;
}

// Nodes 0 to 19 are valid; node 20 reads as 0.
BOOL DRV_CALL BridgeAdapterCommon::GetNodeMute(ULONG node)
{
    return mixer_ && node < DRV_MIXER_NODES ? mixer_->mute[node] : 0;
}

void DRV_CALL BridgeAdapterCommon::SetNodeMute(ULONG node, BOOL value)
{
    if (mixer_ && node < DRV_MIXER_NODES) mixer_->mute[node] = value;
}

ULONG DRV_CALL BridgeAdapterCommon::GetMuxSource() { return mixer_ ? mixer_->mux_source : 0; }

void DRV_CALL BridgeAdapterCommon::SetMuxSource(ULONG source)
{
    if (mixer_) mixer_->mux_source = source;
}

// The channel is ignored: one value serves all channels of a node.
LONG DRV_CALL BridgeAdapterCommon::GetNodeVolume(ULONG node, ULONG)
{
    return mixer_ && node < DRV_MIXER_NODES ? mixer_->volume[node] : 0;
}

void DRV_CALL BridgeAdapterCommon::SetNodeVolume(ULONG node, ULONG, LONG value)
{
    if (mixer_ && node < DRV_MIXER_NODES) mixer_->volume[node] = value;
}

void DRV_CALL BridgeAdapterCommon::ResetMixer()
{
    if (mixer_) drv_mixer_reset(mixer_);
}

// PowerDeviceUnspecified lies below PowerDeviceD0 and is ignored, as is a repeat of the current
// state.
void DRV_CALL BridgeAdapterCommon::PowerChangeState(POWER_STATE state)
{
    DEVICE_POWER_STATE next = state.DeviceState;
    if (next != power_state_ && next >= PowerDeviceD0 && next <= PowerDeviceD3) power_state_ = next;
}

NTSTATUS DRV_CALL BridgeAdapterCommon::QueryPowerChangeState(POWER_STATE) { return STATUS_SUCCESS; }

// Succeeds without changing the capabilities passed in.
NTSTATUS DRV_CALL BridgeAdapterCommon::QueryDeviceCapabilities(PDEVICE_CAPABILITIES) { return STATUS_SUCCESS; }
