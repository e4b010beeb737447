// reg: prepares and inspects the registry of an environment root, in the
// manner of the Windows reg command.
//
//   reg [--root DIR] query  KEY [/v NAME | /ve] [/s]
//   reg [--root DIR] add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
//   reg [--root DIR] delete KEY [/v NAME | /ve | /va] [/f]
//   reg [--root DIR] export KEY [FILE]
//
// KEY starts with HKLM, HKCU, HKCR or their long names. Without --root the
// environment root is $PELRIN_WINROOT (or its default). "export" writes the
// key and all its subkeys as .reg text, to FILE or to standard output.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/wide.h"
#include "reg_text.h"

namespace {

using namespace platform;

struct Options {
  std::string command;
  std::string key;
  std::optional<std::string> value;  // "" for /ve
  bool all_values = false;           // /va
  bool recursive = false;            // /s
  std::string type = "REG_SZ";
  std::string data;
  std::string file;
};

struct Root {
  HKEY hkey;
  const char* long_name;
};

// Splits at the first backslash and upper-cases only the head, so "hkcu\Software\X" gives
// HKEY_CURRENT_USER and "Software\X"; a bare "HKLM" gives an empty path, which the commands treat
// as the root key itself.
std::optional<std::pair<Root, std::string>> SplitKey(const std::string& key) {
  const size_t sep = key.find('\\');
  std::string head = key.substr(0, sep);
  const std::string rest = sep == std::string::npos ? "" : key.substr(sep + 1);
  for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (head == "HKLM" || head == "HKEY_LOCAL_MACHINE") return std::pair{Root{HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"}, rest};
  if (head == "HKCU" || head == "HKEY_CURRENT_USER") return std::pair{Root{HKEY_CURRENT_USER, "HKEY_CURRENT_USER"}, rest};
  if (head == "HKCR" || head == "HKEY_CLASSES_ROOT") return std::pair{Root{HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"}, rest};
  return std::nullopt;
}

// Prints the registry error code and returns 1, which the commands pass straight back as the exit
// status.
int Fail(const std::string& what, WinError e) {
  std::fprintf(stderr, "ERROR: %s (error %u)\n", what.c_str(), e);
  return 1;
}

// Exit status 2 keeps a malformed command line apart from a failed registry operation, which
// returns 1.
int Usage() {
  std::fprintf(stderr,
               "usage: reg [--root DIR] query  KEY [/v NAME | /ve] [/s]\n"
               "       reg [--root DIR] add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n"
               "       reg [--root DIR] delete KEY [/v NAME | /ve | /va] [/f]\n"
               "       reg [--root DIR] export KEY [FILE]\n");
  return 2;
}

struct Value {
  std::string name;
  std::uint32_t type = REG_NONE;
  std::vector<std::uint8_t> data;
};

// Each index is read twice: first with no data buffer to learn the size, then into a buffer of
// that size. name_chars is reset between the calls because the first call replaces it with the
// name's length. The loop ends at the first failing index, which is also how the end of the values
// shows.
std::vector<Value> Values(HKEY key) {
  std::vector<Value> out;
  for (std::uint32_t i = 0;; ++i) {
    std::vector<WChar> name(16384);
    std::uint32_t name_chars = name.size();
    std::uint32_t type = 0, size = 0;
    if (RegEnumValue(key, i, name.data(), &name_chars, &type, nullptr, &size) != ERROR_SUCCESS) break;
    Value v{ToUtf8(WStringView(name.data(), name_chars)), type, std::vector<std::uint8_t>(size)};
    name_chars = name.size();
    if (RegEnumValue(key, i, name.data(), &name_chars, &type, v.data.data(), &size) != ERROR_SUCCESS) break;
    // The second call reports the bytes actually written, which may be fewer than the size first
    // reported.
    v.data.resize(size);
    out.push_back(std::move(v));
  }
  return out;
}

// n is both the buffer size going in and the name length coming out, so it is reset on every
// round.
std::vector<std::string> SubKeys(HKEY key) {
  std::vector<std::string> out;
  WChar name[kMaxRegKeyNameChars + 1];
  for (std::uint32_t i = 0;; ++i) {
    std::uint32_t n = kMaxRegKeyNameChars + 1;
    if (RegEnumKeyEx(key, i, name, &n) != ERROR_SUCCESS) break;
    out.push_back(ToUtf8(WStringView(name, n)));
  }
  return out;
}

// Walks root\path depth-first, calling visit(full name, handle) per key.
template <class Visit>
WinError Walk(const Root& root, const std::string& path, Visit&& visit) {
  // The key is closed before the children are walked, so no handles stay open down the recursion.
  // The first error is returned, but keys visited before it have already been printed or exported.
  HKEY key = nullptr;
  if (WinError e = RegOpenKeyEx(root.hkey, FromUtf8(path), 0, KEY_READ, &key); e != ERROR_SUCCESS) return e;
  const std::string full = path.empty() ? root.long_name : std::string(root.long_name) + "\\" + path;
  visit(full, key);
  const auto children = SubKeys(key);
  RegCloseKey(key);
  for (const auto& child : children) {
    if (WinError e = Walk(root, path.empty() ? child : path + "\\" + child, visit); e != ERROR_SUCCESS) return e;
  }
  return ERROR_SUCCESS;
}

int Query(const Root& root, const std::string& path, const Options& o) {
  // With /v or /ve only the value whose name matches case-insensitively is listed; "(Default)"
  // stands for the empty name.
  auto print_values = [&](const std::string& full, HKEY key) {
    std::printf("%s\n", full.c_str());
    for (const auto& v : Values(key)) {
      if (o.value && !EqualsNoCase(*o.value, v.name)) continue;
      std::printf("    %s    %s    %s\n", v.name.empty() ? "(Default)" : v.name.c_str(),
                  regtool::TypeName(v.type).c_str(), regtool::QueryText(v.type, v.data).c_str());
    }
    std::printf("\n");
  };
  // The recursive form does not check that the value exists, so keys without it still print their
  // name and a blank line.
  if (o.recursive) {
    if (WinError e = Walk(root, path, print_values); e != ERROR_SUCCESS) return Fail("the key was not found", e);
    return 0;
  }
  HKEY key = nullptr;
  if (WinError e = RegOpenKeyEx(root.hkey, FromUtf8(path), 0, KEY_READ, &key); e != ERROR_SUCCESS) {
    return Fail("the key was not found", e);
  }
  const std::string full = path.empty() ? root.long_name : std::string(root.long_name) + "\\" + path;
  // Asking for the value's size first makes a missing value fail with exit 1 instead of printing
  // an empty listing.
  if (o.value) {
    std::uint32_t size = 0;
    if (WinError e = RegQueryValueEx(key, FromUtf8(*o.value), nullptr, nullptr, &size); e != ERROR_SUCCESS) {
      RegCloseKey(key);
      return Fail("the value was not found", e);
    }
  }
  print_values(full, key);
  // Subkeys are listed only when no single value was asked for.
  if (!o.value) {
    for (const auto& child : SubKeys(key)) std::printf("%s\\%s\n", full.c_str(), child.c_str());
  }
  RegCloseKey(key);
  return 0;
}

int Add(const Root& root, const std::string& path, const Options& o) {
  HKEY key = nullptr;
  // The key is created, or opened if it already exists, before the type and data are checked, so
  // an invalid /t or /d still leaves the key in place. Without /v or /ve nothing but the key is
  // written.
  if (WinError e = RegCreateKeyEx(root.hkey, FromUtf8(path), 0, KEY_ALL_ACCESS, &key, nullptr); e != ERROR_SUCCESS) {
    return Fail("the key could not be created", e);
  }
  int rc = 0;
  if (o.value) {
    const auto type = regtool::TypeFromName(o.type);
    const auto data = type ? regtool::ParseData(*type, o.data) : std::nullopt;
    if (!data) {
      std::fprintf(stderr, "ERROR: invalid type or data\n");
      rc = 1;
    } else if (WinError e = RegSetValueEx(key, FromUtf8(*o.value), *type, data->data(),
                                          static_cast<std::uint32_t>(data->size()));
               e != ERROR_SUCCESS) {
      rc = Fail("the value could not be written", e);
    }
  }
  RegCloseKey(key);
  return rc;
}

// Children are deleted before their parent, depth-first. On the first failure it stops, and
// subkeys already deleted stay gone.
WinError DeleteTree(HKEY root, const WString& path) {
  HKEY key = nullptr;
  if (WinError e = RegOpenKeyEx(root, path, 0, KEY_READ, &key); e != ERROR_SUCCESS) return e;
  const auto children = SubKeys(key);
  RegCloseKey(key);
  for (const auto& child : children) {
    if (WinError e = DeleteTree(root, path + u"\\" + FromUtf8(child)); e != ERROR_SUCCESS) return e;
  }
  return RegDeleteKey(root, path);
}

int Delete(const Root& root, const std::string& path, const Options& o) {
  // Without /v, /ve or /va the whole key and its subkeys are deleted.
  if (!o.value && !o.all_values) {
    if (path.empty()) return Fail("a root key cannot be deleted", ERROR_ACCESS_DENIED);
    if (WinError e = DeleteTree(root.hkey, FromUtf8(path)); e != ERROR_SUCCESS) return Fail("delete failed", e);
    return 0;
  }
  HKEY key = nullptr;
  if (WinError e = RegOpenKeyEx(root.hkey, FromUtf8(path), 0, KEY_ALL_ACCESS, &key); e != ERROR_SUCCESS) {
    return Fail("the key was not found", e);
  }
  int rc = 0;
  // /va takes precedence over /v. It goes on after a failed value, and the exit status records
  // that at least one failed.
  if (o.all_values) {
    for (const auto& v : Values(key)) {
      if (WinError e = RegDeleteValue(key, FromUtf8(v.name)); e != ERROR_SUCCESS) rc = Fail("delete failed", e);
    }
  } else if (WinError e = RegDeleteValue(key, FromUtf8(*o.value)); e != ERROR_SUCCESS) {
    rc = Fail("the value was not found", e);
  }
  RegCloseKey(key);
  return rc;
}

int Export(const Root& root, const std::string& path, const Options& o) {
  std::ostringstream text;
  // The whole text is built before anything is written, so a missing key leaves FILE and standard
  // output untouched.
  text << "Windows Registry Editor Version 5.00\n";
  const WinError e = Walk(root, path, [&](const std::string& full, HKEY key) {
    text << "\n[" << full << "]\n";
    for (const auto& v : Values(key)) text << regtool::ExportLine(v.name, v.type, v.data) << "\n";
  });
  if (e != ERROR_SUCCESS) return Fail("the key was not found", e);
  if (o.file.empty()) {
    std::cout << text.str();
    return 0;
  }
  // Binary mode keeps the "\n" line ends as written.
  std::ofstream out(o.file, std::ios::binary | std::ios::trunc);
  out << text.str();
  return out ? 0 : Fail("cannot write " + o.file, ERROR_CANTWRITE);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  // --root is only recognised as the first two arguments. It takes effect by setting the same
  // variable that is read when no --root is given.
  if (i + 1 < args.size() && args[i] == "--root") {
    setenv("PELRIN_WINROOT", args[i + 1].c_str(), 1);
    i += 2;
  }
  // A command and a key are both required.
  if (i + 2 > args.size()) return Usage();
  Options o;
  o.command = args[i++];
  for (char& c : o.command) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  o.key = args[i++];
  // Switches are matched case-insensitively. A /v, /t or /d with nothing after it is not taken as
  // that switch, and in the end it leads to Usage.
  for (; i < args.size(); ++i) {
    std::string a = args[i];
    for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool has_next = i + 1 < args.size();
    // A second /v or /ve replaces the first.
    if (a == "/v" && has_next) o.value = args[++i];
    else if (a == "/ve") o.value = "";
    else if (a == "/va") o.all_values = true;
    else if (a == "/s") o.recursive = true;
    else if (a == "/f") continue;
    else if (a == "/t" && has_next) o.type = args[++i];
    else if (a == "/d" && has_next) o.data = args[++i];
    else if (o.command == "export" && o.file.empty() && a[0] != '/') o.file = args[i];
    else return Usage();
  }
  // The type is upper-cased so that "/t reg_dword" matches the same type name as "REG_DWORD".
  for (char& c : o.type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto split = SplitKey(o.key);
  // The key is checked before the command, so an unknown command with a bad key reports the key.
  if (!split) {
    std::fprintf(stderr, "ERROR: invalid key name %s\n", o.key.c_str());
    return 1;
  }
  auto& [root, path] = *split;
  if (o.command == "query") return Query(root, path, o);
  if (o.command == "add") return Add(root, path, o);
  if (o.command == "delete") return Delete(root, path, o);
  if (o.command == "export") return Export(root, path, o);
  return Usage();
}
