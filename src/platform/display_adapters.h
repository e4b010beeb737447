#pragma once
// The machine's display adapters, as SetupAPI lists the present devices of
// the display class: the PCI devices of base class 0x03 below
// $PELRIN_HOST_ROOT/sys/bus/pci/devices, in the order of their bus
// addresses.
//
// Stateless; any thread.
#include <vector>

#include "platform/wide.h"

namespace platform {

struct DisplayAdapter {
  // SPDRP_HARDWAREID's first string: "PCI\VEN_10DE&DEV_2684&SUBSYS_16F110DE&REV_A1"
  // (upper-case hex, as Windows writes it).
  WString hardware_id;
  // SPDRP_DEVICEDESC: the device's name from the PCI id database
  // (usr/share/misc/pci.ids or usr/share/hwdata/pci.ids below the host root)
  // when it is there, else "PCI display adapter VVVV:DDDD".
  WString description;
  // The kernel driver bound to the device ("nvidia"); empty when none.
  WString driver;
  // The driver module's version (sys/module/<driver>/version); empty when
  // the module states none. Linux drivers carry no date.
  WString driver_version;
};

std::vector<DisplayAdapter> ListDisplayAdapters();

}  // namespace platform
