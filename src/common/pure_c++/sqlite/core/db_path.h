#pragma once
// Where the local stores and their failure copies live.
#include "platform/wide.h"

// The Windows path of the store file `file_name` in the per-user data
// folder's "db" folder, which is created when missing.
WString GetDbFilePath(const WString& file_name);

// The product's versioned program folder, where failed stores are copied
// (below its "logs" folder); not created.
WString GetProductFolder();
