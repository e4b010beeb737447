#include "ipc/shm_channel.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/kernel_object_names.h"
#include "ipc/shm_chunk_storage.h"
#include "ipc/shm_layout.h"
#include "platform/file_mapping.h"
#include "platform/named_object.h"

namespace ipc {
using namespace shm_layout;

namespace {

constexpr std::uint64_t kEpochMask = 0xFF00000000000000ull;
constexpr std::uint64_t kChangeCounterMask = 0xFFFFFFull;
constexpr int kYieldRetries = 32;
constexpr std::size_t kCacheEntriesBeforeSweep = 1024;
constexpr std::uint32_t kStaleMessageIdDistance = 8192;

unsigned NextRetry(unsigned k) { return k < 32 ? k + 1 : k; }

// Slot flag values: published at index w, due again after the last read of
// index c (also what a taken-back element gets), and being written for
// index w by the writer with token t (bits 63-62 = 01, t in bits 32-61, the
// index below: neither of the others ever has that form).
constexpr std::uint64_t kWritingMark = 1ull << 62;
constexpr std::uint64_t kIndexMask = 0xFFFFFFFFull;
constexpr std::uint32_t kWriterTokenMask = 0x3FFFFFFFu;
std::uint64_t Published(std::uint32_t w) { return ~static_cast<std::uint64_t>(w); }
std::uint64_t Due(std::uint32_t c) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(c + 1)) + 255;
}
std::uint64_t Writing(std::uint32_t w, std::uint32_t token) {
  return kWritingMark | (static_cast<std::uint64_t>(token & kWriterTokenMask) << 32) | w;
}
bool IsWriting(std::uint64_t slot) { return (slot >> 62) == 1; }
std::uint32_t WriterToken(std::uint64_t slot) {
  return static_cast<std::uint32_t>(slot >> 32) & kWriterTokenMask;
}
// A writer's token: never 0, which stands for a writer that left no token
// (a mark not made by this code) and is judged by time alone.
std::uint32_t WriterTokenOf(std::uint32_t sender_id) { return sender_id % kWriterTokenMask + 1; }

// The write index a slot flag speaks of, when it speaks of one.
std::optional<std::uint32_t> SlotIndex(std::uint64_t slot) {
  if (slot == 0) return std::nullopt;
  if ((slot >> 32) == kIndexMask) return static_cast<std::uint32_t>(~slot);
  if (IsWriting(slot)) return static_cast<std::uint32_t>(slot);
  if (slot >= 255 && slot <= (1ull << 32) + 254) return static_cast<std::uint32_t>(slot - 256);
  return std::nullopt;
}

// a - b on the 32-bit ring of indexes.
std::int32_t Ahead(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

// A reader word with no readers left, changed once more.
std::uint64_t Released(std::uint64_t r) {
  return (r & kEpochMask) | ((((r >> 32) + 1) & kChangeCounterMask) << 32);
}

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);

// The bytes of a large message sit in chunk storage that every process maps.
// A chunk written here, read by all, reused by a writer in another process
// and then read here again is ordered through that other process, which
// ThreadSanitizer cannot see: it would report this process's two accesses
// as a race. In that build a filled chunk and a chunk a receiver holds also
// meet on one process-wide mark per chunk (several chunks may share a mark:
// that only orders more).
constexpr std::size_t kChunkMarks = 4096;
std::uint8_t g_chunk_marks[kChunkMarks];
void MarkChunkFilled(std::int64_t id) {
  __tsan_release(&g_chunk_marks[static_cast<std::uint64_t>(id) % kChunkMarks]);
}
void SeeChunkFilled(std::int64_t id) {
  __tsan_acquire(&g_chunk_marks[static_cast<std::uint64_t>(id) % kChunkMarks]);
}
#else
void MarkChunkFilled(std::int64_t) {}
void SeeChunkFilled(std::int64_t) {}
#endif

// Pieces a receiver may pass over in one go (taken-back or lapped
// elements) before it looks at its waiter again.
constexpr int kMaxSkipsPerPop = 512;

// Receiver slot i is held through the byte at kReceiverHoldBase + i of the
// queue's mapping, far behind its end: the layout itself stays as it is.
constexpr std::uint64_t kReceiverHoldBase = 1ull << 20;
std::uint64_t ReceiverHoldOffset(std::uint32_t receiver_bit) {
  return kReceiverHoldBase + static_cast<std::uint64_t>(__builtin_ctz(receiver_bit));
}

// A writer holds the byte at kWriterHoldBase + its token of the queue's
// mapping while its channel object lives: an element marked as being
// written by a token that someone holds has a live writer (perhaps stopped
// or descheduled) and is never taken from it, since the writer would go on
// writing into it when it resumes.
constexpr std::uint64_t kWriterHoldBase = 1ull << 32;
std::uint64_t WriterHoldOffset(std::uint32_t token) { return kWriterHoldBase + token; }

// Tests only (SetStopWhileWritingForTesting): pieces left until the
// process stops itself, between marking the element and writing the bytes.
std::atomic<long> g_pieces_until_stop{0};
void MaybeStopForTesting() {
  if (g_pieces_until_stop.load(std::memory_order_relaxed) > 0 && g_pieces_until_stop.fetch_sub(1) == 1) {
    raise(SIGSTOP);
  }
}

// How often a sender that finds the ring full looks for receivers whose
// process is gone, at most.
constexpr std::uint64_t kDeadReceiverLookMs = 10;

// How long a receiver keeps the hold of a chunk it let go of, at least.
constexpr std::uint64_t kKeptChunkHoldMs = 100;

std::uint64_t WithChangeCounterBumped(std::uint64_t r, std::uint64_t epoch_top,
                                      std::uint32_t readers) {
  return (epoch_top & kEpochMask) | ((((r >> 32) + 1) & kChangeCounterMask) << 32) | readers;
}

void FreeHeap(void* p, std::uint64_t) { std::free(p); }

ShmBuffer HeapCopy(const std::uint8_t* bytes, std::uint64_t size) {
  void* p = std::malloc(size);
  if (p == nullptr) return {};
  std::memcpy(p, bytes, size);
  return ShmBuffer(p, size, nullptr, &FreeHeap);
}

// A cut message being put together. The buffer grows with the bytes that
// actually arrive, so a forged size in a first piece costs nothing.
class Partial {
 public:
  explicit Partial(std::uint64_t total) : total_(total) {}
  ~Partial() { std::free(data_); }
  Partial(Partial&& o) noexcept
      : total_(o.total_), filled_(o.filled_), capacity_(o.capacity_),
        data_(std::exchange(o.data_, nullptr)), broken_(o.broken_) {}
  Partial(const Partial&) = delete;
  Partial& operator=(const Partial&) = delete;
  Partial& operator=(Partial&&) = delete;

  std::uint64_t total() const { return total_; }
  std::uint64_t filled() const { return filled_; }
  // A piece in the middle went missing: the message is never delivered.
  bool broken() const { return broken_; }
  void set_broken() { broken_ = true; }

  bool Append(const std::uint8_t* bytes, std::uint64_t n) {
    if (!Reserve(std::min(total_, std::max(filled_ + n, capacity_ * 2)))) return false;
    std::memcpy(data_ + filled_, bytes, n);
    filled_ += n;
    return true;
  }
  // The whole message; bytes that never came are zero.
  ShmBuffer Finish() {
    if (!Reserve(total_)) return {};
    std::memset(data_ + filled_, 0, total_ - filled_);
    return ShmBuffer(std::exchange(data_, nullptr), total_, nullptr, &FreeHeap);
  }

 private:
  bool Reserve(std::uint64_t n) {
    if (n <= capacity_) return true;
    void* p = std::realloc(data_, n);
    if (p == nullptr) return false;
    data_ = static_cast<std::uint8_t*>(p);
    capacity_ = n;
    return true;
  }
  std::uint64_t total_;
  std::uint64_t filled_ = 0;
  std::uint64_t capacity_ = 0;
  std::uint8_t* data_ = nullptr;
  bool broken_ = false;
};

// Per thread: a message is put together by the thread that receives its
// pieces.
using ReassemblyCache = std::unordered_map<std::uint32_t, Partial>;
ReassemblyCache& ThreadCache() {
  thread_local ReassemblyCache cache;
  return cache;
}

std::atomic_ref<std::uint32_t> U32At(void* base, std::size_t offset) {
  return std::atomic_ref<std::uint32_t>(
      *reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(base) + offset));
}

// The process-wide counters that hand out sender ids, one per scope; each
// is mapped on the first Open of the process in its scope, until the
// process exits (or a test lets go of them). A failed mapping is not tried
// again. A channel draws its id from the counter of its own scope: a
// receiver drops the pieces that carry its own channel's sender id as its
// own, so ids must not repeat among the processes that meet on a channel,
// and those all open it, and so that counter, in the channel's scope
// whatever their elevation. The installer receives in the global scope also
// unelevated (JoinsGlobalScope): its elevated and unelevated siblings meet
// there, and the ids of a counter of each elevation would overlap.
struct ConnectionCounter {
  std::mutex mu;
  bool tried = false;
  ShmSegment segment;
};
ConnectionCounter& Counter(bool global) {
  static ConnectionCounter counters[2];
  return counters[global ? 1 : 0];
}

// A new sender id on channels of the scope; none when its counter could
// not be mapped.
std::optional<std::uint32_t> NextSenderId(bool global) {
  ConnectionCounter& c = Counter(global);
  std::lock_guard lock(c.mu);
  if (!c.tried) {
    c.tried = true;
    c.segment.Acquire(base::object_names::kShmConnectionCounter, kCounterSegmentBytes, global);
  }
  if (!c.segment.mapped()) return std::nullopt;
  return U32At(c.segment.address(), 0).fetch_add(1);
}
std::atomic_ref<std::uint64_t> U64At(void* base, std::size_t offset) {
  return std::atomic_ref<std::uint64_t>(
      *reinterpret_cast<std::uint64_t*>(static_cast<std::uint8_t*>(base) + offset));
}

// The fences that order an element's slot flag and its plain bytes for peers
// on other processors and in other processes. g++ warns (-Wtsan) that
// ThreadSanitizer does not model fences, so it cannot check this order; but
// the writer has no ordered atomic operation that could give it instead (the
// bytes are plain copies), so the fences stay.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
void SlotFence(std::memory_order order) { std::atomic_thread_fence(order); }
#pragma GCC diagnostic pop

}  // namespace

struct ShmPiece {
  std::uint32_t sender_id = 0;
  std::uint32_t message_id = 0;
  std::int32_t remain = 0;
  std::uint8_t stored = 0;
  std::uint8_t data[kPieceDataBytes] = {};
  std::uint32_t data_bytes = 0;  // how many of `data` to write
  // The receivers the piece may be stored for: those its chunk was taken
  // for (a receiver that connected since could not hold the chunk), or all.
  std::uint32_t readers = ~std::uint32_t{0};

  std::int32_t chunk_id() const {
    std::int32_t id;
    std::memcpy(&id, data, sizeof id);
    return id;
  }
};

namespace {

using Piece = ShmPiece;

std::uint8_t* Element(std::uint8_t* queue, std::uint32_t index) {
  return queue + kElementsOffset + (index % kElementCount) * kElementBytes;
}

void WritePiece(std::uint8_t* e, const Piece& p) {
  std::memcpy(e + kSenderIdOffset, &p.sender_id, 4);
  std::memcpy(e + kMessageIdOffset, &p.message_id, 4);
  std::memcpy(e + kRemainOffset, &p.remain, 4);
  e[kStoredFlagOffset] = p.stored;
  std::memset(e + kDataOffset, 0, kPieceDataBytes);
  std::memcpy(e + kDataOffset, p.data, p.data_bytes);
}

void ReadPiece(const std::uint8_t* e, Piece* p) {
  std::memcpy(&p->sender_id, e + kSenderIdOffset, 4);
  std::memcpy(&p->message_id, e + kMessageIdOffset, 4);
  std::memcpy(&p->remain, e + kRemainOffset, 4);
  p->stored = e[kStoredFlagOffset];
  std::memcpy(p->data, e + kDataOffset, kPieceDataBytes);
  p->data_bytes = kPieceDataBytes;
}

// The piece an element still holds is about to be overwritten.
void ClearOld(const std::uint8_t* e, std::uint32_t unread) {
  Piece old;
  ReadPiece(e, &old);
  if (old.stored == 0) return;
  ClearMessage(old.chunk_id(), static_cast<std::int64_t>(old.remain) + 64, unread,
               ChunkStamp(old.sender_id, old.message_id));
}

// Claims of an element that lost it to someone else (taken back, or taken
// over by a force push) before it published: the element, when still ours,
// is given up as read at index w, which receivers pass over.
void GiveUpClaim(std::uint8_t* el, std::uint32_t w, std::uint64_t claim) {
  std::uint64_t r = claim;
  if (!U64At(el, kReaderWordOffset).compare_exchange_strong(r, Released(claim))) return;
  auto slot = U64At(el, kSlotFlagOffset);
  std::uint64_t s = slot.load();
  if (!IsWriting(s) && s != Published(w)) slot.compare_exchange_strong(s, Due(w));
}

// Stores a claimed piece: write index, being-written mark, bytes, published
// flag. False when the claim was lost on the way (the caller tries again).
// Every step is a compare-and-swap against what this writer expects, so a
// writer that was stopped at any point and resumes late never marks,
// publishes or takes back an element that has moved on to a later index.
bool PublishClaimed(std::uint8_t* queue, std::uint8_t* el, std::uint32_t w, std::uint64_t claim,
                    std::uint32_t old_unread, std::uint32_t token, const Piece& piece) {
  auto reader_word = U64At(el, kReaderWordOffset);
  auto slot = U64At(el, kSlotFlagOffset);
  std::uint32_t expected = w;
  if (!U32At(queue, kWriteIndexOffset).compare_exchange_strong(expected, w + 1)) {
    GiveUpClaim(el, w, claim);
    return false;
  }
  const std::uint64_t mark = Writing(w, token);
  std::uint64_t old_slot = 0;
  for (;;) {
    if (reader_word.load() != claim) return false;
    old_slot = slot.load();
    if (IsWriting(old_slot)) return false;
    // Taken back at this index, or already used by a later one.
    if (const auto at = SlotIndex(old_slot); at && Ahead(*at, w) >= 0) return false;
    if (slot.compare_exchange_strong(old_slot, mark)) break;
  }
  if (reader_word.load() != claim) {
    std::uint64_t mine = mark;
    slot.compare_exchange_strong(mine, Due(w));
    return false;
  }
  SlotFence(std::memory_order_release);
  MaybeStopForTesting();
  // Receivers that had not read the old piece never will: their share of
  // its chunk goes back (readers that still hold it keep theirs).
  if ((old_slot >> 32) == kIndexMask) ClearOld(el, old_unread);
  WritePiece(el, piece);
  std::uint64_t mine = mark;
  return slot.compare_exchange_strong(mine, Published(w), std::memory_order_release);
}

}  // namespace

std::unique_ptr<ShmChannel> ShmChannel::Open(const std::string& name, bool global) {
  std::unique_ptr<ShmChannel> ch(new ShmChannel());
  ch->name_ = name;
  if (const auto id = NextSenderId(global)) ch->sender_id_ = *id;
  namespace names = base::object_names;
  ch->connection_waiter_.Open(names::kShmConnectionWaiterPrefix + name, global);
  ch->space_waiter_.Open(names::kShmSpaceWaiterPrefix + name, global);
  ch->message_waiter_.Open(names::kShmMessageWaiterPrefix + name, global);
  ch->message_counter_.Acquire(names::kShmMessageCounterPrefix + name, kCounterSegmentBytes, global);
  if (ch->queue_segment_.Acquire(names::kShmQueuePrefix + name, kQueueSegmentBytes, global)) {
    ch->writer_token_ = WriterTokenOf(ch->sender_id_);
    auto* q = static_cast<std::uint8_t*>(ch->queue_segment_.address());
    std::atomic_ref<std::uint8_t> initialised(q[kInitialisedOffset]);
    if (initialised.load() == 0) {
      auto lock = U32At(q, kInitLockOffset);
      // Taken over from a holder that is stuck: the set-up below is the
      // same whoever runs it.
      (void)LockSharedWord(lock);
      if (initialised.load() == 0) {
        U64At(q, kConnectionMaskOffset).store(0);
        initialised.store(1);
      }
      lock.store(0);
    }
    ch->queue_ = q;
  }
  return ch;
}

ShmChannel::~ShmChannel() { Close(); }

bool ShmChannel::Connect(bool receiver) {
  if (!receiver) {
    if (receiver_id_.load() != 0) Disconnect();
    return queue_ != nullptr;
  }
  if (queue_ == nullptr) return false;
  if (receiver_id_.load() == 0) {
    // The cursor is placed before the bit is set: a sender that sees the
    // bit claims an element at or after it, and is told its message is
    // stored for this receiver. Placed after, it could pass over such a
    // message sent in between. Pieces between the cursor and the first one
    // meant for this receiver are read as those of a late receiver.
    const std::uint32_t cursor = U32At(queue_, kWriteIndexOffset).load();
    auto mask = U32At(queue_, kConnectionMaskOffset);
    std::uint32_t m = mask.load();
    for (unsigned k = 0; !mask.compare_exchange_weak(m, m | (m + 1)); k = NextRetry(k)) {
      SpinBackoff(k);
    }
    const std::uint32_t id = (m | (m + 1)) ^ m;
    if (id == 0) return false;
    receiver_id_.store(id);
    // The slot is marked as ours for as long as this process lives.
    platform::HoldMappingByte(queue_segment_.handle(), ReceiverHoldOffset(id), true);
    read_cursor_ = cursor;
  }
  connection_waiter_.Broadcast();
  return true;
}

void ShmChannel::Disconnect() {
  bool gave_back = false;
  if (queue_ != nullptr) {
    if (const std::uint32_t id = receiver_id_.exchange(0); id != 0) {
      platform::HoldMappingByte(queue_segment_.handle(), ReceiverHoldOffset(id), false);
      U32At(queue_, kConnectionMaskOffset).fetch_and(~id);
      gave_back = true;
    }
  }
  for (ShmWaiter* w : {&connection_waiter_, &space_waiter_, &message_waiter_}) w->Quit();
  if (gave_back) {
    ThreadCache().clear();
    GiveUpKeptChunkHolds(0);
  }
}

void ShmChannel::Close() {
  if (closed_) return;
  closed_ = true;
  Disconnect();
  queue_ = nullptr;
  queue_segment_.Release();
  message_counter_.Release();
  message_waiter_.Close();
  space_waiter_.Close();
  connection_waiter_.Close();
}

bool ShmChannel::TakeBackIfStuck(std::uint32_t index, std::uint64_t reader_word,
                                 std::uint64_t slot_value, Sighting* sighting) {
  const std::uint64_t now = SteadyNowMs();
  const std::uint64_t bound = GetShmRecoveryTimes().unpublished_claim_ms;
  if (!sighting->valid || sighting->index != index || sighting->reader_word != reader_word ||
      sighting->slot != slot_value) {
    *sighting = Sighting{index, reader_word, slot_value, now, true};
    if (bound != 0) return false;
  } else if (now - sighting->since_ms < bound) {
    return false;
  }
  std::uint8_t* el = Element(queue_, index);
  // A writer that lives is waited for, however long it takes: it would
  // write on into the element when it resumes.
  if (WriterAlive(slot_value)) return false;
  sighting->valid = false;
  std::uint64_t expected = slot_value;
  // The slot first: a claimant that is only slow finds it changed and gives
  // its claim up instead of publishing.
  if (!U64At(el, kSlotFlagOffset).compare_exchange_strong(expected, Due(index))) return false;
  std::uint64_t r = reader_word;
  U64At(el, kReaderWordOffset).compare_exchange_strong(r, Released(reader_word));
  std::uint32_t w = index;
  U32At(queue_, kWriteIndexOffset).compare_exchange_strong(w, index + 1);
  std::fprintf(stderr, "recover: element %u claimed and never published, skipped\n", index);
  return true;
}

bool ShmChannel::WriterAlive(std::uint64_t slot) const {
  return IsWriting(slot) && WriterToken(slot) != 0 &&
         platform::MappingByteHeldElsewhere(queue_segment_.handle(), WriterHoldOffset(WriterToken(slot)));
}

bool ShmChannel::DropDeadReceivers(std::uint32_t candidates) {
  const std::uint64_t now = SteadyNowMs();
  if (now - last_dead_receiver_look_ms_ < kDeadReceiverLookMs) return false;
  last_dead_receiver_look_ms_ = now;
  // Our own slot is held through our own descriptor, which the question
  // below does not see.
  candidates &= ~receiver_id_.load();
  std::uint32_t dead = 0;
  for (std::uint32_t bits = candidates; bits != 0; bits &= bits - 1) {
    const std::uint32_t bit = bits & (~bits + 1);
    if (!platform::MappingByteHeldElsewhere(queue_segment_.handle(), ReceiverHoldOffset(bit))) {
      dead |= bit;
    }
  }
  if (dead == 0) return false;
  U32At(queue_, kConnectionMaskOffset).fetch_and(~dead);
  std::fprintf(stdout, "drop: receivers of dead processes, cc &= ~%u\n", dead);
  std::fflush(stdout);
  return true;
}

bool ShmChannel::Push(const Piece& piece) {
  auto epoch = U64At(queue_, kEpochOffset);
  auto mask = U32At(queue_, kConnectionMaskOffset);
  auto write_index = U32At(queue_, kWriteIndexOffset);
  std::uint64_t e = epoch.load();
  for (unsigned k = 0;; k = NextRetry(k)) {
    const std::uint32_t m = mask.load();
    if (m == 0) return false;
    const std::uint32_t w = write_index.load();
    std::uint8_t* el = Element(queue_, w);
    auto reader_word = U64At(el, kReaderWordOffset);
    std::uint64_t r = reader_word.load();
    const std::uint64_t slot = U64At(el, kSlotFlagOffset).load();
    const auto r_lo = static_cast<std::uint32_t>(r);
    if (IsWriting(slot)) {
      // Never overwritten under its writer; a writer that died is stuck.
      if (TakeBackIfStuck(w, r, slot, &send_sighting_)) continue;
      return false;
    }
    if ((m & r_lo) != 0 && (r >> 56) == (e >> 56)) {
      // A piece not read yet, or a claim not published yet.
      if (slot != Published(w - static_cast<std::uint32_t>(kElementCount))) {
        if (TakeBackIfStuck(w, r, slot, &send_sighting_)) continue;
      } else if (DropDeadReceivers(m & r_lo)) {
        continue;
      }
      return false;
    }
    // Read by all, but not due at this index: full, unless it was stored
    // before the last force push (which overwrites whatever was before).
    if (r_lo == 0 && slot != w && slot != 0 && (r >> 56) == (e >> 56)) return false;
    // Nobody left to store it for: the chunk's receivers are all gone.
    if ((m & piece.readers) == 0) return false;
    const std::uint64_t claim = WithChangeCounterBumped(r, e, m & piece.readers);
    if (!reader_word.compare_exchange_strong(r, claim)) {
      SpinBackoff(k);
      continue;
    }
    std::uint64_t seen = e;
    if (!epoch.compare_exchange_strong(seen, e)) {
      e = seen;
      SpinBackoff(k);
      continue;
    }
    if (!writer_hold_taken_) {
      writer_hold_taken_ = true;
      platform::HoldMappingByte(queue_segment_.handle(), WriterHoldOffset(writer_token_), true);
    }
    if (PublishClaimed(queue_, el, w, claim, r_lo, writer_token_, piece)) return true;
    SpinBackoff(k);
  }
}

bool ShmChannel::ForcePush(const Piece& piece) {
  auto epoch = U64At(queue_, kEpochOffset);
  auto mask = U32At(queue_, kConnectionMaskOffset);
  auto write_index = U32At(queue_, kWriteIndexOffset);
  // An element being written bounds the wait: a dead writer's is taken back
  // within the unpublished-claim time; a live one's is not ours to take, and
  // a writer that has not finished within the stuck-lock bound is stopped.
  const std::uint64_t started_ms = SteadyNowMs();
  const std::uint64_t claim_ms = GetShmRecoveryTimes().unpublished_claim_ms;
  const std::uint64_t dead_writer_ms = claim_ms + kStuckLockWaitMs;
  // A receiver that reads the oldest piece within the unpublished-claim time
  // is behind, not stopped: most often it waited at a claim that was just
  // taken back, with the ring filling behind it. The time counts from the
  // last change of that piece's readers; the whole force push gives such
  // receivers no longer than this.
  const std::uint64_t behind_limit_ms = dead_writer_ms + claim_ms;
  Sighting oldest_unread;
  for (unsigned k = 0;; k = NextRetry(k)) {
    std::uint32_t m = mask.load();
    if ((m & piece.readers) == 0) return false;
    // Room may have come meanwhile (a receiver read on, a writer published,
    // a claim was taken back): then nothing is overwritten.
    if (Push(piece)) return true;
    const std::uint32_t w = write_index.load();
    std::uint8_t* el = Element(queue_, w);
    const std::uint64_t r = U64At(el, kReaderWordOffset).load();
    const std::uint64_t slot = U64At(el, kSlotFlagOffset).load();
    const auto r_lo = static_cast<std::uint32_t>(r);
    const std::uint64_t now = SteadyNowMs();
    if (IsWriting(slot)) {
      // Waited for (Push takes it back when its writer died), never passed
      // by a new epoch: that would let every push overwrite the pieces the
      // receivers waiting at the claim have not read yet.
      if (now - started_ms >= dead_writer_ms || (now - started_ms >= kStuckLockWaitMs && WriterAlive(slot))) {
        std::fprintf(stderr, "fail: send, element %u is being written by a live writer\n", w);
        return false;
      }
      SpinBackoff(k);
      continue;
    }
    const bool unread = (m & r_lo) != 0 && slot == Published(w - static_cast<std::uint32_t>(kElementCount));
    const bool this_epoch = (r >> 56) == (epoch.load() >> 56);
    // Read by all, but due at a later index.
    const bool not_due = r_lo == 0 && slot != w && slot != 0 && this_epoch;
    if (now - started_ms < behind_limit_ms) {
      if (unread && this_epoch) {
        if (!oldest_unread.valid || oldest_unread.index != w || oldest_unread.reader_word != r) {
          oldest_unread = Sighting{w, r, slot, now, true};
          // A receiver waiting at a claim that was just taken back would
          // look again only after its step: it is told now.
          message_waiter_.Broadcast();
        }
        if (now - oldest_unread.since_ms < claim_ms) {
          SpinBackoff(k);
          continue;
        }
      } else if (!unread && !not_due) {
        // Nothing a new epoch would pass: the state changed under Push.
        SpinBackoff(k);
        continue;
      }
    }
    // Only receivers that left a published piece unread are dropped; a
    // claim that was never published owes nobody anything.
    if (unread) {
      std::fprintf(stdout, "force_push: k = %u, cc = %u, rem_cc = %u\n", k, m, r_lo);
      std::fflush(stdout);
      std::uint32_t cur = mask.load();
      for (unsigned j = 0; !mask.compare_exchange_weak(cur, cur & ~r_lo); j = NextRetry(j)) {
        SpinBackoff(j);
      }
      m = cur & ~r_lo;
      if ((m & piece.readers) == 0) return false;
    }
    // With the epoch advanced, push overwrites what was stored before it.
    epoch.fetch_add(kEpochStep);
    if (Push(piece)) return true;
    SpinBackoff(k);
  }
}

bool ShmChannel::SendPiece(const Piece& piece, std::uint64_t timeout_ms, bool* stored) {
  *stored = false;
  bool ok = Push(piece);
  if (!ok && timeout_ms > 0) {
    for (int i = 0; !ok && i < kYieldRetries; ++i) {
      platform::SwitchToThread();
      ok = Push(piece);
    }
    if (!ok) {
      const std::uint64_t deadline = DeadlineAfterMs(timeout_ms);
      // Room that never comes because of a stuck claim is looked at again
      // in steps shorter than the time a claim may stand.
      const std::uint64_t step_ms =
          std::max<std::uint64_t>(1, GetShmRecoveryTimes().unpublished_claim_ms / 4);
      bool quit = false;
      platform::KernelHandle lock = space_waiter_.lock();
      if (LockNamedMutex(lock, timeout_ms)) {
        bool held = true;
        for (;;) {
          if (space_waiter_.quit()) {
            quit = true;
            break;
          }
          if (Push(piece)) {
            ok = true;
            break;
          }
          const std::uint64_t left = MsLeftUntil(deadline);
          if (left == 0) break;
          const auto r = space_waiter_.condition().Wait(lock, std::min(left, step_ms));
          if (r == ShmCondition::WaitResult::kLockLost) {
            held = false;
            break;
          }
          if (r == ShmCondition::WaitResult::kTimedOut && !space_waiter_.condition().usable()) break;
        }
        if (held) UnlockNamedMutex(lock);
      }
      if (quit) {
        // Disconnected meanwhile: the piece counts as sent, unstored.
        message_waiter_.Broadcast();
        return true;
      }
    }
  }
  if (!ok) {
    std::fprintf(stdout, "force_push: msg_id = %zd, remain = %d, size = %zd\n",
                 static_cast<ssize_t>(piece.message_id), piece.remain,
                 static_cast<ssize_t>(piece.data_bytes));
    std::fflush(stdout);
    if (!ForcePush(piece)) return false;
  }
  *stored = true;
  message_waiter_.Broadcast();
  return true;
}

std::function<std::uint32_t()> ShmChannel::ConnectedReaders() const {
  if (!queue_segment_.mapped()) return {};
  // Asked of the queue as it is then, opened for the question only: a queue
  // kept open here would outlive the channel, and no receiver is left on a
  // queue nobody has open any more.
  const std::string kernel_name = std::string(ScopeWord(queue_segment_.global())) + "\\" +
                                  base::object_names::kShmSegmentPrefix + queue_segment_.name();
  return [kernel_name]() -> std::uint32_t {
    platform::DWORD error = 0;
    const auto queue =
        platform::NamedObject::OpenExisting(platform::ObjectKind::kFileMapping, platform::FromUtf8(kernel_name), &error);
    if (!queue || queue->memory() == nullptr || queue->size() < kQueueSegmentBytes) return 0;
    return U32At(queue->memory(), kConnectionMaskOffset).load();
  };
}

bool ShmChannel::Send(const void* data, std::uint64_t size, std::uint64_t timeout_ms) {
  if (data == nullptr || size == 0) {
    std::fprintf(stderr, "fail: send(%p, %zd)\n", data, static_cast<ssize_t>(size));
    return false;
  }
  if (queue_ == nullptr) {
    std::fprintf(stderr, "fail: send, queue_of(h)->elems() == nullptr\n");
    return false;
  }
  const std::uint32_t receivers = U32At(queue_, kConnectionMaskOffset).load();
  if (receivers == 0) {
    std::fprintf(stderr, "fail: send, there is no receiver on this connection.\n");
    return false;
  }
  if (!message_counter_.mapped()) {
    std::fprintf(stderr, "fail: send, info_of(h)->acc() == nullptr\n");
    return false;
  }
  if (size > kMaxShmMessageBytes) {
    std::fprintf(stderr, "fail: send, message too large: %zd\n", static_cast<ssize_t>(size));
    return false;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // From now on pieces with this object's id may be its own (before, none
  // can be: a piece of another object that carries the same id, were ids
  // ever to repeat, is still delivered).
  sent_ = true;
  Piece p;
  p.sender_id = sender_id_;
  p.message_id = U32At(message_counter_.address(), 0).fetch_add(1);

  if (size > kPieceDataBytes) {
    if (auto chunk = AcquireChunk(size, receivers, ChunkStamp(p.sender_id, p.message_id))) {
      std::memcpy(chunk->message, bytes, size);
      MarkChunkFilled(chunk->id);
      p.remain = static_cast<std::int32_t>(size - kPieceDataBytes);
      p.stored = 1;
      p.readers = receivers;
      std::memcpy(p.data, &chunk->id, sizeof chunk->id);
      p.data_bytes = sizeof chunk->id;
      bool stored = false;
      const bool ok = SendPiece(p, timeout_ms, &stored);
      // A chunk that no piece names would never come back.
      if (!stored) ReleaseStorage(chunk->id, size);
      if (stored) NoteChunkSent(chunk->id, size, ChunkStamp(p.sender_id, p.message_id), ConnectedReaders());
      return ok;
    }
  }
  const std::uint64_t full = size / kPieceDataBytes;
  bool stored = false;
  for (std::uint64_t j = 0; j < full; ++j) {
    p.remain = static_cast<std::int32_t>(size - kPieceDataBytes * (j + 1));
    std::memcpy(p.data, bytes + kPieceDataBytes * j, kPieceDataBytes);
    p.data_bytes = kPieceDataBytes;
    if (!SendPiece(p, timeout_ms, &stored)) return false;
  }
  const std::uint64_t rest = size - kPieceDataBytes * full;
  if (rest == 0) return true;
  p.remain = static_cast<std::int32_t>(rest) - static_cast<std::int32_t>(kPieceDataBytes);
  std::memset(p.data, 0, sizeof p.data);
  std::memcpy(p.data, bytes + kPieceDataBytes * full, rest);
  p.data_bytes = static_cast<std::uint32_t>(rest);
  return SendPiece(p, timeout_ms, &stored);
}

ShmChannel::PopResult ShmChannel::Pop(std::uint32_t receiver, Piece* piece, bool* counted) {
  const std::uint32_t c = read_cursor_;
  std::uint8_t* el = Element(queue_, c);
  auto slot = U64At(el, kSlotFlagOffset);
  const std::uint64_t s = slot.load(std::memory_order_acquire);
  if (s != Published(c)) {
    // Taken back (or read by all its readers) at this index: pass over it.
    if (s == Due(c)) {
      read_cursor_ = c + 1;
      return PopResult::kSkipped;
    }
    // Overwritten by a later index while this receiver is still connected
    // (a claim that was never published was taken over): pass over it.
    const auto at = SlotIndex(s);
    if (at && Ahead(*at, c) > 0 && (U32At(queue_, kConnectionMaskOffset).load() & receiver) != 0) {
      read_cursor_ = c + 1;
      return PopResult::kSkipped;
    }
    return PopResult::kNothing;
  }
  ReadPiece(el, piece);
  // A writer marks the element before it writes: when the flag is still the
  // one read before the copy (or its last reader's), the copy is whole.
  SlotFence(std::memory_order_acquire);
  const std::uint64_t after = slot.load();
  read_cursor_ = c + 1;
  if (after != s && after != Due(c)) return PopResult::kSkipped;
  const std::uint64_t due = Due(c);
  auto reader_word = U64At(el, kReaderWordOffset);
  for (unsigned k = 0;; k = NextRetry(k)) {
    std::uint64_t r = reader_word.load();
    const auto r_lo = static_cast<std::uint32_t>(r);
    *counted = (r_lo & receiver) != 0;
    if (r_lo == 0) {
      std::uint64_t published = s;
      slot.compare_exchange_strong(published, due);
      return PopResult::kGot;
    }
    const std::uint64_t next = WithChangeCounterBumped(r, r, r_lo & ~receiver);
    if (static_cast<std::uint32_t>(next) == 0) {
      std::uint64_t published = s;
      slot.compare_exchange_strong(published, due);
    }
    if (reader_word.compare_exchange_strong(r, next)) return PopResult::kGot;
    SpinBackoff(k);
  }
}

bool ShmChannel::CursorClaimed(std::uint64_t* reader_word, std::uint64_t* slot) const {
  const std::uint32_t c = read_cursor_;
  std::uint8_t* el = Element(queue_, c);
  *slot = U64At(el, kSlotFlagOffset).load();
  *reader_word = U64At(el, kReaderWordOffset).load();
  if (*slot == Published(c)) return false;
  const std::uint32_t w = U32At(queue_, kWriteIndexOffset).load();
  // Claimed with the write index moved on, but not published.
  if (Ahead(w, c) > 0) return true;
  // Claimed, write index not moved yet.
  const auto r_lo = static_cast<std::uint32_t>(*reader_word);
  const std::uint64_t e = U64At(queue_, kEpochOffset).load();
  return w == c && r_lo != 0 && (*reader_word >> 56) == (e >> 56) &&
         *slot != Published(c - static_cast<std::uint32_t>(kElementCount));
}

bool ShmChannel::PopWaiting(std::uint32_t receiver, std::uint64_t timeout_ms, Piece* piece,
                            bool* counted) {
  if (queue_ == nullptr) return false;
  auto pop = [&] {
    for (int skips = 0; skips < kMaxSkipsPerPop; ++skips) {
      const PopResult r = Pop(receiver, piece, counted);
      if (r != PopResult::kSkipped) return r == PopResult::kGot;
    }
    return false;
  };
  auto pop_or_take_back = [&] {
    if (pop()) return true;
    std::uint64_t r = 0, s = 0;
    return CursorClaimed(&r, &s) && TakeBackIfStuck(read_cursor_, r, s, &receive_sighting_) && pop();
  };
  if (pop_or_take_back()) return true;
  if (timeout_ms == 0) return false;
  for (int i = 0; i < kYieldRetries; ++i) {
    platform::SwitchToThread();
    if (pop()) return true;
  }
  const std::uint64_t deadline = DeadlineAfterMs(timeout_ms);
  const std::uint64_t step_ms =
      std::max<std::uint64_t>(1, GetShmRecoveryTimes().unpublished_claim_ms / 4);
  // Nothing to read: holds kept for chunks read a while ago go, so that a
  // receiver that waits long never keeps other processes from taking back
  // a chunk.
  GiveUpKeptChunkHolds(kKeptChunkHoldMs);
  platform::KernelHandle lock = message_waiter_.lock();
  if (!LockNamedMutex(lock, timeout_ms)) return false;
  bool got = false, held = true;
  for (;;) {
    if (message_waiter_.quit()) break;
    if (pop_or_take_back()) {
      got = true;
      break;
    }
    std::uint64_t left = MsLeftUntil(deadline);
    if (left == 0) break;
    // A claim that may be stuck is looked at again in short steps.
    std::uint64_t r = 0, s = 0;
    if (CursorClaimed(&r, &s)) left = std::min(left, step_ms);
    const auto result = message_waiter_.condition().Wait(lock, left);
    if (result == ShmCondition::WaitResult::kLockLost) {
      held = false;
      break;
    }
    if (result == ShmCondition::WaitResult::kTimedOut && !message_waiter_.condition().usable()) break;
  }
  if (held) UnlockNamedMutex(lock);
  return got;
}

ShmBuffer ShmChannel::Receive(std::uint64_t timeout_ms) {
  const std::uint32_t b = receiver_id_.load();
  if (b == 0) return {};
  ReassemblyCache& cache = ThreadCache();
  for (;;) {
    Piece p;
    bool counted = false;
    if (!PopWaiting(b, timeout_ms, &p, &counted)) return {};
    space_waiter_.Broadcast();
    const std::int64_t size = static_cast<std::int64_t>(p.remain) + 64;
    if (sent_ && message_counter_.mapped() && p.sender_id == sender_id_) {
      // Our own message: let go of our share of its chunk, as a reader would.
      if (p.stored != 0 && counted && size > 0 &&
          HoldChunk(p.chunk_id(), static_cast<std::uint64_t>(size), b,
                    ChunkStamp(p.sender_id, p.message_id))) {
        RecycleStorage(new ChunkReleaseRecord{p.chunk_id(),
                                              U32At(queue_, kConnectionMaskOffset).load(), b},
                       static_cast<std::uint64_t>(size));
      }
      continue;
    }
    if (size <= 0) {
      std::fprintf(stderr, "fail: recv, r_size = %d\n", static_cast<int>(size));
      return {};
    }
    if (static_cast<std::uint64_t>(size) > kMaxShmMessageBytes) {
      std::fprintf(stderr, "fail: recv, message too large: r_size = %lld\n",
                   static_cast<long long>(size));
      continue;
    }
    const auto usize = static_cast<std::uint64_t>(size);
    if (p.stored != 0) {
      // A receiver that connected after the message was sent does not hold
      // the chunk, which may be reused under it at any time.
      if (!counted) continue;
      const std::int32_t id = p.chunk_id();
      std::uint8_t* message = FindStorage(id, usize);
      if (message == nullptr) {
        std::fprintf(stdout, "fail: shm::handle for large message. msg_id: %zd, buf_id: %zd, size: %zd\n",
                     static_cast<ssize_t>(p.message_id), static_cast<ssize_t>(id),
                     static_cast<ssize_t>(size));
        std::fflush(stdout);
        continue;
      }
      // The chunk must still carry this message for this receiver: taken
      // back from dead holders and reused, or lost with its storage (which
      // then comes back zero-filled), the message is dropped, never
      // delivered as other bytes.
      if (!HoldChunk(id, usize, b, ChunkStamp(p.sender_id, p.message_id))) {
        std::fprintf(stderr, "fail: recv, chunk %d no longer holds msg_id %u, dropped\n",
                     static_cast<int>(id), p.message_id);
        continue;
      }
      SeeChunkFilled(id);
      auto* record =
          new ChunkReleaseRecord{id, U32At(queue_, kConnectionMaskOffset).load(), b};
      return ShmBuffer(message, usize, record, &RecycleStorage);
    }
    auto it = cache.find(p.message_id);
    if (it == cache.end()) {
      if (usize <= kPieceDataBytes) return HeapCopy(p.data, usize);
      if (cache.size() > kCacheEntriesBeforeSweep) {
        for (auto i = cache.begin(); i != cache.end();) {
          const std::uint32_t a = i->first, bb = p.message_id;
          const std::uint32_t distance = a > bb ? a - bb : bb - a;
          i = distance > kStaleMessageIdDistance ? cache.erase(i) : std::next(i);
        }
      }
      Partial partial(usize);
      if (!partial.Append(p.data, kPieceDataBytes)) continue;
      cache.emplace(p.message_id, std::move(partial));
      continue;
    }
    Partial& partial = it->second;
    // The bytes before this piece must be exactly those collected so far;
    // otherwise a piece went missing and the message is never delivered.
    const std::uint64_t before = partial.total() - std::min(partial.total(), usize);
    if (!partial.broken() && (usize > partial.total() || partial.filled() != before)) {
      partial.set_broken();
    }
    if (partial.broken()) {
      if (p.remain <= 0) cache.erase(it);
      continue;
    }
    const std::uint64_t room = partial.total() - std::min(partial.total(), partial.filled());
    if (p.remain > 0) {
      if (room > 0) partial.Append(p.data, std::min<std::uint64_t>(kPieceDataBytes, room));
      continue;
    }
    if (room > 0) partial.Append(p.data, std::min(usize, room));
    ShmBuffer message = partial.Finish();
    cache.erase(it);
    return message;
  }
}

void SetStopWhileWritingForTesting(long piece) { g_pieces_until_stop.store(piece); }

void ForgetConnectionCounterForTesting() {
  for (const bool global : {false, true}) {
    ConnectionCounter& c = Counter(global);
    std::lock_guard lock(c.mu);
    if (c.segment.mapped()) c.segment.Release();
    c.tried = false;
  }
}

}  // namespace ipc
