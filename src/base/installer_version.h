#pragma once
#include <string>

// The file version of the program as "a.b.c.d"; "1.0.0.0" when it cannot
// be read.
std::string GetInstallerVersion();
