#pragma once
// A small WMI of the environment: WQL "SELECT <properties|*> FROM <class>"
// for the few classes the program asks about. ROOT\CIMV2, answered from the
// host (host_facts.h): Win32_BaseBoard (Manufacturer, Product) and
// Win32_Processor (Name, Manufacturer). ROOT\SecurityCenter2, answered from
// the platform profile's "antivirus_products" (a list of display names, none
// by default): AntiVirusProduct (displayName). Stateless; any thread may call.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/wide.h"

namespace platform {

constexpr uint16_t VT_EMPTY = 0;
constexpr uint16_t VT_NULL = 1;
constexpr uint16_t VT_BSTR = 8;

// A VARIANT as far as the classes above need it.
struct Variant {
  uint16_t vt = VT_EMPTY;
  WString bstr;  // when vt is VT_BSTR
};

// One result object: property name (as the class spells it) -> value.
using WmiObject = std::map<WString, Variant>;

// IWbemServices::ExecQuery: the result objects, in order; nothing for an
// unknown namespace, a query that is not a plain SELECT ... FROM ... or an
// unknown class.
std::optional<std::vector<WmiObject>> WmiExecQuery(WStringView name_space, WStringView wql);

// IWbemClassObject::Get: the property, found ignoring case; nothing when the
// object does not have it.
std::optional<Variant> WmiGet(const WmiObject& object, WStringView property);

}  // namespace platform
