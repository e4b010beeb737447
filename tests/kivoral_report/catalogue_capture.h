#pragma once
// What the reporter handed on, for the catalogue's tests.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/event_sink.h"

namespace test_support {

struct CapturedEvent {
  std::string name;
  std::map<std::string, std::string> params;

  std::set<std::string> Keys() const {
    std::set<std::string> keys;
    for (const auto& [key, value] : params) keys.insert(key);
    return keys;
  }
};

class CatalogueCapture {
 public:
  // Events reported from now on.
  void Start() { skip_ = base::RecentEvents().size(); }

  std::vector<CapturedEvent> Events() const {
    std::vector<CapturedEvent> events;
    const auto recorded = base::RecentEvents();
    for (std::size_t i = skip_; i < recorded.size(); ++i) events.push_back({recorded[i].first, recorded[i].second});
    return events;
  }

 private:
  std::size_t skip_ = 0;
};

}  // namespace test_support
