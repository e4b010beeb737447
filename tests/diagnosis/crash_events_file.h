#pragma once
// Crash events that outlive the crash: each event the process reports is
// recorded as without a sink and also appended to a file, one line each (the
// name, then "\tkey=value" per parameter), which a crashed child leaves for
// its test to read.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/event_sink.h"

namespace diagnosis_test {

inline void RecordEventsInto(const std::string& file) {
  base::SetEventSink([file](const std::string& event, const base::EventParams& params) {
    base::RecordEvent(event, params);
    std::string line = event;
    for (const auto& [k, v] : params) line += "\t" + k + "=" + v;
    line += "\n";
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    static_cast<void>(write(fd, line.data(), line.size()));
    close(fd);
  });
}

}  // namespace diagnosis_test
