/*
 * A PageReports double that turns every report call into an Event appended under a mutex, so a
 * test can drive the windows and then read the calls back in the order they arrived. Install
 * creates the recorder and registers it through wrapper::SetPageReports, and the caller keeps the
 * returned pointer to read from. Reads return copies taken under the lock, so a test can inspect
 * them while other threads go on reporting.
 */
#pragma once
// The page and card events the windows report (wrapper::PageReports), kept
// in order. Header-only: only tests that link the windows (pelrin_wrapper)
// include it. Any thread may report and read.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_sink.h"
#include "wrapper/page_reports.h"

namespace test_support {

// Every override maps its arguments onto the same Event fields and leaves the ones it lacks empty
// or false.
class RecordingPageReports final : public wrapper::PageReports {
 public:
  // One record per call; fields that the call does not carry stay empty, false or default.
  struct Event {
    std::string kind;  // "exposure", "click", "page_in", "card_end", "dialog_exposure", "dialog_click", ...
    std::string card;
    // The element id; for dialog_exposure it holds the source card id instead.
    std::string element;
    bool begin = false;
    bool legacy = false;
    base::EventParams params;
  };

  // Makes one and installs it behind wrapper::GetPageReports.
  static std::shared_ptr<RecordingPageReports> Install() {
    auto reports = std::make_shared<RecordingPageReports>();
    wrapper::SetPageReports(reports);
    return reports;
  }
  // A snapshot taken under the lock, so reporting threads are never held up by a long read.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Filters a snapshot, so the matching events keep their relative order.
  std::vector<Event> events(const std::string& kind) const {
    std::vector<Event> out;
    for (Event& e : events()) {
      if (e.kind == kind) out.push_back(std::move(e));
    }
    return out;
  }

  void ReportExposure(bool begin, std::string_view card_id, std::string_view element_id,
                      base::EventParams& params) override {
    Add({"exposure", std::string(card_id), std::string(element_id), begin, false, params});
  }
  void ReportExposureWithLegacy(bool begin, std::string_view card_id, std::string_view element_id, bool legacy,
                                base::EventParams& params) override {
    Add({"exposure", std::string(card_id), std::string(element_id), begin, legacy, params});
  }
  void ReportClick(std::string_view card_id, std::string_view element_id, base::EventParams& params) override {
    Add({"click", std::string(card_id), std::string(element_id), false, false, params});
  }
  void ReportClickWithLegacy(std::string_view card_id, std::string_view element_id, bool legacy,
                             base::EventParams& params) override {
    Add({"click", std::string(card_id), std::string(element_id), false, legacy, params});
  }
  void ReportPageIn(std::string_view card_id) override { Add({"page_in", std::string(card_id), "", false, false, {}}); }
  void ReportWindowButtonsExposure(bool begin, std::string_view card_id, bool legacy) override {
    Add({"window_buttons", std::string(card_id), "", begin, legacy, {}});
  }
  void ReportInstallStartCardExposure(bool begin, bool legacy) override {
    // Card-specific calls are recorded with fixed card names, so they can be matched by card just
    // like the generic calls.
    Add({"card_exposure", "install_start_card", "", begin, legacy, {}});
  }
  void ReportCustomInstallCardExposure(bool begin) override {
    Add({"card_exposure", "custom_install_card", "", begin, false, {}});
  }
  void ReportInstallingCardExposure(bool begin) override {
    Add({"card_exposure", "installing_card", "", begin, false, {}});
  }
  void ReportInstallCompleteCardExposure(bool begin, bool legacy) override {
    Add({"card_exposure", "install_complete_card", "", begin, legacy, {}});
  }
  void ReportSdkInstallStartCardExposure(bool legacy) override {
    // The SDK card calls carry no begin flag, so begin is recorded as false.
    Add({"sdk_card_exposure", "install_start_card", "", false, legacy, {}});
  }
  void ReportSdkInstallingCardExposure() override {
    Add({"sdk_card_exposure", "installing_card", "", false, false, {}});
  }
  void ReportCardExposureEnd(std::string_view card_id, bool legacy) override {
    Add({"card_end", std::string(card_id), "", false, legacy, {}});
  }
  void ReportDialogExposure(bool begin, std::string_view card_id, std::string_view source_card_id) override {
    // This call has no element id, so the source card is put in element.
    Add({"dialog_exposure", std::string(card_id), std::string(source_card_id), begin, false, {}});
  }
  void ReportDialogClick(std::string_view card_id, std::string_view source_card_id, std::string_view element_id,
                         base::EventParams& params) override {
    // The caller's params stay as they were; the source card travels only in the copy, under
    // source_card.
    base::EventParams copy = params;
    copy["source_card"] = std::string(source_card_id);
    Add({"dialog_click", std::string(card_id), std::string(element_id), false, false, copy});
  }

 private:
  // The only writer of events_; the lock puts concurrent reports in a single order.
  void Add(Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Mutable so that the const events() can lock it.
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace test_support
