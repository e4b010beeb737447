#pragma once
// The backend request that exchanges a source id (from the program's file
// name) for the install-source JSON text. One signed request, no retry;
// runs on the calling thread and never throws.
#include <string>

// The answer's "source" text, whatever the HTTP status; empty on any failure
// (logged once).
std::string GetInstallSource(const std::string& source_id);
