#pragma once
// The steps that turn a downloaded component archive into an installed
// component: extraction into the component's own folder, the product
// component's file check, its Setup program, the main-version file and the
// archive's removal.
//
// The steps read no process-wide state: what they need of the installer's
// configuration comes in a ComponentStepConfig (ReadComponentStepConfig
// makes one from the process configuration). They run on their caller's
// thread (the task thread or the install thread) and keep no state besides
// the file system; a component folder is always rebuilt from scratch.
//
// Component names come from the backend and become file names: every step
// refuses a name that data::IsSafeComponentName rejects before it builds a path.
#include <cstdint>
#include <functional>
#include <string>

#include "base/install_layout.h"
#include "common/data/client_update_info.h"
#include "platform/wide.h"

namespace impl {

struct ComponentStepConfig {
  // Where the install goes (Windows paths): each component is extracted
  // into <data_dir>\Component\<name> from its archive
  // <component_dir>\<name>.7z. Neither folder is empty (the configuration's
  // layout always names both); an empty one would give a rooted "\..." path.
  base::InstallLayout layout;
  std::int32_t install_ui = 0;       // 1: archives are deleted once installed
  std::uint32_t ctrl_flags = 0;      // bit 1: the product component installs its engine
  std::uint32_t auto_start_market = 1;  // 0: Setup gets "no-create-service"
  std::string main_version;          // the install source's kivoral_main_version
  // Windows path of the folder that gets "MAIN_VERSION" (the product
  // program's folder); empty for none.
  WString main_version_dir;
  // Where the component being installed is published (the process-wide
  // current component); may be empty.
  std::function<void(const std::string&)> set_current_component;
};

// From g_global_config and MultiInst; defaults when the configuration does
// not exist.
[[nodiscard]] ComponentStepConfig ReadComponentStepConfig();

// <layout.data_dir>\Component\<name>; empty for an unsafe name.
[[nodiscard]] WString ComponentExtractDir(const ComponentStepConfig& config, const data::Component& component);

// True when a file exists for each of the product component's required
// files below `dir` (only type 1 is tested). Logs "{} not exist" and
// reports error 9 for the first missing one.
[[nodiscard]] bool CheckComponentIntegrity(const data::Component& component, const WString& dir);

// The options of a component's Setup, as the command line
// BuildCommandLine gives for them.
[[nodiscard]] WString SetupCommandLine(const ComponentStepConfig& config, const data::Component& component);

// Runs <dir>\Setup.exe with SetupCommandLine in `dir` and waits for it.
// `cancelled` is polled while it runs: once it holds, the Setup's process
// group is ended, "execute setup cancelled" is logged and false returned
// with no error reported (the task reports its cancel). True when the
// Setup exited with 0; otherwise logs "execute setup fail, code: {}" and
// reports error 3 with the start error or exit code.
[[nodiscard]] bool ExecuteSetup(const ComponentStepConfig& config, const data::Component& component,
                                const WString& dir, const std::function<bool()>& cancelled);

// Deletes the component's archive when install_ui is 1; failures ignored.
void DeleteComponentArchive(const ComponentStepConfig& config, const data::Component& component);

// Writes `main_version` to "MAIN_VERSION" in main_version_dir when that
// folder exists; failures are logged and do not fail the install.
void WriteMainVersionFile(const ComponentStepConfig& config);

}  // namespace impl
