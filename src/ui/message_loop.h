#pragma once
// MessageLoop: the message loop of one UI thread. It hands the messages
// posted to the thread's windows (from any thread, or from another process,
// through the environment's window queues) to those windows in posting
// order, fires their timers, delivers the display's input and repaints what
// changed. Loops nest: a modal window runs the loop again until it is gone,
// and every window of the thread keeps being served meanwhile.
//
// Threads: ForThisThread and everything else on the thread the loop belongs
// to; Inbox::Push on any thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/window.h"

namespace ui {

class WindowImplBase;

// Where messages for the thread's windows wait to be handled.
class Inbox {
 public:
  void Push(const platform::MSG& msg);
  // Takes everything waiting.
  std::deque<platform::MSG> TakeAll();
  // Waits until something waits or `deadline` passes.
  void WaitUntil(std::chrono::steady_clock::time_point deadline);
  // Called with each push, to wake a loop that waits elsewhere (the display).
  void SetWaker(std::function<void()> waker);

  // Ends the session of the inbox's thread for good (a stop of the program):
  // from the loop's next round on, every window of the thread, the modal
  // cards included, and every window made there later, is posted
  // WM_ENDSESSION with ENDSESSION_CLOSEAPP once; those that leave it
  // unhandled close as a system close. Wakes the loop. Any thread, any
  // number of times.
  void EndSession();
  [[nodiscard]] bool SessionEnded();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<platform::MSG> messages_;
  std::function<void()> waker_;
  bool session_ended_ = false;  // under mutex_
};

class MessageLoop {
 public:
  static MessageLoop& ForThisThread();

  void Register(WindowImplBase* window);
  void Unregister(WindowImplBase* window);
  [[nodiscard]] const std::shared_ptr<Inbox>& inbox() const { return inbox_; }

  // Serves the thread's windows until `done` holds (checked after each
  // round of work).
  void RunUntil(const std::function<bool()>& done);
  // Handles what is due now without waiting: posted messages, timers,
  // display input, repaints. Returns whether a message or timer was handled.
  bool RunPending();
  // The window of this thread with the handle; null when there is none.
  [[nodiscard]] WindowImplBase* Find(platform::HWND handle) const;
  // The window of this thread shown as the display's window `id`.
  [[nodiscard]] WindowImplBase* FindByPresenterId(std::uint32_t id) const;
  // Calls `visit` with each live window of this thread, in the order they
  // were made.
  void ForEachWindow(const std::function<void(WindowImplBase&)>& visit) const;

 private:
  MessageLoop();
  bool HandlePosted();
  std::chrono::steady_clock::time_point FireTimers();
  void RepaintAll();

  // After Inbox::EndSession: posts WM_ENDSESSION to the windows not told yet.
  void TellSessionEnd();

  std::shared_ptr<Inbox> inbox_;
  std::vector<WindowImplBase*> windows_;
  std::vector<WindowImplBase*> told_session_end_;  // live windows already told
};

}  // namespace ui
