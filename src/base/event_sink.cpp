/*
 * Routes analytics events either to the installed sink or, when there is none, to the log and a
 * bounded in-memory queue. RecentEvents copies that queue under a mutex.
 */
#include "base/event_sink.h"

#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/hook_slot.h"
#include "base/logger.h"

namespace base {
namespace {

HookSlot<void(const std::string&, const EventParams&)>& Sink() {
  static auto* const slot = new HookSlot<void(const std::string&, const EventParams&)>();  // used until exit
  return *slot;
}

// The mutex guards events, which is kept trimmed to kKeptEvents.
struct RecordedEvents {
  std::mutex mutex;
  std::deque<std::pair<std::string, EventParams>> events;
};

RecordedEvents& Recorded() {
  static auto* const recorded = new RecordedEvents();  // late threads may still report
  return *recorded;
}

}  // namespace

void ReportEvent(const std::string& event, const EventParams& params) {
  if (const auto sink = Sink().Get()) {
    (*sink)(event, params);
    // An event handed to a sink is not recorded here.
    return;
  }
  RecordEvent(event, params);
}

void SetEventSink(EventSink sink) { Sink().Set(std::move(sink)); }

void RecordEvent(const std::string& event, const EventParams& params) {
  // Logged outside the lock. The replace handler turns invalid UTF-8 in a parameter into U+FFFD
  // instead of throwing.
  LogFormat("report {} {}")(event, nlohmann::json(params).dump(-1, ' ', false,
                                                               nlohmann::json::error_handler_t::replace));
  RecordedEvents& recorded = Recorded();
  std::lock_guard lock(recorded.mutex);
  // At 256 entries the oldest is dropped first, so the size never passes kKeptEvents.
  if (recorded.events.size() == kKeptEvents) recorded.events.pop_front();
  recorded.events.emplace_back(event, params);
}

std::vector<std::pair<std::string, EventParams>> RecentEvents() {
  RecordedEvents& recorded = Recorded();
  std::lock_guard lock(recorded.mutex);
  return {recorded.events.begin(), recorded.events.end()};
}

void ClearRecentEventsForTesting() {
  RecordedEvents& recorded = Recorded();
  std::lock_guard lock(recorded.mutex);
  recorded.events.clear();
}

}  // namespace base
