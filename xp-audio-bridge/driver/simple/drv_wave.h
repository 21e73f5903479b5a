// The "Wave" subdevice: a WaveCyclic miniport with one render and one capture stream, whose
// DMA channels are the streams themselves and whose copies go through the loopback ring.
#pragma once
#include "drv_adapter.h"
#include "drv_ring_holder.h"

#define DRV_WAVE_PIN_CAPTURE 0
#define DRV_WAVE_PIN_FROM_TOPOLOGY 1
#define DRV_WAVE_PIN_RENDER 2
#define DRV_WAVE_PIN_TO_TOPOLOGY 3
#define DRV_WAVE_DMA_BUFFER_SIZE 0x16000u  // 90,112 bytes

struct BridgeWaveFilterBase {
    PBRIDGEADAPTERCOMMON adapter;
    PPORTWAVECYCLIC port;
    const PCFILTER_DESCRIPTOR *descriptor;
    ULONG notification_interval;  // milliseconds
    ULONG sample_rate;
    PSERVICEGROUP service_group;
    KMUTEX format_mutex;  // guards the sample rate and a stream's format fields
    ULONG max_dma_buffer_size;
    ULONG max_output_streams;
    ULONG max_input_streams;
    ULONG max_total_streams;
    ULONG min_channels;
    ULONG max_channels;
    ULONG min_bits_per_sample;
    ULONG max_bits_per_sample;
    ULONG min_sample_rate;
    ULONG max_sample_rate;
    BridgeRingHolder ring;
};

void drv_wave_filter_construct(BridgeWaveFilterBase *filter);
void drv_wave_filter_destruct(BridgeWaveFilterBase *filter);

extern const PCFILTER_DESCRIPTOR drv_wave_filter_descriptor;

class BridgeWaveMiniport : public IMiniportWaveCyclic, public BridgeUnknownBase {
public:
    explicit BridgeWaveMiniport(PUNKNOWN outer);
    ~BridgeWaveMiniport() override;

    DRV_DELEGATING_UNKNOWN
    NTSTATUS DRV_CALL NonDelegatingQueryInterface(REFIID iid, PVOID *object) override;

    NTSTATUS DRV_CALL GetDescription(PPCFILTER_DESCRIPTOR *description) override;
    NTSTATUS DRV_CALL DataRangeIntersection(ULONG pin, PKSDATARANGE range, PKSDATARANGE matching,
                                            ULONG output_length, PVOID format,
                                            PULONG format_length) override;
    NTSTATUS DRV_CALL Init(PUNKNOWN adapter, PRESOURCELIST resources,
                           PPORTWAVECYCLIC port) override;
    NTSTATUS DRV_CALL NewStream(PMINIPORTWAVECYCLICSTREAM *stream, PUNKNOWN outer, POOL_TYPE pool,
                                ULONG pin, BOOLEAN capture, PKSDATAFORMAT format,
                                PDMACHANNEL *channel, PSERVICEGROUP *group) override;

    BridgeWaveFilterBase filter;
    ULONG capture_open;
    ULONG render_open;
};

class BridgeWaveStream : public IMiniportWaveCyclicStream,
                         public IDmaChannel,
                         public BridgeUnknownBase {
public:
    explicit BridgeWaveStream(PUNKNOWN outer);
    ~BridgeWaveStream() override;

    NTSTATUS Init(BridgeWaveFilterBase *filter, ULONG pin, bool capture, PKSDATAFORMAT format);

    DRV_DELEGATING_UNKNOWN
    NTSTATUS DRV_CALL NonDelegatingQueryInterface(REFIID iid, PVOID *object) override;

    NTSTATUS DRV_CALL SetFormat(PKSDATAFORMAT format) override;
    ULONG DRV_CALL SetNotificationFreq(ULONG interval, PULONG framing_size) override;
    NTSTATUS DRV_CALL SetState(KSSTATE state) override;
    NTSTATUS DRV_CALL GetPosition(PULONG position) override;
    NTSTATUS DRV_CALL NormalizePhysicalPosition(PLONGLONG position) override;
    void DRV_CALL Silence(PVOID buffer, ULONG count) override;

    NTSTATUS DRV_CALL AllocateBuffer(ULONG size, PPHYSICAL_ADDRESS constraint) override;
    void DRV_CALL FreeBuffer() override;
    ULONG DRV_CALL TransferCount() override;
    ULONG DRV_CALL MaximumBufferSize() override;
    ULONG DRV_CALL AllocatedBufferSize() override;
    ULONG DRV_CALL BufferSize() override;
    void DRV_CALL SetBufferSize(ULONG size) override;
    PVOID DRV_CALL SystemAddress() override;
    PPHYSICAL_ADDRESS DRV_CALL PhysicalAddress(PPHYSICAL_ADDRESS result) override;
    PADAPTER_OBJECT DRV_CALL GetAdapterObject() override;
    void DRV_CALL CopyTo(PVOID destination, PVOID source, ULONG count) override;
    void DRV_CALL CopyFrom(PVOID destination, PVOID source, ULONG count) override;

    BridgeWaveFilterBase *filter_ = nullptr;
    bool capture_ = false;
    bool is_16_bit_ = false;
    USHORT block_align_ = 0;
    KSSTATE state_ = KSSTATE_STOP;
    ULONG pin_ = 0xFFFFFFFF;
    PKDPC dpc_ = nullptr;
    PKTIMER timer_ = nullptr;
    bool dma_active_ = false;
    uint32_t dma_position_ = 0;
    PVOID dma_buffer_ = nullptr;
    ULONG dma_buffer_size_ = 0;
    ULONG bytes_per_second_ = 0;
    uint64_t last_time_ = 0;
    uint64_t time_remainder_ = 0;
    uint32_t byte_remainder_ = 0;
    BridgeWaveMiniport *owner_ = nullptr;
};

// Formats: the one accepted format is PCM, 48,000 Hz, 16 bits, 2 channels.
const WAVEFORMATEX *drv_parse_wave_format(const KSDATAFORMAT *format);
NTSTATUS drv_wave_validate_format(const BridgeWaveFilterBase *filter, const KSDATAFORMAT *format);
NTSTATUS drv_wave_check_waveformat(const BridgeWaveFilterBase *filter, const WAVEFORMATEX *format);

// Timers: each running stream's timer makes the port service the filter's streams.
void DRV_CALL drv_stream_timer_dpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2);
void drv_stream_cancel_timer(PKTIMER timer, PKDPC dpc);

NTSTATUS DRV_CALL drv_wave_property_handler(PPCPROPERTY_REQUEST request);
NTSTATUS drv_wave_component_id(PPCPROPERTY_REQUEST request);
NTSTATUS drv_wave_proposed_format(PPCPROPERTY_REQUEST request);

NTSTATUS drv_new_wave_miniport(PUNKNOWN *out, REFCLSID class_id, PUNKNOWN outer, POOL_TYPE pool);
// The miniport keeps the port it was given in Init, and the port keeps the miniport until the
// port class driver tears the subdevice down. A port that never got registered is never torn
// down: the miniport lets go of it here so that the last release frees both.
void drv_wave_miniport_release_port(PUNKNOWN miniport);
