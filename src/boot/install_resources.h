#pragma once
// The install-resources folder of the product's temporary folder (carousel
// images, app logos, the archive tool an install writes out): start-up
// removes what an earlier run left there, unless another running installer
// uses it.
//
// Every installer that passed start-up marks the folder as in use for the
// rest of its life by holding the named mutex kInstallResourcesInUseMutex
// (base/kernel_object_names.h; a holder that dies lets go of it). Start-up
// thread.
namespace boot {

// Attempts of the folder's final removal (a file still being closed makes
// it fail for a moment).
inline constexpr int kRemoveAttempts = 10;

// Marks the folder as in use; when no other installer held the mark, removes
// the folder with everything in it first (links removed, never followed).
// Errors are ignored.
void RemoveStaleInstallResources();

}  // namespace boot
