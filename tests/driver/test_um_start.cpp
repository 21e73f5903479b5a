// Driver entry, device start and removal, the adapter object and the object model.
#include "driver_world.h"

namespace {

using Names = std::vector<std::wstring>;

}  // namespace

// A start that works leaves a fixed picture behind, and this test pins it. The connections are
// compared by index, so their order counts too: topology pin 5 to wave pin 1 first, then wave pin
// 3 back to topology pin 0.
TEST_F(DriverWorld, StartBuildsTwoSubdevicesConnectedBothWays)
{
    ASSERT_EQ(load_and_start(), STATUS_SUCCESS);
    EXPECT_EQ(um_portcls_max_objects(), 3u);
    EXPECT_EQ(um_portcls_extension_size(), 0u);
    EXPECT_EQ(subdevice_names(), (Names{L"Topology", L"Wave"}));
    PUNKNOWN topology_port = um_portcls_subdevice(L"Topology");
    PUNKNOWN wave_port = um_portcls_subdevice(L"Wave");
    const auto &c = um_portcls_connections();
    // Fatal on purpose: c[0] and c[1] are read next, and a shorter list would be read past its
    // end.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].from, topology_port);
    EXPECT_EQ(c[0].from_pin, 5u);
    EXPECT_EQ(c[0].to, wave_port);
    EXPECT_EQ(c[0].to_pin, 1u);
    EXPECT_EQ(c[1].from, wave_port);
    EXPECT_EQ(c[1].from_pin, 3u);
    EXPECT_EQ(c[1].to, topology_port);
    EXPECT_EQ(c[1].to_pin, 0u);
    EXPECT_EQ(um_portcls_power_device(), &device);
    ASSERT_NE(wave(), nullptr);
    ASSERT_NE(topology(), nullptr);
    // The adapter keeps the wave port, which is the registered one.
    PBRIDGEADAPTERCOMMON adapter = wave()->filter.adapter;
    EXPECT_EQ(*adapter->WavePortSlot(), wave_port);
    EXPECT_EQ(adapter->GetDeviceObject(), &device);
    EXPECT_EQ(topology()->base.adapter, adapter);
    // Objects sit in non-paged pool under their tags: adapter and miniports "PcCr", mixer "MSVD".
    EXPECT_EQ(um_pool_live_count(DRV_TAG_OBJECT), 3u);
    EXPECT_EQ(um_pool_live_count(DRV_TAG_STREAM), 1u);
    // The total equals 3 + 1, so no block under a third tag is alive after the start.
    EXPECT_EQ(um_pool_live_count(), 4u);
}

// Each row makes one port-class call fail and records how far the start had got. The rows follow
// the order of the start, so the registered names grow from none to Topology to both as the
// failing call moves later.
TEST_F(DriverWorld, PortClassFailuresFailTheStartAndLeaveNothing)
{
    struct Case {
        const char *call;
        const wchar_t *detail;
        // Matching calls let through before the failing one. With skip 1 the first connection
        // succeeds and the second fails, so that row expects one connection.
        int skip;
        // Subdevices registered before the failure stay listed when the start returns, so this is
        // not empty for the later rows.
        Names registered;
        size_t connections;
    } cases[] = {
        {"PcRegisterAdapterPowerManagement", nullptr, 0, {}, 0},
        {"PcNewPort", L"topology", 0, {}, 0},
        {"PortInit", L"topology", 0, {}, 0},
        {"PcRegisterSubdevice", L"Topology", 0, {}, 0},
        {"PcNewPort", L"wave", 0, {L"Topology"}, 0},
        {"PcNewServiceGroup", nullptr, 0, {L"Topology"}, 0},
        {"PortInit", L"wave", 0, {L"Topology"}, 0},
        {"PcRegisterSubdevice", L"Wave", 0, {L"Topology"}, 0},
        {"PcRegisterPhysicalConnection", nullptr, 0, {L"Topology", L"Wave"}, 0},
        {"PcRegisterPhysicalConnection", nullptr, 1, {L"Topology", L"Wave"}, 1},
    };
    // Comparing with this exact status shows that the start hands on what the failed call returned
    // and does not put a status of its own in its place.
    const NTSTATUS injected = (NTSTATUS)0xC0000123;
    for (const Case &c : cases) {
        std::wstring detail = c.detail ? c.detail : L"";
        SCOPED_TRACE(std::string(c.call) + " " + std::string(detail.begin(), detail.end()) + " skip " +
                     std::to_string(c.skip));
        // All rows share one fixture, so both worlds are reset first, and the failure is armed
        // last, right before the start it is meant for.
        um_portcls_reset();
        um_kernel_reset();
        um_portcls_fail(c.call, c.detail, injected, c.skip);
        EXPECT_EQ(load_and_start(), injected);
        EXPECT_EQ(subdevice_names(), c.registered);
        EXPECT_EQ(um_portcls_connections().size(), c.connections);
        // The leak counts are taken after the removal, because a failed start may leave registered
        // subdevices that still hold objects. Violations are checked inside the loop since the
        // next row's um_kernel_reset forgets them.
        um_portcls_remove_device();
        EXPECT_EQ(um_pool_live_count(), 0u);
        EXPECT_EQ(um_portcls_live_objects(), 0);
        EXPECT_EQ(um_violation_count(), 0u) << violations_text();
    }
}

TEST_F(DriverWorld, PoolExhaustedAtEachAllocationOfTheStart)
{
    ASSERT_EQ(load_and_start(), STATUS_SUCCESS);
    size_t allocations = um_pool_allocation_count();
    // The count must be exactly four, because expected below has one entry for each allocation and
    // is indexed by k.
    ASSERT_EQ(allocations, 4u);  // adapter, mixer state, topology miniport, wave miniport
    um_portcls_remove_device();
    // Names registered when allocation k fails. The wave miniport is allocated last, after the
    // topology was registered, so only k = 3 leaves a name.
    const Names expected[] = {{}, {}, {}, {L"Topology"}};
    for (size_t k = 0; k < allocations; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        um_portcls_reset();
        um_kernel_reset();
        // The index counts from the last um_kernel_reset, so k alone names the allocation here.
        um_pool_fail_at((long)k);
        EXPECT_EQ(load_and_start(), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(subdevice_names(), expected[k]);
        EXPECT_TRUE(um_portcls_connections().empty());
        um_portcls_remove_device();
        EXPECT_EQ(um_pool_live_count(), 0u);
        EXPECT_EQ(um_portcls_live_objects(), 0);
    }
}

TEST_F(DriverWorld, DriverEntryAndAddDevicePassPortClassResultsOn)
{
    UNICODE_STRING path = {0, 0, nullptr};
    // An injected failure is used up by one call: the first DriverEntry gets it, and the second
    // succeeds with no reset between them. The same holds for PcAddAdapterDevice below.
    um_portcls_fail("PcInitializeAdapterDriver", nullptr, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(DriverEntry(&driver, &path), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(DriverEntry(&driver, &path), STATUS_SUCCESS);
    ASSERT_EQ(um_portcls_add_device_routine(), &drv_add_device);
    um_portcls_fail("PcAddAdapterDevice", nullptr, STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_EQ(drv_add_device(&driver, &physical_device), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_EQ(drv_add_device(&driver, &physical_device), STATUS_SUCCESS);
    EXPECT_EQ(um_portcls_start_routine(), &drv_start_device);
}

TEST_F(DriverWorld, MixerStartsAsResetAndIgnoresNodesBeyondTwenty)
{
    ASSERT_EQ(load_and_start(), STATUS_SUCCESS);
    PBRIDGEADAPTERCOMMON a = topology()->base.adapter;
    EXPECT_EQ(a->GetNodeVolume(0, 0), -1);
    EXPECT_EQ(a->GetNodeMute(1), 0x01010101);
    EXPECT_EQ(a->GetMuxSource(), 3u);  // the topology's Init chose the microphone pin
    EXPECT_EQ(a->GetDevSpecificInt(), 0);
    // Nodes run from 0 to 19, so 19 is the last one stored and 20 is dropped. The value is written
    // through channel 0 and read through channel 1, which shows that the channels of a node share
    // it. A node out of range reads as 0, not as the reset value -1.
    a->SetNodeVolume(19, 0, -5);
    a->SetNodeVolume(20, 0, -5);
    EXPECT_EQ(a->GetNodeVolume(19, 1), -5);
    EXPECT_EQ(a->GetNodeVolume(20, 0), 0);
    a->SetNodeMute(25, 0);
    EXPECT_EQ(a->GetNodeMute(25), 0);
    a->SetDevSpecificUint(0xFFFFFFFF);
    a->ResetMixer();
    EXPECT_EQ(a->GetNodeVolume(19, 0), -1);
    // ResetMixer itself selects 2; the 3 seen after the start came from the topology's Init.
    EXPECT_EQ(a->GetMuxSource(), 2u);
    EXPECT_EQ(a->GetDevSpecificUint(), 0xFFFFFFFFu);  // reset leaves the device-specific values
}

TEST_F(DriverWorld, PowerStatesAreStoredWhenValid)
{
    ASSERT_EQ(load_and_start(), STATUS_SUCCESS);
    PADAPTERPOWERMANAGEMENT power = um_portcls_power();
    ASSERT_NE(power, nullptr);
    BridgeAdapterCommon *adapter = static_cast<BridgeAdapterCommon *>(power);
    EXPECT_EQ(adapter->power_state(), PowerDeviceD0);
    struct Case {
        // An int, so that the table can hold 5, one past PowerDeviceD3, which is 4.
        int state;
        DEVICE_POWER_STATE after;
    } cases[] = {{PowerDeviceD3, PowerDeviceD3}, {PowerDeviceD0, PowerDeviceD0}, {5, PowerDeviceD0},
                 {PowerDeviceUnspecified, PowerDeviceD0}, {PowerDeviceD2, PowerDeviceD2}};
    // The rows build on each other: D3 is stored, then D0, then 5 and Unspecified are ignored and
    // leave D0, then D2 is stored. The query succeeds for every row, even for a state that
    // PowerChangeState ignores.
    for (const Case &c : cases) {
        POWER_STATE s;
        s.DeviceState = (DEVICE_POWER_STATE)c.state;
        power->PowerChangeState(s);
        EXPECT_EQ(adapter->power_state(), c.after) << c.state;
        EXPECT_EQ(power->QueryPowerChangeState(s), STATUS_SUCCESS);
    }
    DEVICE_CAPABILITIES caps{0x5A5A};
    EXPECT_EQ(power->QueryDeviceCapabilities(&caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.tag, 0x5A5Au);
}

TEST_F(DriverWorld, QueriesAnswerTheirInterfacesWithOneSharedCount)
{
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(drv_new_adapter_common(&unknown, IID_IBridgeAdapterCommon, nullptr, NonPagedPool),
              STATUS_SUCCESS);
    struct Case {
        const GUID *iid;
        bool answered;
    } cases[] = {{&IID_IUnknown, true}, {&IID_IBridgeAdapterCommon, true},
                 {&IID_IAdapterPowerManagement, true}, {&IID_IMiniport, false},
                 {&IID_IDmaChannel, false}};
    for (const Case &c : cases) {
        // Starts as a non-null value, so a null afterwards proves that the refused query wrote it.
        PVOID object = reinterpret_cast<PVOID>(1);
        NTSTATUS status = unknown->QueryInterface(*c.iid, &object);
        if (c.answered) {
            ASSERT_EQ(status, STATUS_SUCCESS);
            ASSERT_NE(object, nullptr);
            // Any interface of the object releases the one count.
            EXPECT_EQ(static_cast<PUNKNOWN>(object)->Release(), 1u);
        } else {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(object, nullptr);
        }
    }
    // The count runs 1 from creation, 2 from this query, 3 from AddRef, then 2, 1 and 0. The
    // releases go through both interfaces, and the pool block lives until the last one.
    PVOID power = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IAdapterPowerManagement, &power), STATUS_SUCCESS);
    EXPECT_EQ(unknown->AddRef(), 3u);
    EXPECT_EQ(static_cast<PADAPTERPOWERMANAGEMENT>(power)->Release(), 2u);
    EXPECT_EQ(unknown->Release(), 1u);
    EXPECT_EQ(um_pool_live_count(), 1u);
    EXPECT_EQ(unknown->Release(), 0u);
    EXPECT_EQ(um_pool_live_count(), 0u);
}

namespace {

// A service group that, while it goes away, briefly holds the adapter that releases it.
class TouchingGroup : public IServiceGroup {
public:
    explicit TouchingGroup(PUNKNOWN adapter) : adapter_(adapter) {}
    HRESULT __stdcall QueryInterface(REFIID, void **object) override
    {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG __stdcall AddRef() override { return ++refs_; }
    // When the count reaches 0 the adapter is already being destroyed, so this pair takes its
    // count up from zero and back. Without a guard in the adapter, that second drop to zero would
    // start another delete. The group itself lives on the stack and frees nothing.
    ULONG __stdcall Release() override
    {
        if (--refs_ == 0) {
            adapter_->AddRef();
            adapter_->Release();
            ++destroyed;
        }
        return refs_;
    }
    void __stdcall RequestService() override {}
    NTSTATUS __stdcall AddMember(PSERVICESINK) override { return STATUS_SUCCESS; }
    void __stdcall RemoveMember(PSERVICESINK) override {}
    void __stdcall SupportDelayedService() override {}
    void __stdcall RequestDelayedService(ULONGLONG) override {}
    void __stdcall CancelDelayedService() override {}
    int destroyed = 0;

private:
    // Held without a reference. A counted one would keep the adapter from ever reaching zero in
    // the test below.
    PUNKNOWN adapter_;
    ULONG refs_ = 1;
};

}  // namespace

TEST_F(DriverWorld, LastReleaseDeletesOnceEvenWhenTheDestructorLeadsBack)
{
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(drv_new_adapter_common(&unknown, IID_IBridgeAdapterCommon, nullptr, NonPagedPool),
              STATUS_SUCCESS);
    PBRIDGEADAPTERCOMMON adapter = static_cast<PBRIDGEADAPTERCOMMON>(unknown);
    ASSERT_EQ(adapter->Init(&device), STATUS_SUCCESS);
    TouchingGroup group(unknown);
    // The adapter takes its own reference here, which is why the group survives the Release that
    // follows.
    adapter->SetWaveServiceGroup(&group);
    group.Release();  // the adapter holds the last reference of the group
    EXPECT_EQ(group.destroyed, 0);
    EXPECT_EQ(unknown->Release(), 0u);
    EXPECT_EQ(group.destroyed, 1);
    EXPECT_EQ(um_pool_live_count(), 0u);  // a second delete would show as a violation
}

TEST_F(DriverWorld, CreatorsReportExhaustedPool)
{
    DrvMiniportCreator creators[] = {drv_new_adapter_common, drv_new_topology_miniport,
                                     drv_new_wave_miniport};
    for (DrvMiniportCreator create : creators) {
        um_kernel_reset();
        // Index 0 is the first allocation after the reset. Once it has failed, the second create
        // goes through without disarming anything.
        um_pool_fail_at(0);
        PUNKNOWN out = reinterpret_cast<PUNKNOWN>(1);
        EXPECT_EQ(create(&out, IID_IUnknown, nullptr, NonPagedPool), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(um_pool_live_count(), 0u);
        ASSERT_EQ(create(&out, IID_IUnknown, nullptr, PagedPool), STATUS_SUCCESS);
        POOL_TYPE pool;
        ULONG tag;
        ASSERT_TRUE(um_pool_contains(out, &pool, &tag));
        EXPECT_EQ(pool, PagedPool);  // as asked
        EXPECT_EQ(tag, DRV_TAG_OBJECT);
        EXPECT_EQ(out->Release(), 0u);
    }
}

TEST_F(DriverWorld, PageableCodeAtDispatchLevelIsNoticed)
{
    ASSERT_EQ(load_and_start(), STATUS_SUCCESS);
    PPCFILTER_DESCRIPTOR description = nullptr;
    um_set_irql(DISPATCH_LEVEL);
    // Code that may be paged out must not run at DISPATCH_LEVEL, where a page fault cannot be
    // served. The call still returns in this test world and is recorded as a violation under its
    // name.
    wave()->GetDescription(&description);
    um_set_irql(PASSIVE_LEVEL);
    ASSERT_EQ(um_violation_count(), 1u);
    EXPECT_NE(std::string(um_violation(0)).find("GetDescription"), std::string::npos);
    // The device goes and the pool is counted before the reset, so that the reset cannot hide a
    // leak.
    um_portcls_remove_device();
    ASSERT_EQ(um_pool_live_count(), 0u);
    um_kernel_reset();  // forget the violation this test caused on purpose
}
