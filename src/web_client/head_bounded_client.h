#pragma once
// cpp-httplib clients that hold a hostile server's answer to our limits
// before the library's parser sees it. The library reads a head and the
// lines of a chunked body's framing line by line, bounding neither how long
// a line grows nor how many come nor how slowly they arrive: a status line
// of some 100 KiB overflows the stack of its parser, a chunk-size line
// without end fills memory, and a head trickled a byte at a time holds the
// request for as long as the server likes. These clients hand the library
// a stream that
//   - counts every head (interim 1xx heads and a chunked body's trailer
//     included) against the request's ResponseHeadBudget;
//   - lets no line of a head or of the chunked framing grow past
//     kMaxFramingLineBytes;
//   - gives the answer up once it arrives slower than the low-speed limit
//     over AnswerLimits::stall_window_ms, counted from the request's start
//     (head, framing and body alike, as libcurl's low-speed rule does).
// A read that breaks one of these fails, so the send fails with
// httplib::Error::Read, and AnswerLimits says which rule was broken. Body
// bytes pass unchanged, and everything else is the library's own client.
//
// Built on the library's client: a client serves the thread that sends on
// it, stop() may come from any thread. The limits are the caller's, used on
// the sending thread, and must outlive the client's requests.
#include <httplib.h>

#include <memory>
#include <string>

#include "web_client/network_limits.h"

namespace web_client {

// Plain HTTP to `host`:`port`.
class HeadBoundedHttpClient final : public httplib::ClientImpl {
 public:
  HeadBoundedHttpClient(const std::string& host, int port, AnswerLimits* limits)
      : httplib::ClientImpl(host, port), limits_(limits) {}

 private:
  bool process_socket(const Socket& socket, std::function<bool(httplib::Stream& strm)> callback) override;

  AnswerLimits* limits_;
};

// HTTPS to `host`:`port`, the peer verified by the library as it is set up
// (trust store, verification).
class HeadBoundedHttpsClient final : public httplib::SSLClient {
 public:
  HeadBoundedHttpsClient(const std::string& host, int port, AnswerLimits* limits)
      : httplib::SSLClient(host, port), limits_(limits) {}

 private:
  bool process_socket(const Socket& socket, std::function<bool(httplib::Stream& strm)> callback) override;

  AnswerLimits* limits_;
};

}  // namespace web_client
