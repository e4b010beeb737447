#pragma once
// cpp-httplib clients whose answer heads are bounded. The library reads a
// head line by line and bounds only the length of a line, not how many
// come: a server that sends header lines without end would fill memory. These
// clients hand the library a stream that counts what it reads until the head
// ends (interim 1xx heads included) against the request's
// ResponseHeadBudget; once the budget is spent the read fails, the send
// fails with httplib::Error::Read and budget.exceeded() is true. Bodies pass
// unchanged, and everything else is the library's own client.
//
// Built on the library's client: a client serves the thread that sends on
// it, stop() may come from any thread. The budget is the caller's and must
// outlive the client's requests.
#include <httplib.h>

#include <memory>
#include <string>

#include "web_client/network_limits.h"

namespace web_client {

// Plain HTTP to `host`:`port`.
class HeadBoundedHttpClient final : public httplib::ClientImpl {
 public:
  HeadBoundedHttpClient(const std::string& host, int port, ResponseHeadBudget* budget)
      : httplib::ClientImpl(host, port), budget_(budget) {}

 private:
  bool process_socket(const Socket& socket, std::function<bool(httplib::Stream& strm)> callback) override;

  ResponseHeadBudget* budget_;
};

// HTTPS to `host`:`port`, the peer verified by the library as it is set up
// (trust store, verification).
class HeadBoundedHttpsClient final : public httplib::SSLClient {
 public:
  HeadBoundedHttpsClient(const std::string& host, int port, ResponseHeadBudget* budget)
      : httplib::SSLClient(host, port), budget_(budget) {}

 private:
  bool process_socket(const Socket& socket, std::function<bool(httplib::Stream& strm)> callback) override;

  ResponseHeadBudget* budget_;
};

}  // namespace web_client
