#pragma once
// Which Windows release runs. Every call asks the system again
// (RtlGetNtVersionNumbers); only the low 16 bits of the build count.
bool IsWindows11();
bool IsWindows10OrLater();
bool IsWindows81OrLater();
bool IsWindows7();
