#pragma once
#include <cstdint>

#include "platform/wide.h"

// Compares dotted versions field by field as unsigned 64-bit numbers:
// -1 when a is older than b, 0 when equal, 1 when newer. Only a's fields are
// compared: fields that b has beyond them do not count ("1.2" equals
// "1.2.3"), while a field that b lacks loses like a field that is no number
// ("1.2.3" is newer than "1.2", and so is "1.2.0"). A field that is not a
// number (empty, no digits, beyond 64 bits) loses against a number; two such
// fields count as equal. So the comparison is not symmetric: the callers put
// the installed version first and the release they ask about second.
int32_t CompareVersion(WStringView a, WStringView b);
