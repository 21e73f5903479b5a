// Interface, class and property-set ids the driver compares and hands out. The KS and audio
// ids declared by ks.h and ksmedia.h are defined in drv_guids.cpp as well.
#pragma once
#include "drv_os.h"

#define DRV_GUID extern "C" const GUID

#if !defined(QV_DRV_USER_MODE)
DRV_GUID IID_IUnknown;
#endif
DRV_GUID IID_IPort;
DRV_GUID IID_IMiniport;
DRV_GUID IID_IPortWaveCyclic;
DRV_GUID CLSID_PortWaveCyclic;
DRV_GUID IID_IMiniportWaveCyclic;
DRV_GUID IID_IMiniportWaveCyclicStream;
DRV_GUID IID_IPortTopology;
DRV_GUID CLSID_PortTopology;
DRV_GUID IID_IMiniportTopology;
DRV_GUID IID_IDmaChannel;
DRV_GUID IID_IServiceSink;
DRV_GUID IID_IServiceGroup;
DRV_GUID IID_IAdapterPowerManagement;
DRV_GUID IID_IBridgeAdapterCommon;

DRV_GUID KSPROPSETID_Jack;
#define KSPROPERTY_JACK_DESCRIPTION 1

// The wave filter's KSCOMPONENTID; the INF names the name id "Quorvesti System Audio".
DRV_GUID DRV_PRODUCT_GUID;
DRV_GUID DRV_NAME_GUID;

// Every interface and property-set comparison goes through this.
bool drv_guid_equal(const GUID &a, const GUID &b);
