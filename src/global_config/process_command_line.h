#pragma once
// The command line this process was started with, as a Windows program
// would see it: the host's argument vector joined by the Windows quoting
// rules and split again by them. Readable at any time, also before main.
#include <vector>

#include "platform/wide.h"

std::vector<WString> GetProcessArguments();
