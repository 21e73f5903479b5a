// The adapter object both miniports share: device object, power state, the wave port and
// service group, and the stored (never applied) mixer values of the topology.
#pragma once
#include "drv_unknown.h"

// Sizes both node arrays and bounds the index checks in the accessors, so the two stay in step
// when it changes.
#define DRV_MIXER_NODES 20

// Derives from IUnknown so that the adapter can be passed as a plain PUNKNOWN, as
// drv_install_subdevice does, and found again by QueryInterface.
struct IBridgeAdapterCommon : IUnknown {
    virtual NTSTATUS DRV_CALL Init(PDEVICE_OBJECT device) = 0;
    virtual PDEVICE_OBJECT DRV_CALL GetDeviceObject() = 0;
    virtual void DRV_CALL SetWaveServiceGroup(PSERVICEGROUP group) = 0;
    // Gives the address of the field, not the port. Whoever stores an interface there hands its
    // reference over to the adapter.
    virtual PUNKNOWN *DRV_CALL WavePortSlot() = 0;
    virtual BOOL DRV_CALL GetDevSpecificBool() = 0;
    virtual void DRV_CALL SetDevSpecificBool(BOOL value) = 0;
    virtual INT DRV_CALL GetDevSpecificInt() = 0;
    virtual void DRV_CALL SetDevSpecificInt(INT value) = 0;
    virtual UINT DRV_CALL GetDevSpecificUint() = 0;
    virtual void DRV_CALL SetDevSpecificUint(UINT value) = 0;
    virtual BOOL DRV_CALL GetNodeMute(ULONG node) = 0;
    virtual void DRV_CALL SetNodeMute(ULONG node, BOOL value) = 0;
    virtual ULONG DRV_CALL GetMuxSource() = 0;
    virtual void DRV_CALL SetMuxSource(ULONG source) = 0;
    virtual LONG DRV_CALL GetNodeVolume(ULONG node, ULONG channel) = 0;
    virtual void DRV_CALL SetNodeVolume(ULONG node, ULONG channel, LONG value) = 0;
    virtual void DRV_CALL ResetMixer() = 0;
};
typedef IBridgeAdapterCommon *PBRIDGEADAPTERCOMMON;

struct BridgeMixerState {
    // Test for nonzero, not for TRUE: after a reset an entry holds 0x01010101.
    BOOL mute[DRV_MIXER_NODES];
    // 65536 units make one decibel, so -65536 is -1 dB and -655360 is -10 dB.
    LONG volume[DRV_MIXER_NODES];  // 16.16 fixed-point decibels
    ULONG mux_source;
    BOOL dev_specific_bool;
    INT dev_specific_int;
    UINT dev_specific_uint;
};

void drv_mixer_reset(BridgeMixerState *mixer);

// Two of the bases each bring their own IUnknown, so conversions to PUNKNOWN have to name the base
// they go through.
class BridgeAdapterCommon : public IBridgeAdapterCommon,
                            public IAdapterPowerManagement,
                            public BridgeUnknownBase {
public:
    // The outer unknown is for aggregation; drv_start_device passes null.
    explicit BridgeAdapterCommon(PUNKNOWN outer) : BridgeUnknownBase(outer) {}
    ~BridgeAdapterCommon() override;

    DRV_DELEGATING_UNKNOWN
    NTSTATUS DRV_CALL NonDelegatingQueryInterface(REFIID iid, PVOID *object) override;

    NTSTATUS DRV_CALL Init(PDEVICE_OBJECT device) override;
    PDEVICE_OBJECT DRV_CALL GetDeviceObject() override;
    void DRV_CALL SetWaveServiceGroup(PSERVICEGROUP group) override;
    PUNKNOWN *DRV_CALL WavePortSlot() override;
    BOOL DRV_CALL GetDevSpecificBool() override;
    void DRV_CALL SetDevSpecificBool(BOOL value) override;
    INT DRV_CALL GetDevSpecificInt() override;
    void DRV_CALL SetDevSpecificInt(INT value) override;
    UINT DRV_CALL GetDevSpecificUint() override;
    void DRV_CALL SetDevSpecificUint(UINT value) override;
    BOOL DRV_CALL GetNodeMute(ULONG node) override;
    void DRV_CALL SetNodeMute(ULONG node, BOOL value) override;
    ULONG DRV_CALL GetMuxSource() override;
    void DRV_CALL SetMuxSource(ULONG source) override;
    LONG DRV_CALL GetNodeVolume(ULONG node, ULONG channel) override;
    void DRV_CALL SetNodeVolume(ULONG node, ULONG channel, LONG value) override;
    void DRV_CALL ResetMixer() override;

    void DRV_CALL PowerChangeState(POWER_STATE state) override;
    NTSTATUS DRV_CALL QueryPowerChangeState(POWER_STATE state) override;
    NTSTATUS DRV_CALL QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override;

    // Not in the interface, so it needs a pointer to the class itself. Reads
    // PowerDeviceUnspecified until Init sets D0.
    DEVICE_POWER_STATE power_state() const { return power_state_; }

private:
    // Counted reference, written from outside through WavePortSlot and released by the destructor.
    PUNKNOWN wave_port_ = nullptr;
    PSERVICEGROUP wave_service_group_ = nullptr;
    // Borrowed: no reference is taken in Init or dropped in the destructor.
    PDEVICE_OBJECT device_ = nullptr;
    DEVICE_POWER_STATE power_state_ = PowerDeviceUnspecified;
    // Owned by the adapter and null until Init succeeds, which is why the accessors test it.
    BridgeMixerState *mixer_ = nullptr;
};

// On success the caller owns one reference and still has to call Init through the adapter
// interface.
NTSTATUS drv_new_adapter_common(PUNKNOWN *out, REFCLSID class_id, PUNKNOWN outer, POOL_TYPE pool);
