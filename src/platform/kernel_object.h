#pragma once
// What a handle of a named kernel object refers to (inside the platform
// layer only; callers see the opaque KernelHandle of sync.h).
#include <memory>

#include "platform/named_object.h"

namespace platform {

struct KernelObject {
  ObjectKind kind;
  std::shared_ptr<NamedObject> object;
};

}  // namespace platform
