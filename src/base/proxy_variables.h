#pragma once
// The proxy variables of the process environment. Start-up removes them so
// that libcurl takes no proxy from them and programs started later do not
// inherit them; the URL they held stays available to the HTTP client.
#include <string>

// The proxy URL the variables held before start-up removed them: the first
// non-empty one of https_proxy, HTTPS_PROXY, http_proxy, HTTP_PROXY; empty
// when none was set. Taken on the first call (start-up makes that call
// before it removes the variables). Thread-safe.
const std::string& ProxyUrlAtStart();

// Removes http_proxy, HTTP_PROXY, https_proxy and HTTPS_PROXY (Linux names
// are case-sensitive, so both spellings go), keeping ProxyUrlAtStart.
// Called during start-up, before any thread runs.
void RemoveProxyVariables();
