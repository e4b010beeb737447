/*
 * Keeps a process-wide list of embedded resource tables, which ResourceTableRegistration fills
 * during static initialisation and tests prune, and looks resources up in it. FindResourceW turns
 * its type and name arguments into the same "#<id>" or upper-case keys the tables hold, then scans
 * the tables under the mutex. The handle it returns is the table entry itself, so SizeofResource,
 * LoadResource and LockResource only read or pass on its fields.
 */
#include "platform/resources.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/win_error.h"

namespace platform {
namespace {

struct Table {
  const EmbeddedResource* entries;
  std::size_t count;
};

// Function-local statics are built on first use, so registrations running in other translation
// units' static initialisers find them ready.
std::mutex& TablesMutex() {
  static std::mutex mu;
  return mu;
}
std::vector<Table>& Tables() {
  static std::vector<Table> tables;
  return tables;
}

// The "#<id>" or upper-case text form of a type or name argument.
std::string Key(LPCWSTR p) {
  if (IS_INTRESOURCE(p)) return '#' + std::to_string(reinterpret_cast<std::uintptr_t>(p));
  WString text(p);
  // A "#" followed only by digits is the same as the integer id, so "#0123" gives "#123". Once id
  // passes 0xFFFF the text is not an id: "#70000" falls through and is keyed as the upper-case
  // text "#70000". A lone "#" is keyed as text too.
  if (text.size() > 1 && text[0] == u'#') {
    std::uint32_t id = 0;
    bool digits = true;
    for (size_t i = 1; i < text.size() && digits; ++i) {
      if (text[i] < u'0' || text[i] > u'9' || id > 0xFFFF) digits = false;
      else id = id * 10 + (text[i] - u'0');
    }
    if (digits && id <= 0xFFFF) return '#' + std::to_string(id);
  }
  return ToUtf8(ToUpperNoLocale(text));
}

}  // namespace

ResourceTableRegistration::ResourceTableRegistration(const EmbeddedResource* table, std::size_t count) {
  std::lock_guard lock(TablesMutex());
  Tables().push_back({table, count});
}

void RemoveResourceTableForTesting(const EmbeddedResource* table) {
  std::lock_guard lock(TablesMutex());
  std::erase_if(Tables(), [table](const Table& t) { return t.entries == table; });
}

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type, std::uint32_t* error) {
  std::uint32_t unused = 0;
  std::uint32_t& err = error ? *error : unused;
  err = ERROR_SUCCESS;
  // Only the main module holds resources. A null module gives ERROR_INVALID_HANDLE; any other
  // module, or a null name or type, gives ERROR_RESOURCE_TYPE_NOT_FOUND.
  if (module != GetModuleHandleW(nullptr) || name == nullptr || type == nullptr) {
    err = module == nullptr ? ERROR_INVALID_HANDLE : ERROR_RESOURCE_TYPE_NOT_FOUND;
    return nullptr;
  }
  const std::string type_key = Key(type);
  const std::string name_key = Key(name);
  bool type_seen = false;
  std::lock_guard lock(TablesMutex());
  // Tables are searched in registration order and the first entry matching both keys wins;
  // type_seen tells a missing name apart from a missing type.
  for (const Table& t : Tables()) {
    for (std::size_t i = 0; i < t.count; ++i) {
      const EmbeddedResource& r = t.entries[i];
      if (type_key != r.type) continue;
      type_seen = true;
      if (name_key == r.name) return &r;
    }
  }
  err = type_seen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND;
  return nullptr;
}

std::uint32_t SizeofResource(HMODULE module, HRSRC resource) {
  if (module == nullptr || resource == nullptr) return 0;
  return static_cast<std::uint32_t>(resource->size);
}

HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
  if (module == nullptr || resource == nullptr) return nullptr;
  // The pointer is the embedded bytes themselves; const is cast away only to fit HGLOBAL.
  return const_cast<unsigned char*>(resource->data);
}

void* LockResource(HGLOBAL loaded) { return loaded; }

bool FreeResource(HGLOBAL) { return false; }

}  // namespace platform
