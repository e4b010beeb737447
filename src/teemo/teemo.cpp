#include "teemo/teemo.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <list>
#include <optional>
#include <system_error>
#include <vector>

#include "base/cancellation.h"
#include "platform/paths.h"
#include "teemo/resume_state.h"
#include "platform/no_follow_file.h"
#include "web_client/network_limits.h"
#include "web_client/tls_trust.h"

namespace teemo {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

struct Timing {
  int64_t progress_period_ms = kProgressPeriodMs;
  int64_t speed_period_ms = kSpeedPeriodMs;
  int64_t stall_timeout_ms = kStallTimeoutMs;
};

std::mutex g_timing_mutex;
Timing g_timing;

Timing CurrentTiming() {
  std::lock_guard lock(g_timing_mutex);
  return g_timing;
}

constexpr long kReceiveBufferBytes = 128 * 1024;
constexpr int64_t kPollMs = 100;

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// What one response's headers said; reset at every status line, so after
// redirects it holds the final response.
struct ResponseHeaders {
  long status = 0;
  int64_t content_length = -1;
  int64_t range_begin = -1;  // from "Content-Range: bytes b-e/total"
  int64_t range_total = -1;  // -1 when absent or "*"
  std::string etag;
  std::string last_modified;

  void ParseLine(std::string_view line) {
    if (StartsWithNoCase(line, "http/")) {
      *this = {};
      const size_t sp = line.find(' ');
      if (sp != std::string_view::npos) status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    } else if (StartsWithNoCase(line, "content-length:")) {
      content_length = std::strtoll(Trim(line.substr(15)).c_str(), nullptr, 10);
    } else if (StartsWithNoCase(line, "content-range:")) {
      const std::string v = Trim(line.substr(14));  // "bytes 0-0/123" or "bytes */0"
      const size_t slash = v.rfind('/');
      if (v.rfind("bytes ", 0) == 0 && slash != std::string::npos) {
        const std::string total = v.substr(slash + 1);
        if (total != "*") range_total = std::strtoll(total.c_str(), nullptr, 10);
        if (v[6] != '*') range_begin = std::strtoll(v.c_str() + 6, nullptr, 10);
      }
    } else if (StartsWithNoCase(line, "etag:")) {
      etag = Trim(line.substr(5));
    } else if (StartsWithNoCase(line, "last-modified:")) {
      last_modified = Trim(line.substr(14));
    }
  }
};

}  // namespace

void SetTimingForTesting(int64_t progress_period_ms, int64_t speed_period_ms, int64_t stall_timeout_ms) {
  std::lock_guard lock(g_timing_mutex);
  g_timing = Timing{};
  if (progress_period_ms > 0) g_timing.progress_period_ms = progress_period_ms;
  if (speed_period_ms > 0) g_timing.speed_period_ms = speed_period_ms;
  if (stall_timeout_ms > 0) g_timing.stall_timeout_ms = stall_timeout_ms;
}

// One transfer: shared by the instance, its driving thread and its notifier.
struct Teemo::Transfer {
  std::string url;
  std::string target_text;
  int threads = 1;
  int64_t max_size = -1;  // no limit
  ResultCallback on_result;
  ProgressCallback on_progress;
  SpeedCallback on_speed;
  Timing timing;

  std::promise<Result> promise;
  std::shared_future<Result> future;

  base::CancellationSource cancel;  // Stop() ended the transfer
  std::atomic<bool> pause{false};
  std::atomic<bool> finished{false};
  std::atomic<int64_t> total{-1};
  std::atomic<int64_t> downloaded{0};  // bytes of the file on disk or in flight to it
  std::atomic<int64_t> received{0};    // bytes received by this transfer, for speed samples

  std::mutex multi_mutex;  // guards `multi` against Stop/Pause waking it while it goes away
  CURLM* multi = nullptr;

  void Wake() {
    std::lock_guard lock(multi_mutex);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
};

namespace {

void SyncFile(const fs::path& path) {
  const int fd = platform::OpenExistingNoFollow(path, O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::close(fd);
}

// Keeps the index current without making the driving thread wait for the
// disk: a writer thread saves each posted snapshot (the driver posts every
// kCheckpointPeriodMs or kCheckpointBytes, whichever comes first), a sync
// thread starts the write-out of each newly written range at once
// (sync_file_range, which does not wait) and runs fdatasync on the target at
// most every kSyncPeriodMs, raising the synced counts to what had been
// written before each sync began. Starting the write-out early keeps the
// page cache from piling up dirty data, so each sync, and the one the
// transfer ends with, finds little left to write. Only the writer touches the
// index, so saves never race. Both are tasks of its own runner; when either
// cannot start, the constructor throws std::system_error.
class Checkpointer {
 public:
  Checkpointer(int fd, fs::path target, int64_t size, std::vector<Segment> initial)
      : fd_(fd), target_(std::move(target)), size_(size), latest_(std::move(initial)) {
    for (const Segment& s : latest_) {
      synced_.push_back(s.synced);
      written_out_.push_back(s.done);
    }
    if (!threads_.Post("teemo index writer", [this](const base::CancellationToken&) { WriteLoop(); }) ||
        !threads_.Post("teemo syncer", [this](const base::CancellationToken&) { SyncLoop(); })) {
      Finish();
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "teemo checkpoint threads");
    }
  }
  ~Checkpointer() { Finish(); }

  void Post(std::vector<Segment> snapshot) {
    std::lock_guard lock(mutex_);
    latest_ = std::move(snapshot);
    ++version_;
    cv_.notify_all();
  }
  // Stops both threads; then, with `save`, syncs the data and saves the last
  // snapshot as synced (without, the caller is about to drop the index).
  // False when a sync or a save failed on the way.
  bool Finish(bool save = true) {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return ok_;
      finished_ = true;
      done_ = true;
      cv_.notify_all();
    }
    threads_.Join();
    if (!save) return ok_;
    std::vector<Segment> last = latest_;
    const bool synced = ::fdatasync(fd_) == 0;
    if (synced && !meta_synced_) SyncFile(MetaFilePath(target_));
    for (size_t i = 0; i < last.size(); ++i) last[i].synced = synced ? last[i].done : synced_[i];
    if (!synced || !SaveSegments(target_, size_, last, true)) ok_ = false;
    return ok_;
  }

 private:
  // Asks the kernel to start writing what was written since the last call;
  // returns at once (the sync thread's own bookkeeping, no lock needed).
  void StartWriteOut(const std::vector<Segment>& snapshot) {
    for (size_t i = 0; i < snapshot.size(); ++i) {
      const int64_t from = snapshot[i].begin + written_out_[i];
      const int64_t to = snapshot[i].begin + snapshot[i].done;
      if (to <= from) continue;
      // Only a hint: a failure here leaves the work to fdatasync.
      ::sync_file_range(fd_, from, to - from, SYNC_FILE_RANGE_WRITE);
      written_out_[i] = snapshot[i].done;
    }
  }

  void SyncLoop() {
    std::unique_lock lock(mutex_);
    auto next_sync = Clock::now();
    const auto news = [this] { return done_ || version_ != written_out_version_; };
    for (;;) {
      // Wake for newly written data, or when a sync is due and data is unsynced.
      if (synced_version_ == version_) {
        cv_.wait(lock, news);
      } else {
        cv_.wait_until(lock, next_sync, news);
      }
      if (done_) return;
      const bool sync_due = Clock::now() >= next_sync && version_ != synced_version_;
      if (version_ == written_out_version_ && !sync_due) continue;
      const std::vector<Segment> snapshot = latest_;
      const uint64_t version = version_;
      written_out_version_ = version;
      lock.unlock();
      StartWriteOut(snapshot);
      bool ok = true;
      if (sync_due) {
        ok = ::fdatasync(fd_) == 0;
        // The index as saved now claims only syncs finished before it was
        // written; making it durable here keeps the writer off the disk's
        // queue. The description of the download is made durable with the
        // first data sync, before any saved index can claim synced bytes.
        if (ok && !meta_synced_) {
          SyncFile(MetaFilePath(target_));
          meta_synced_ = true;
        }
        if (ok) SyncFile(IndexFilePath(target_));
      }
      lock.lock();
      if (!sync_due) continue;
      // Within a boot the written counts already survive a crash; syncs only
      // guard against a power cut and need not press on the disk nonstop.
      next_sync = Clock::now() + milliseconds(kSyncPeriodMs);
      if (!ok) {
        ok_ = false;
        continue;
      }
      for (size_t i = 0; i < snapshot.size(); ++i) synced_[i] = snapshot[i].done;
      synced_version_ = version;
      synced_advanced_ = true;
      cv_.notify_all();
    }
  }

  void WriteLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return done_ || synced_advanced_ || version_ != written_version_; });
      if (done_) return;
      std::vector<Segment> snapshot = latest_;
      for (size_t i = 0; i < snapshot.size(); ++i) snapshot[i].synced = synced_[i];
      synced_advanced_ = false;
      written_version_ = version_;
      lock.unlock();
      const bool ok = SaveSegments(target_, size_, snapshot, /*synced_advanced=*/false);
      lock.lock();
      if (!ok) ok_ = false;
    }
  }

  int fd_;
  fs::path target_;
  int64_t size_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Segment> latest_;       // last posted snapshot (done = written)
  std::vector<int64_t> synced_;       // per segment: bytes on disk
  std::vector<int64_t> written_out_;  // per segment: bytes whose write-out was started (sync thread)
  uint64_t version_ = 0;              // of latest_
  uint64_t synced_version_ = 0;       // of the snapshot the last sync covered
  uint64_t written_out_version_ = 0;  // of the snapshot whose write-out was started last
  uint64_t written_version_ = 0;      // of the snapshot last saved
  bool synced_advanced_ = false;      // synced_ grew since the last save
  bool meta_synced_ = false;          // the sync thread, then Finish after the join
  bool done_ = false;
  bool finished_ = false;
  bool ok_ = true;
  base::TaskRunner threads_{2};  // the writer and the syncer
};

// Runs the progress and speed callbacks at their periods until told to end.
// Speed samples pause while the transfer is paused: a held transfer is not a
// stalled one. Runs on a runner of its own; when it cannot start, the
// constructor throws std::system_error.
class Notifier {
 public:
  explicit Notifier(Teemo::Transfer* t);
  ~Notifier() { Finish(); }
  void Finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      cv_.notify_one();
    }
    thread_.Join();
  }

 private:
  void Run();
  Teemo::Transfer* t_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  base::TaskRunner thread_{1};
};

Notifier::Notifier(Teemo::Transfer* t) : t_(t) {
  if (!thread_.Post("teemo notifier", [this](const base::CancellationToken&) { Run(); })) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "teemo notifier");
  }
}

void Notifier::Run() {
  const auto progress_period = milliseconds(t_->timing.progress_period_ms);
  const auto speed_period = milliseconds(t_->timing.speed_period_ms);
  auto next_progress = Clock::now() + progress_period;
  auto next_speed = Clock::now() + speed_period;
  int64_t last_received = t_->received.load();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (cv_.wait_until(lock, std::min(next_progress, next_speed), [this] { return done_; })) return;
    lock.unlock();
    const auto now = Clock::now();
    if (now >= next_progress) {
      const int64_t total = t_->total.load();
      if (total >= 0 && t_->on_progress) t_->on_progress(total, t_->downloaded.load());
      next_progress = Clock::now() + progress_period;
    }
    if (now >= next_speed) {
      const int64_t received = t_->received.load();
      if (!t_->pause.load() && t_->on_speed) t_->on_speed(received - last_received);
      last_received = received;
      next_speed = Clock::now() + speed_period;
    }
    lock.lock();
  }
}

class Driver;

// One easy handle: the size probe or the fetch of one segment.
struct Connection {
  Teemo::Transfer* t = nullptr;
  Driver* driver = nullptr;
  CURL* easy = nullptr;
  bool probe = false;
  size_t segment = 0;
  int64_t start_offset = 0;  // where this request's first byte lands
  std::vector<Segment>* segments = nullptr;
  int fd = -1;
  ResponseHeaders headers;
  const RemoteValidators* expected = nullptr;
  bool checked = false;
  int64_t progress = 0;  // bytes this request added
  Result failure = SUCCESSED;
  bool retryable_failure = false;
  web_client::ResponseHeadBudget head_budget;
  web_client::CurlHttpsHold https_hold;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Connection*>(user);
  const std::string_view line(data, size * n);
  if (!c->head_budget.Take(line)) {
    // The same server would send the same again: no retry.
    c->failure = NETWORK_FAILED;
    return 0;
  }
  c->headers.ParseLine(line);
  return line.size();
}

// Decides, at the first body byte (or at the end of a bodiless answer),
// whether this answer is the one asked for.
bool CheckAnswer(Connection* c) {
  c->checked = true;
  const ResponseHeaders& h = c->headers;
  const RemoteValidators& v = *c->expected;
  if (h.status >= 500) {
    c->failure = NETWORK_FAILED;
    c->retryable_failure = true;
    return false;
  }
  if (h.status >= 400 || h.status < 200) {
    c->failure = HTTP_STATUS_FAILED;
    return false;
  }
  const bool changed = (!v.etag.empty() && !h.etag.empty() && h.etag != v.etag) ||
                       (!v.last_modified.empty() && !h.last_modified.empty() && h.last_modified != v.last_modified);
  if (v.ranges) {
    if (h.status != 206 || h.range_total != v.size || changed) {
      c->failure = REMOTE_FILE_CHANGED;
      return false;
    }
    if (h.range_begin != c->start_offset) {
      c->failure = NETWORK_FAILED;
      c->retryable_failure = true;
      return false;
    }
  } else if (h.status != 200 || (h.content_length >= 0 && h.content_length != v.size) || changed) {
    c->failure = REMOTE_FILE_CHANGED;
    return false;
  }
  return true;
}

size_t OnBody(char* data, size_t size, size_t n, void* user);

CURL* NewEasy(Teemo::Transfer* t, Connection* c, const std::string& range) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  curl_easy_setopt(easy, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  web_client::ApplyCurlRedirectLimit(easy);
  web_client::ApplyCurlProtocols(easy, t->url, c->https_hold);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeoutMs));
  web_client::ApplyCurlLowSpeedLimit(easy, t->timing.stall_timeout_ms);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  web_client::ApplyCurlTrust(easy);
  curl_easy_setopt(easy, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, c);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, c);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, c);
  c->easy = easy;
  return easy;
}

// The driving loop of one transfer. Everything below runs on the driving
// thread only.
class Driver {
 public:
  explicit Driver(Teemo::Transfer* t) : t_(t) {}
  ~Driver() {
    checkpointer_.reset();
    for (auto& c : connections_) Remove(c);
    if (fd_ >= 0) ::close(fd_);
  }

  Result Run();
  // After each write: posts a checkpoint once kCheckpointBytes were written
  // since the last, so a burst of data is never far ahead of the index.
  void OnWritten() {
    if (checkpointer_ && t_->downloaded.load() - checkpointed_ >= kCheckpointBytes) PostCheckpoint();
  }

 private:
  // Runs the multi handle until no connection is active or the transfer must
  // end; returns SUCCESSED to go on, or the result that ends it.
  Result Pump(bool probing);
  std::optional<RemoteValidators> Probe(Result* failure);
  Result Prepare(const RemoteValidators& v);
  void StartConnections();
  void OnDone(Connection& c, CURLcode code, Result* end);
  void Remove(Connection& c);
  void ApplyPause();
  void PostCheckpoint();

  Teemo::Transfer* t_;
  fs::path target_;
  RemoteValidators validators_;
  std::vector<Segment> segments_;
  std::vector<bool> active_;       // per segment: a request is running for it
  std::vector<int> retries_;       // per segment: failed requests in a row without progress
  std::list<Connection> connections_;
  int fd_ = -1;
  bool paused_ = false;
  std::optional<Checkpointer> checkpointer_;
  Clock::time_point next_checkpoint_;
  int64_t checkpointed_ = 0;  // downloaded bytes at the last snapshot
  // Probe outcome.
  std::optional<ResponseHeaders> probe_headers_;
  CURLcode probe_code_ = CURLE_OK;
  bool probe_timed_out_ = false;
  bool probe_refused_ = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Connection*>(user);
  const size_t bytes = size * n;
  if (c->probe) {
    // The headers are all the probe wants; a 200 body is not read.
    return c->headers.status == 200 ? 0 : bytes;
  }
  if (!c->checked && !CheckAnswer(c)) return 0;
  Segment& s = (*c->segments)[c->segment];
  const int64_t room = s.length() - s.done;
  const size_t take = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(bytes)));
  size_t written = 0;
  while (written < take) {
    const ssize_t w = ::pwrite(c->fd, data + written, take - written, s.begin + s.done + static_cast<int64_t>(written));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      c->failure = DISK_WRITE_FAILED;
      return 0;
    }
    written += static_cast<size_t>(w);
  }
  s.done += static_cast<int64_t>(take);
  c->progress += static_cast<int64_t>(take);
  c->t->downloaded += static_cast<int64_t>(take);
  c->t->received += static_cast<int64_t>(take);
  c->driver->OnWritten();
  // More than the range asked for: the answer is not what it claims to be.
  return take == bytes ? bytes : 0;
}

void Driver::Remove(Connection& c) {
  if (c.easy == nullptr) return;
  curl_multi_remove_handle(t_->multi, c.easy);
  curl_easy_cleanup(c.easy);
  c.easy = nullptr;
}

void Driver::ApplyPause() {
  const bool want = t_->pause.load();
  if (want == paused_) return;
  paused_ = want;
  for (auto& c : connections_) {
    if (c.easy != nullptr) curl_easy_pause(c.easy, want ? CURLPAUSE_ALL : CURLPAUSE_CONT);
  }
}

void Driver::PostCheckpoint() {
  checkpointed_ = t_->downloaded.load();
  if (checkpointer_) checkpointer_->Post(segments_);
  next_checkpoint_ = Clock::now() + milliseconds(kCheckpointPeriodMs);
}

Result Driver::Pump(bool probing) {
  for (;;) {
    if (t_->cancel.IsCancelled()) return CANCELED;
    ApplyPause();
    if (!probing && !paused_) StartConnections();
    int running = 0;
    curl_multi_perform(t_->multi, &running);
    Result end = SUCCESSED;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(t_->multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Connection* c = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &c);
      OnDone(*c, msg->data.result, &end);
    }
    connections_.remove_if([](const Connection& c) { return c.easy == nullptr; });
    if (end != SUCCESSED) return end;
    if (probing) {
      if (probe_headers_ || connections_.empty()) return SUCCESSED;
    } else {
      if (Clock::now() >= next_checkpoint_ && t_->downloaded.load() != checkpointed_ && checkpointer_) {
        PostCheckpoint();
      }
      if (std::all_of(segments_.begin(), segments_.end(), [](const Segment& s) { return s.complete(); })) {
        return SUCCESSED;
      }
    }
    curl_multi_poll(t_->multi, nullptr, 0, static_cast<int>(kPollMs), nullptr);
  }
}

void Driver::OnDone(Connection& c, CURLcode code, Result* end) {
  if (c.probe) {
    probe_code_ = code;
    // A silent or trickling peer is not asked again within this transfer.
    if (code == CURLE_OPERATION_TIMEDOUT) probe_timed_out_ = true;
    // A head over its budget or a hop that left https would come again.
    if (c.failure != SUCCESSED || c.https_hold.refused()) probe_refused_ = true;
    // Any answer ends the probe (an error status included: the caller's
    // retries pace those); only a missing answer is asked again at once.
    const bool answered =
        !probe_refused_ && (code == CURLE_OK || (code == CURLE_WRITE_ERROR && c.headers.status == 200));
    if (answered && c.headers.status > 0) probe_headers_ = c.headers;
    Remove(c);
    return;
  }
  const size_t i = c.segment;
  active_[i] = false;
  if (code == CURLE_OK && !c.checked && !segments_[i].complete()) CheckAnswer(&c);
  if (c.https_hold.refused()) c.failure = NETWORK_FAILED;
  const bool fatal = c.failure != SUCCESSED && !c.retryable_failure;
  Remove(c);
  if (fatal) {
    *end = c.failure;
    return;
  }
  if (code == CURLE_OPERATION_TIMEDOUT && !segments_[i].complete()) {
    // A peer too slow (or silent) for the low-speed limit fails the
    // transfer; asking it again at once would only wait as long again. The
    // caller decides when to try anew, and the start resumes from here.
    *end = NETWORK_FAILED;
    return;
  }
  Segment& s = segments_[i];
  if (s.complete()) return;
  // A dropped, stalled, short or refused request: fetch the rest again.
  if (!validators_.ranges) {
    t_->downloaded -= s.done;
    s.done = 0;
  }
  retries_[i] = c.progress > 0 ? 1 : retries_[i] + 1;
  if (retries_[i] > kMaxConnectionRetries) *end = NETWORK_FAILED;
}

void Driver::StartConnections() {
  int active = static_cast<int>(connections_.size());
  for (size_t i = 0; i < segments_.size() && active < t_->threads; ++i) {
    if (active_[i] || segments_[i].complete()) continue;
    Segment& s = segments_[i];
    Connection& c = connections_.emplace_back();
    c.t = t_;
    c.driver = this;
    c.segment = i;
    c.segments = &segments_;
    c.fd = fd_;
    c.expected = &validators_;
    c.start_offset = s.begin + s.done;
    const std::string range = validators_.ranges
                                  ? std::to_string(s.begin + s.done) + "-" + std::to_string(s.end - 1)
                                  : std::string();
    CURL* easy = NewEasy(t_, &c, range);
    if (easy == nullptr || curl_multi_add_handle(t_->multi, easy) != CURLM_OK) {
      if (easy != nullptr) curl_easy_cleanup(easy);
      connections_.pop_back();
      return;
    }
    active_[i] = true;
    ++active;
  }
}

std::optional<RemoteValidators> Driver::Probe(Result* failure) {
  for (int attempt = 0; attempt <= kMaxConnectionRetries; ++attempt) {
    Connection& c = connections_.emplace_back();
    c.t = t_;
    c.driver = this;
    c.probe = true;
    if (NewEasy(t_, &c, "0-0") == nullptr || curl_multi_add_handle(t_->multi, c.easy) != CURLM_OK) {
      if (c.easy != nullptr) curl_easy_cleanup(c.easy);
      connections_.pop_back();
      *failure = UNKNOWN_ERROR;
      return std::nullopt;
    }
    probe_headers_.reset();
    bool done = false;
    while (!done) {
      const Result r = Pump(true);
      if (r != SUCCESSED) {
        *failure = r;
        return std::nullopt;
      }
      done = probe_headers_.has_value() || connections_.empty();
    }
    if (!probe_headers_ && (probe_timed_out_ || probe_refused_)) break;
    if (!probe_headers_) continue;  // no answer: ask again
    const ResponseHeaders& h = *probe_headers_;
    RemoteValidators v;
    v.etag = h.etag;
    v.last_modified = h.last_modified;
    if (h.status == 206 && h.range_total >= 0) {
      v.ranges = true;
      v.size = h.range_total;
    } else if (h.status == 416 && h.range_total == 0) {
      v.ranges = true;
      v.size = 0;
    } else if (h.status == 200 && h.content_length >= 0) {
      v.size = h.content_length;
    } else {
      break;  // an error status, or a length nobody announced
    }
    return v;
  }
  *failure = FETCH_FILE_INFO_FAILED;
  return std::nullopt;
}

Result Driver::Prepare(const RemoteValidators& v) {
  validators_ = v;
  std::optional<ResumeState> saved = LoadResumeState(target_);
  bool resume = saved && v.ranges && saved->validators == v;
  if (resume) {
    // Links are never followed: what another user planted at the target is
    // no partial download of ours.
    fd_ = platform::OpenExistingNoFollow(target_, O_RDWR);
    struct stat st {};
    resume = fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_size == v.size;
    if (!resume && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  if (!resume) {
    RemoveResumeState(target_);
    fd_ = platform::CreateFreshFile(target_, O_RDWR, 0644);
  }
  if (fd_ < 0) return TARGET_OPEN_FAILED;
  if (resume) {
    segments_ = saved->segments;
  } else {
    if (::ftruncate(fd_, v.size) != 0) return DISK_WRITE_FAILED;
    const int64_t count = v.ranges ? std::clamp<int64_t>(v.size / kMinSegmentBytes, 1, t_->threads) : 1;
    const int64_t len = v.size / std::max<int64_t>(count, 1);
    for (int64_t i = 0; i < count; ++i) {
      segments_.push_back({i * len, i + 1 == count ? v.size : (i + 1) * len, 0});
    }
    // Not synced here: the checkpointer makes both durable with its first
    // data sync, and until then a power cut at worst loses the files, which
    // means a fresh start.
    if (v.ranges && v.size > 0 &&
        (!SaveValidators(target_, v, /*sync=*/false) || !SaveSegments(target_, v.size, segments_, false))) {
      return TARGET_OPEN_FAILED;
    }
  }
  active_.assign(segments_.size(), false);
  retries_.assign(segments_.size(), 0);
  int64_t done = 0;
  for (const Segment& s : segments_) done += s.done;
  t_->downloaded = done;
  t_->total = v.size;
  return SUCCESSED;
}

Result Driver::Run() {
  if (t_->url.empty()) return INVALID_ARGUMENT;
  const auto host = platform::ToHostPath(std::string_view(t_->target_text));
  if (!host) return INVALID_ARGUMENT;
  target_ = *host;
  Result failure = UNKNOWN_ERROR;
  const std::optional<RemoteValidators> v = Probe(&failure);
  if (!v) return failure;
  if (t_->max_size >= 0 && v->size > t_->max_size) {
    // Nothing is written: a server claiming more than the caller expects
    // must not fill the disk.
    return FILE_TOO_LARGE;
  }
  Result r = Prepare(*v);
  if (r != SUCCESSED) return r;
  if (v->size == 0) {
    RemoveResumeState(target_);
    return SUCCESSED;
  }
  if (v->ranges) checkpointer_.emplace(fd_, target_, v->size, segments_);
  checkpointed_ = t_->downloaded.load();
  next_checkpoint_ = Clock::now() + milliseconds(kCheckpointPeriodMs);
  r = Pump(false);
  for (auto& c : connections_) Remove(c);
  connections_.clear();
  if (r == SUCCESSED) {
    // The index is dropped on success, so only the data is synced.
    if (checkpointer_) (void)checkpointer_->Finish(/*save=*/false);
    checkpointer_.reset();
    if (::fdatasync(fd_) != 0) return DISK_WRITE_FAILED;
    RemoveResumeState(target_);
    return SUCCESSED;
  }
  if (r == REMOTE_FILE_CHANGED) {
    if (checkpointer_) (void)checkpointer_->Finish(/*save=*/false);
    checkpointer_.reset();
    RemoveResumeState(target_);
    return r;
  }
  // Stopped or failed: keep what arrived for the next start.
  if (checkpointer_) {
    checkpointer_->Post(segments_);
    checkpointer_.reset();
  }
  return r;
}

// The multi handle of one transfer, published in it for Stop and Pause to
// wake while it lives.
class MultiHandle {
 public:
  explicit MultiHandle(Teemo::Transfer* t) : t_(t), multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(t->threads));
    // One request per connection, also over HTTP/2: the thread count is the
    // number of connections, as servers limit the rate per connection.
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    std::lock_guard lock(t_->multi_mutex);
    t_->multi = multi_;
  }
  ~MultiHandle() {
    {
      std::lock_guard lock(t_->multi_mutex);
      t_->multi = nullptr;
    }
    curl_multi_cleanup(multi_);
  }
  MultiHandle(const MultiHandle&) = delete;
  MultiHandle& operator=(const MultiHandle&) = delete;

 private:
  Teemo::Transfer* t_;
  CURLM* multi_;
};

// The driving thread's task: the transfer, then the result callback, then
// the future. The future always gets a value, whatever throws on the way;
// the first exception then goes on to the runner, which logs it.
void Drive(Teemo::Transfer* t) {
  Result result = UNKNOWN_ERROR;
  std::exception_ptr failure;
  try {
    MultiHandle multi(t);
    Notifier notifier(t);
    {
      Driver driver(t);
      result = driver.Run();
    }
    notifier.Finish();
  } catch (...) {
    failure = std::current_exception();
  }
  t->finished = true;
  try {
    if (t->on_result) t->on_result(result);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  t->promise.set_value(result);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

Teemo::Teemo() = default;

Teemo::~Teemo() {
  Stop();
  // Without the lock: the result callback may still call into us.
  driver_.Join();
}

void Teemo::SetThreadNum(int threads) { threads_ = std::clamp(threads, kMinThreads, kMaxThreads); }

void Teemo::SetMaxFileSize(int64_t bytes) { max_size_ = bytes < 0 ? -1 : bytes; }

std::shared_future<Result> Teemo::Start(const std::string& url, const std::string& target, ResultCallback on_result,
                                        ProgressCallback on_progress, SpeedCallback on_speed) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (transfer_ && transfer_->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      std::promise<Result> busy;
      busy.set_value(ALREADY_RUNNING);
      return busy.get_future().share();
    }
    const std::shared_ptr<Transfer> previous = transfer_;
    lock.unlock();
    // The previous transfer is over; its task only has to return.
    driver_.Join();
    lock.lock();
    // A Start on another thread may have begun a transfer meanwhile.
    if (transfer_ == previous) break;
  }
  auto t = std::make_shared<Transfer>();
  t->url = url;
  t->target_text = target;
  t->threads = threads_.load();
  t->max_size = max_size_.load();
  t->on_result = std::move(on_result);
  t->on_progress = std::move(on_progress);
  t->on_speed = std::move(on_speed);
  t->timing = CurrentTiming();
  t->future = t->promise.get_future().share();
  transfer_ = t;
  if (!driver_.Post("teemo driver", [t](const base::CancellationToken&) { Drive(t.get()); })) {
    lock.unlock();  // the result callback may call into us
    t->finished = true;
    if (t->on_result) t->on_result(UNKNOWN_ERROR);
    t->promise.set_value(UNKNOWN_ERROR);
  }
  return t->future;
}

void Teemo::Stop() {
  std::lock_guard lock(mutex_);
  if (!transfer_) return;
  transfer_->cancel.Cancel();
  transfer_->Wake();
}

void Teemo::Pause() {
  std::lock_guard lock(mutex_);
  if (!transfer_ || transfer_->finished.load()) return;
  transfer_->pause = true;
  transfer_->Wake();
}

void Teemo::Resume() {
  std::lock_guard lock(mutex_);
  if (!transfer_) return;
  transfer_->pause = false;
  transfer_->Wake();
}

DownloadState Teemo::GetState() const {
  std::lock_guard lock(mutex_);
  if (!transfer_ || transfer_->finished.load()) return DownloadState::kIdle;
  return transfer_->pause.load() ? DownloadState::kPaused : DownloadState::kRunning;
}

}  // namespace teemo
