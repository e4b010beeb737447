#pragma once
// The kinds of the product's components: the one numbering that the backend's
// component list, the registry key paths, the component folders and the
// analytics reports share.
//
// A kind travels as a ComponentType, a plain number, because the backend may
// send numbers this program has no name for (those have empty names and no
// folder). ComponentKind names the numbers the program knows; its
// enumerators convert to ComponentType on their own, so they are written
// qualified where a kind is expected: GetKeyPath(ComponentKind::kProduct),
// component.type == ComponentKind::kEngineBox. The names are those of the
// kind table (MultiInst::AppName); the numbers are fixed by the backend and by
// the other programs of the product, and never change.
#include <cstdint>

using ComponentType = std::int32_t;

// Enumerators live in this namespace, not in the global one; only the type
// name is brought out.
namespace component_kind {

enum ComponentKind : ComponentType {
  // Not a component: the product's base key itself (key name "Other").
  kBase = 0,
  // The product program (Pelrin.exe), in the versioned "Application"
  // folder; its registered version is the product's.
  kProduct = 1,
  // The engine's virtual-machine box: key SOFTWARE\KivoralBox, folder inside
  // the product's versioned folder.
  kEngineBox = 2,
  kImage = 3,
  kRovixRuntime = 4,
  kOlmGamer = 5,
  kPyxoApplet = 6,
  kHybridCloudRuntime = 7,
  // 8 to 11 have no name.
  kOztEngine = 12,
  kKnowledgebase = 13,
  kSkyvane = 14,
  kKivoralClaw = 15,
  kPelrinAgent = 16,
  kDocPreview = 17,
  // The product as the backend's component list names it: the same key and
  // folder as kProduct.
  kProductAlias = 100,
  kRizurEve = 200,
  kAiBemmo = 201,
};

}  // namespace component_kind

using component_kind::ComponentKind;
