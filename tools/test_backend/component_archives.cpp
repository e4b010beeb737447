/*
 * Builds a real 7z archive for each manifest component that has no "url" yet and rewrites that
 * component's JSON so it points at the served archive. BuildComponentArchives walks the
 * "components" array and hands each entry to BuildOne. BuildOne checks the name and fills a fresh
 * staging folder with a Setup.exe shell script, the listed files and an optional payload. It then
 * runs 7zz in a child process, registers the archive with the backend and replaces the build keys
 * with "url", "md5" and "size". Staging lives in work_dir/staging/<name> and archives in
 * work_dir/components.
 */
#include "test_backend/component_archives.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include <openssl/evp.h>

namespace test_backend {
namespace fs = std::filesystem;
namespace {

constexpr char kArchiveUrlPrefix[] = "/components/";
// One mebibyte: the block size for payload writes and the read buffer for hashing.
constexpr size_t kPayloadBlockBytes = 1 << 20;

// The name becomes both a file name and part of the URL, so separators, ':' and control bytes are
// refused.
bool UsableName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

// A relative path that stays inside the archive.
bool UsableEntry(const std::string& path) {
  // Any "." or ".." part is refused, even one that would stay inside, e.g. "a/./b".
  if (path.empty() || path[0] == '/') return false;
  for (const auto& part : fs::path(path)) {
    if (part == ".." || part == ".") return false;
  }
  return true;
}

std::string SetupScript(int exit_code, int sleep_ms, const std::string& extra) {
  std::ostringstream s;
  s << "#!/bin/sh\n"
       "# Test component setup: records how it was called.\n"
       "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/setup_args.txt\"\n";
  // The fraction is zero-padded through 1000 + remainder: 1500 ms gives "1500".substr(1) = "500",
  // so "sleep 1.500"; 5 ms gives "1005" → "005", so "sleep 0.005". Zero or negative values add no
  // sleep.
  if (sleep_ms > 0) s << "sleep " << sleep_ms / 1000 << "." << std::to_string(1000 + sleep_ms % 1000).substr(1) << "\n";
  if (!extra.empty()) s << extra << "\n";
  s << "exit " << exit_code << "\n";
  return s.str();
}

bool WriteText(const fs::path& file, const std::string& text, std::string* error) {
  std::error_code ec;
  // Makes nested entries such as "dir/a.txt" writable; a failure here shows up as the stream
  // failing below.
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) *error = "cannot write " + file.string();
  return static_cast<bool>(out);
}

bool WritePayload(const fs::path& file, uint64_t bytes, std::string* error) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // Seeded with the size, so equal sizes give equal bytes across runs.
  std::mt19937_64 random(bytes);
  std::vector<uint64_t> block(kPayloadBlockBytes / sizeof(uint64_t));
  for (uint64_t left = bytes; left > 0 && out;) {
    for (auto& word : block) word = random();
    // Only the last block is partial: 2.5 MiB writes two whole blocks, then 512 KiB.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kPayloadBlockBytes));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!out) *error = "cannot write " + file.string();
  return static_cast<bool>(out);
}

// 7zz a -t7z ARCHIVE * run in the staging folder: entries relative to it.
bool RunSevenZip(const fs::path& archive, const fs::path& staging, std::string* error) {
  std::error_code ec;
  // "7zz a" adds to an existing archive, so a stale one from an earlier run is removed first.
  fs::remove(archive, ec);
  // Made absolute before the child changes into the staging folder, where a relative path would
  // point elsewhere.
  const std::string archive_arg = fs::absolute(archive).string();
  const std::string staging_dir = staging.string();
  const pid_t pid = fork();
  if (pid < 0) {
    *error = "fork failed";
    return false;
  }
  if (pid == 0) {
    // Both 126 (chdir failed) and 127 (exec failed) reach the parent as the same "7zz failed"
    // message.
    if (chdir(staging_dir.c_str()) != 0) _exit(126);
    // No shell runs here, so "*" reaches 7zz as is, and entries are named relative to the staging
    // folder.
    execlp("7zz", "7zz", "a", "-t7z", "-bd", "-bso0", "-bsp0", "-mx=1", archive_arg.c_str(), "*",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  // Retried while a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "7zz failed to make " + archive_arg;
    return false;
  }
  return true;
}

std::string FileMd5(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::vector<char> buf(kPayloadBlockBytes);
  // The last short read still counts: gcount() is hashed before the loop sees end of file.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest.data(), &length);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

bool BuildOne(nlohmann::json& component, const fs::path& manifest_dir, const fs::path& work_dir,
              TestBackend& backend, std::string* error) {
  const std::string name = component.value("name", std::string());
  if (!UsableName(name)) {
    *error = "unusable component name \"" + name + "\"";
    return false;
  }
  // Emptied first so files left from an earlier build do not end up in this archive.
  const fs::path staging = work_dir / "staging" / name;
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  // Setup.exe is written before the listed files, so a "files" entry named "Setup.exe" replaces
  // it.
  if (!WriteText(staging / "Setup.exe",
                 SetupScript(component.value("setup_exit_code", 0), component.value("setup_sleep_ms", 0),
                             component.value("setup_script", std::string())),
                 error)) {
    return false;
  }
  if (component.contains("files")) {
    for (const auto& [path, source] : component.at("files").items()) {
      if (!UsableEntry(path)) {
        *error = "unusable file name \"" + path + "\" in " + name;
        return false;
      }
      const fs::path target = staging / path;
      if (source.is_string()) {
        if (!WriteText(target, source.get<std::string>(), error)) return false;
      } else if (source.is_object() && source.contains("from") && source.at("from").is_string()) {
        fs::path from = source.at("from").get<std::string>();
        // A relative source is resolved against the manifest's folder, not the working directory.
        if (from.is_relative()) from = manifest_dir / from;
        fs::create_directories(target.parent_path(), ec);
        if (!fs::copy_file(from, target, fs::copy_options::overwrite_existing, ec)) {
          *error = "cannot copy " + from.string() + " into " + name;
          return false;
        }
      } else {
        *error = "file \"" + path + "\" of " + name + " is neither text nor {\"from\": file}";
        return false;
      }
    }
  }
  if (const uint64_t payload = component.value("payload_bytes", uint64_t{0}); payload > 0) {
    if (!WritePayload(staging / "payload.bin", payload, error)) return false;
  }
  fs::create_directories(work_dir / "components", ec);
  const fs::path archive = work_dir / "components" / (name + ".7z");
  if (!RunSevenZip(archive, staging, error)) return false;
  // Staging is removed only after success; on an earlier failure it is left in place.
  fs::remove_all(staging, ec);
  const std::string url = kArchiveUrlPrefix + name + ".7z";
  backend.AddHostFile(url, archive);
  component["url"] = url;
  // Given values are kept as they are, so a test can list a wrong checksum or size.
  if (!component.contains("md5")) component["md5"] = FileMd5(archive);
  if (!component.contains("size")) component["size"] = fs::file_size(archive);
  // Only the build keys go; every other key the manifest gave stays.
  for (const char* key : {"files", "payload_bytes", "setup_exit_code", "setup_sleep_ms", "setup_script"}) component.erase(key);
  return true;
}

}  // namespace

bool BuildComponentArchives(nlohmann::json& list, const fs::path& manifest_dir, const fs::path& work_dir,
                            TestBackend& backend, std::string* error) {
  if (!list.is_object() || !list.contains("components") || !list.at("components").is_array()) {
    *error = "the manifest needs a \"components\" array";
    return false;
  }
  for (nlohmann::json& component : list.at("components")) {
    if (!component.is_object()) {
      *error = "a component is not an object";
      return false;
    }
    // Components that already have a URL are left untouched and are not built.
    if (component.contains("url")) continue;
    if (!BuildOne(component, manifest_dir, work_dir, backend, error)) return false;
  }
  return true;
}

}  // namespace test_backend
