#pragma once
#include <cstdint>

#include "platform/wide.h"

// Compares dotted versions field by field as unsigned 64-bit numbers:
// -1 when a is older than b, 0 when equal, 1 when newer. A field that one
// version lacks counts as 0, so "1.2" < "1.2.3" and "1.2" == "1.2.0". A field
// that is not a number (empty, no digits, beyond 64 bits) loses against a
// number; two such fields count as equal. Antisymmetric:
// CompareVersion(a, b) == -CompareVersion(b, a).
int32_t CompareVersion(WStringView a, WStringView b);
