#pragma once
// What reached the test backend's collector, for the reporting layer's
// tests: starts the collector, points the analytics SDK at it and starts
// reporting (kivoral_report::InitReport) in this test's environment.
//
// Events() hands back, in the order they were reported (the SDK's "seq"),
// the events reported since the previous call. It finds their end by a
// marker event that it reports itself and waits until every event up to
// the marker has arrived.
//
// Header-only, for tests that link the reporting layer (pelrin_kivoral_report)
// and the test backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kivoral_report/init_report.h"
#include "kivoral_report/report_params.h"
#include "kivoral_report/reporter.h"
#include "report/virelo_client.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "test_backend/collector.h"

namespace test_support {

struct CapturedEvent {
  std::string name;
  std::map<std::string, std::string> params;
  long long seq = -1;

  // The event's keys without those every event carries (the report
  // parameters and the SDK's own keys), but with "channel_id", which the
  // catalogue writes too.
  std::set<std::string> Keys() const;
};

// The keys every event carries whatever its own keys are.
inline const std::set<std::string>& EveryEventKeys() {
  static const std::set<std::string> keys = [] {
    std::set<std::string> all = {"event_time", "event_code", "seq", "log_version", "log_id", "report_count",
                                 "platform", "A3", "A34", "A99", "A100", "A50", "A67", "A88", "session_id"};
    param::CommonParams common;
    param::InitCommonParams(common);
    for (const auto& [key, value] : common) all.insert(key);
    param::ParamGetters getters;
    param::InitVolatileParams(getters);
    for (const auto& [key, getter] : getters) all.insert(key);
    return all;
  }();
  return keys;
}

inline std::set<std::string> CapturedEvent::Keys() const {
  std::set<std::string> keys;
  for (const auto& [key, value] : params) {
    if (EveryEventKeys().count(key) == 0 || key == "channel_id") keys.insert(key);
  }
  return keys;
}

inline constexpr const char* kMarkerEvent = "test_marker";

class CatalogueCapture {
 public:
  CatalogueCapture()
      : collector_(ReadFile(std::string(PELRIN_SOURCE_DIR) + "/tools/test_backend/keys/analytics_rsa_private.pem")) {}

  // Stops reporting and the SDK's transport before the collector goes, and
  // leaves both as a new process has them (also when Start never ran: the
  // events held for it are dropped).
  ~CatalogueCapture() {
    kivoral_report::Reporter::GetInstance().ResetForTesting();
    EXPECT_TRUE(VireloClient::ResetForTesting());
  }
  CatalogueCapture(const CatalogueCapture&) = delete;
  CatalogueCapture& operator=(const CatalogueCapture&) = delete;

  // Starts the collector and reporting; events reported from now on count.
  void Start() {
    if (!started_) {
      ASSERT_TRUE(collector_.Start());
      setenv("PELRIN_COLLECTOR", ("127.0.0.1:" + std::to_string(collector_.port())).c_str(), 1);
      kivoral_report::InitReport(base::DetachedTasks());
      started_ = true;
    }
    (void)Events();
  }

  // Every event the collector decoded, in seq order.
  std::vector<CapturedEvent> All() const {
    std::vector<CapturedEvent> events;
    for (const test_backend::CollectedRequest& request : collector_.Requests()) {
      for (const test_backend::CollectedEvent& event : request.events) {
        CapturedEvent captured{event.event_code, {}, -1};
        for (const auto& [key, value] : event.params) captured.params[key] = value;
        const auto seq = captured.params.find("seq");
        if (seq != captured.params.end()) captured.seq = std::stoll(seq->second);
        events.push_back(std::move(captured));
      }
    }
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
    return events;
  }

  // The events since the previous call (markers left out).
  std::vector<CapturedEvent> Events() {
    kivoral_report::Reporter::GetInstance().Report(kMarkerEvent, {});
    ++markers_;
    std::vector<CapturedEvent> all;
    const bool arrived = WaitFor([&] {
      all = All();
      std::size_t markers = 0;
      for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].seq != static_cast<long long>(i)) return false;  // a gap: more to come
        if (all[i].name == kMarkerEvent) ++markers;
      }
      return markers == markers_;
    });
    EXPECT_TRUE(arrived) << "collected " << all.size() << " events";
    std::vector<CapturedEvent> fresh;
    for (std::size_t i = consumed_; i < all.size(); ++i) {
      if (all[i].name != kMarkerEvent) fresh.push_back(all[i]);
    }
    consumed_ = all.size();
    return fresh;
  }

  test_backend::Collector& collector() { return collector_; }

 private:
  test_backend::Collector collector_;
  bool started_ = false;
  std::size_t markers_ = 0;
  std::size_t consumed_ = 0;
};

}  // namespace test_support
