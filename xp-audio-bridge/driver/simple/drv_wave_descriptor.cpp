// The wave filter as the port class driver publishes it. All constant data, initialised at
// compile time (no code runs to build it).
#include "drv_wave.h"
#include "drv_guids.h"

// One exact format is offered: 2 channels at most, 16 to 16 bits, 48,000 to 48,000 Hz.
// BridgeWaveMiniport::Init sets matching limits for validation, so a change here has to be made
// there too, or the filter would advertise formats that NewStream refuses.
static const KSDATARANGE_AUDIO pcm_range = {
    {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
      {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_PCM)}, {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)}}},
    2, 16, 16, 48000, 48000};

static const KSDATARANGE analog_range = {
    {sizeof(KSDATARANGE), 0, 0, 0, {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
     {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG)}, {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}}};

static PKSDATARANGE const pcm_ranges[] = {const_cast<PKSDATARANGE>(&pcm_range.DataRange)};
static PKSDATARANGE const analog_ranges[] = {const_cast<PKSDATARANGE>(&analog_range)};

// A pin's id is its index here, so the order has to follow the DRV_WAVE_PIN_ constants. The two
// streaming pins allow one instance each, in line with the open flags that NewStream checks; the
// two analog pins allow none, as they are only wired to the topology filter.
static const PCPIN_DESCRIPTOR pins[] = {
    {1, 1, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, pcm_ranges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK,
      &KSCATEGORY_AUDIO, &KSAUDFNAME_RECORDING_CONTROL}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, analog_ranges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE,
      &KSCATEGORY_AUDIO, nullptr}},
    {1, 1, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, pcm_ranges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK,
      &KSCATEGORY_AUDIO, nullptr}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, analog_ranges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE,
      &KSCATEGORY_AUDIO, nullptr}},
};

// The connections name a node by its index here: capture runs from filter pin 1 through node 0 to
// pin 0, render from pin 2 through node 1 to pin 3. Reordering the nodes would swap the two
// converters.
static const PCNODE_DESCRIPTOR nodes[] = {
    {0, nullptr, &KSNODETYPE_ADC, nullptr},
    {0, nullptr, &KSNODETYPE_DAC, nullptr},
};

// A node's pin 1 is its input and pin 0 its output.
static const PCCONNECTION_DESCRIPTOR connections[] = {
    {PCFILTER_NODE, DRV_WAVE_PIN_FROM_TOPOLOGY, 0, 1},
    {0, 0, PCFILTER_NODE, DRV_WAVE_PIN_CAPTURE},
    {PCFILTER_NODE, DRV_WAVE_PIN_RENDER, 1, 1},
    {1, 0, PCFILTER_NODE, DRV_WAVE_PIN_TO_TOPOLOGY},
};

// Both entries share one handler that tells them apart by id alone, so an entry added from another
// set needs an id not yet used here.
static const PCPROPERTY_ITEM filter_properties[] = {
    {&KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, drv_wave_property_handler},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT,
     PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, drv_wave_property_handler},
};

static const PCAUTOMATION_TABLE filter_automation = {
    sizeof(PCPROPERTY_ITEM), sizeof(filter_properties) / sizeof(filter_properties[0]),
    filter_properties, 0, 0, nullptr, 0, 0, nullptr, 0};

// GetDescription hands out this very object, not a copy, so it and the tables it points to need
// static lifetime.
const PCFILTER_DESCRIPTOR drv_wave_filter_descriptor = {
    0, &filter_automation,
    sizeof(PCPIN_DESCRIPTOR), sizeof(pins) / sizeof(pins[0]), pins,
    sizeof(PCNODE_DESCRIPTOR), sizeof(nodes) / sizeof(nodes[0]), nodes,
    sizeof(connections) / sizeof(connections[0]), connections,
    0, nullptr};
