// Fixture for the Plug and Play tests: one expander whose PnP requests are
// sent as the PnP manager sends them (IoStatus.Status STATUS_NOT_SUPPORTED)
// with a recognisable IoStatus.Information, so that a change to it shows.
#pragma once

#include "driver_fixture.h"
#include "kmodel/resources.h"

#include <cstdio>
#include <string>
#include <vector>

constexpr ULONG_PTR kInformation = 0x55;

// A status as the trace prints it (%x).
inline std::string Hex(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(status));
    return text;
}

class PnpTest : public DeviceTest {
protected:
    // A PnP request for the FDO; a capabilities query carries `caps_`.
    PIRP NewPnpIrp(UCHAR minor)
    {
        PIRP irp = NewIrp(IRP_MJ_PNP, minor);
        irp->IoStatus.Information = kInformation;
        if (minor == IRP_MN_QUERY_CAPABILITIES) {
            caps_ = DEVICE_CAPABILITIES{};
            caps_.Size = sizeof(DEVICE_CAPABILITIES);
            caps_.Version = 1;
            kmodel::FirstLocation(irp)->Parameters.DeviceCapabilities.Capabilities = &caps_;
        }
        return irp;
    }

    // Sends a start request and expects the device to start.
    void Start()
    {
        ASSERT_EQ(STATUS_SUCCESS, Send(NewPnpIrp(IRP_MN_START_DEVICE)));
        ASSERT_EQ(Started, ext_->PnpState);
        kmodel::ClearTrace();
    }

    // The latest request of a minor function that reached the PDO.
    const kmodel::PdoRequest* LastAtPdo(UCHAR minor)
    {
        seen_ = pdo_->Requests();
        for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
            if (it->major == IRP_MJ_PNP && it->minor == minor) return &*it;
        }
        return nullptr;
    }

    // The PnP dispatch routine's entry and exit lines for one request.
    static ExpectedLine Entry(PIRP irp)
    {
        return {DBG_TRACE, "Kelvo_x64PnpDispatch++. IRP " + Ptr(irp)};
    }
    static ExpectedLine Exit(PIRP irp, NTSTATUS status, ULONG level = DBG_TRACE)
    {
        return {level, "Kelvo_x64PnpDispatch--. IRP " + Ptr(irp) + " STATUS " + Hex(status)};
    }

    DEVICE_CAPABILITIES caps_{};
    std::vector<kmodel::PdoRequest> seen_;
};
