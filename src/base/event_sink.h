#pragma once
// Where analytics events go. Every layer reports an event as a name and text
// parameters through ReportEvent, except the events of the reporting
// layer's catalogue (report_catalogue.h); the reporting layer installs itself
// as the sink at start-up (kivoral_report::InstallEventSink), so code below
// it never includes it.
//
// Without an installed sink an event is recorded: written to the log and kept
// with the last kKeptEvents events, where RecentEvents shows them (tests read
// them there).
//
// Threading: every function may be called from any thread; sinks are called
// on the reporting thread and must be thread-safe. Nothing throws.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace base {

using EventParams = std::map<std::string, std::string>;
using EventSink = std::function<void(const std::string& event, const EventParams& params)>;

inline constexpr std::size_t kKeptEvents = 256;

// Hands the event to the installed sink, or records it when none is installed.
void ReportEvent(const std::string& event, const EventParams& params);

// Installs `sink` for every later event; an empty function goes back to
// recording.
void SetEventSink(EventSink sink);

// Logs the event as "report <event> <params as JSON>" and keeps it.
void RecordEvent(const std::string& event, const EventParams& params);

// The recorded events, at most kKeptEvents, the newest last.
[[nodiscard]] std::vector<std::pair<std::string, EventParams>> RecentEvents();

// Tests only: forgets the recorded events, so a test of a process that runs
// many sees only its own.
void ClearRecentEventsForTesting();

}  // namespace base
