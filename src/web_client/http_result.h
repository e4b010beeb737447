#pragma once
// The outcome of one request through either HTTP back end.
#include <cstdint>
#include <string>

// A plain value. A request went through when error_code is 0 and http_code
// is below 400 (POST callers also want a non-empty body).
struct HttpResult {
  std::string body;    // response body as received; empty for downloads and uploads
  std::string header;  // response header lines as they arrived, line endings kept
  int32_t http_code = 0;   // status of the last response; 0 when none arrived
  // 0 when the transfer worked; else a libcurl result code, an errno value
  // (a local file that could not be opened), or a Windows error code from the
  // second back end.
  int32_t error_code = 0;
};

// {"body":...,"error_code":...,"header":...,"http_code":...}, compact, keys
// in that order, non-ASCII characters written as they are. Empty when the
// body or header is not valid UTF-8 or the text cannot be built.
std::string HttpResultToJson(const HttpResult& result);
