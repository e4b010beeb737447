#pragma once
// Text forms of registry values for the reg tool: the data argument of
// "add", the one-line form of "query" and the .reg form of "export".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace regtool {

// REG_SZ -> 1 ...; nothing for an unknown name.
std::optional<std::uint32_t> TypeFromName(const std::string& name);
std::string TypeName(std::uint32_t type);

// The bytes "add" stores for `data` of `type`: texts as UTF-16 with their
// zero, REG_MULTI_SZ split at the two characters "\0", numbers in decimal
// or 0x-hex, binary as hex digits. Nothing when `data` does not fit the type.
std::optional<std::vector<std::uint8_t>> ParseData(std::uint32_t type, const std::string& data);

// "query" form of a value's data.
std::string QueryText(std::uint32_t type, const std::vector<std::uint8_t>& data);

// One "export" line for a value ("name"=..., @=... for the default value).
std::string ExportLine(const std::string& name, std::uint32_t type, const std::vector<std::uint8_t>& data);

}  // namespace regtool
