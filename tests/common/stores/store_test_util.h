#pragma once
// Helpers of the local-store tests: the program log of this test process,
// the Windows environment's store folders, and direct looks into a database.
#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "platform/wide.h"

namespace store_test {

// Sets up the product's layout for this process, and the stores' failure
// reports as a new process has them (each site reports its first failure).
void PrepareProcess();
// PrepareProcess, then starts the program logger (call first in a test).
void StartLog();
// Stops the logger and returns the lines holding "DB error" or "DB file".
std::vector<std::string> StopAndReadStoreLogLines();

// Host path of a Windows path of the environment.
std::filesystem::path Host(const WString& windows_path);

// The host folder of the product's failure copies ("logs").
std::filesystem::path FailureCopyFolder();

// A second, independent connection on a store file.
SQLite::Database OpenDirect(const WString& windows_path);
int CountRows(const WString& windows_path, const std::string& table);

}  // namespace store_test
