#pragma once
// The component archives the standalone backend serves: built at start from
// the manifest, each a real 7z archive (made by 7zz) holding a small
// "Setup.exe" shell script plus the files the manifest names, listed with
// the archive's true MD5 and size and served with Range.
//
// Setup.exe writes the arguments it was called with, one per line, to
// "setup_args.txt" beside itself, sleeps `setup_sleep_ms`, runs
// `setup_script`, then exits with `setup_exit_code`.
//
// Plain functions; they write only below `work_dir` and register files with
// the backend passed in (that class's threading rules).
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "test_backend/test_backend.h"

namespace test_backend {

// For every component of `list` (a manifest as LoadComponentManifest reads
// it, before URLs are completed) that has no "url": builds
// `work_dir`/components/<name>.7z from its build keys, serves it at
// "/components/<name>.7z" and fills "url" (a path), "md5" and "size" unless
// the manifest gives them (a given "md5" or "size" is listed as is: a wrong
// one is how a test gets a mismatch). Build keys of a component:
//   "files": {"relative/path": "text" | {"from": "host file"}} (a relative
//            host file is taken from `manifest_dir`);
//   "payload_bytes": N incompressible bytes in "payload.bin";
//   "setup_exit_code", "setup_sleep_ms": what Setup.exe does;
//   "setup_script": further shell lines it runs before it exits.
// False with the reason in `error` when a name is unusable, a file cannot be
// read or written, or 7zz fails.
bool BuildComponentArchives(nlohmann::json& list, const std::filesystem::path& manifest_dir,
                            const std::filesystem::path& work_dir, TestBackend& backend, std::string* error);

}  // namespace test_backend
