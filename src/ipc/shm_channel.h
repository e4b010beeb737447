#pragma once
// A named shared-memory message channel between processes of one machine:
// any number of senders, up to 32 receivers, every message broadcast to the
// receivers connected when it was sent. Kernel-object names, segment sizes
// and layouts (shm_layout.h) are shared byte for byte with the product's
// other processes. Diagnostics go to standard error (a few to standard
// output), never to the log file.
//
// Ownership and threading: the IPC layer owns each channel object. One
// thread uses an object at a time, except that Disconnect may run on
// another thread while a Send or Receive of the same object waits; that
// wait then ends. Open never fails as a whole: a missing part makes the
// operations that need it fail.
//
// Crash consistency: a message is delivered whole or not at all. A sender
// marks an element as being written before it writes it and publishes it
// after; a receiver checks after copying a piece that nobody started to
// write over it. An element that a sender claimed but never published (the
// sender died) is taken back after the unpublished-claim time of shm_wait.h
// by a receiver waiting for it or a sender waiting for room, and skipped:
// the ring goes on. An element marked as being written by a writer that
// still lives (its channel object holds a byte of the queue mapping) is
// never taken back, however long the writer is stopped: it would write on
// into the element when it resumes. Until then the others wait, each no
// longer than its time-out. Force push drops only receivers that left a
// published piece unread, and only once they left the oldest piece unread
// for the unpublished-claim time: a receiver that waited at a claim taken
// back later, with the ring filling behind it, reads on; until then no new
// epoch lets a push overwrite what it has not read. A receiver slot is held
// (a byte hold of the queue mapping) while its process lives, so a sender
// that finds the ring full drops the slots of dead processes at once. A cut
// message that misses a piece in the middle is dropped.
// Every lock wait is bounded (shm_wait.h) and within the operation's
// time-out.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ipc/shm_buffer.h"
#include "ipc/shm_segment.h"
#include "ipc/shm_wait.h"

namespace ipc {

// The largest message the channel carries. Sizes read from shared memory
// are checked against it before anything is allocated for them.
inline constexpr std::uint64_t kMaxShmMessageBytes = 64ull << 20;

// Tests only: the process stops itself (SIGSTOP) while it writes its
// `piece`-th piece from now on, between marking the element and writing the
// bytes; 0 never. Any thread.
void SetStopWhileWritingForTesting(long piece);

// Tests only: unmaps the counters (one per scope) that hand out this
// process's sender ids, as if the process had just started; the next Open
// maps the one of its scope again, in the environment current then. Call only while no channel of this process is
// open: their ids could be handed out again. Any thread.
void ForgetConnectionCounterForTesting();

struct ShmPiece;  // one queue element's piece, inside shm_channel.cpp

class ShmChannel {
 public:
  static std::unique_ptr<ShmChannel> Open(const std::string& name, bool global);
  ~ShmChannel();
  ShmChannel(const ShmChannel&) = delete;
  ShmChannel& operator=(const ShmChannel&) = delete;

  // As a receiver: takes a free receiver slot (false when all 32 are taken
  // or there is no queue) and from then on gets every later message: each
  // one a sender was told is stored while the slot is taken. As a
  // sender: gives a held slot back; true when there is a queue.
  bool Connect(bool receiver);
  // Gives the receiver slot back and wakes every waiter; waits of this
  // object end. The object is not connected again afterwards.
  void Disconnect();
  // Disconnect, then release every shared object.
  void Close();

  // True when every piece of the message was stored for the connected
  // receivers (of a message carried in a chunk: those connected both when
  // the chunk was taken and when its piece was stored). timeout_ms 0: a
  // full ring overwrites the oldest piece without waiting for room (force
  // push) and drops the receivers that had not read it, once they have left
  // it unread for the unpublished-claim time.
  bool Send(const void* data, std::uint64_t size, std::uint64_t timeout_ms);
  // One whole message, or an empty buffer on time-out, failure, Disconnect
  // or when the object is not connected as a receiver. 0 does not wait.
  // Pieces this object sent itself are passed over; every other piece,
  // whichever process or elevation sent it, is delivered.
  ShmBuffer Receive(std::uint64_t timeout_ms);

  const std::string& name() const { return name_; }
  std::uint32_t sender_id() const { return sender_id_; }
  std::uint32_t receiver_id() const { return receiver_id_.load(); }

 private:
  using Piece = ShmPiece;
  ShmChannel() = default;

  enum class PopResult { kGot, kNothing, kSkipped };
  // A state of one element seen earlier, to tell a stuck claim from one in
  // progress.
  struct Sighting {
    std::uint32_t index = 0;
    std::uint64_t reader_word = 0;
    std::uint64_t slot = 0;
    std::uint64_t since_ms = 0;
    bool valid = false;
  };

  // Clears from the connection mask the receivers among `candidates` whose
  // process is gone (their slot is held by no one); true when any was.
  bool DropDeadReceivers(std::uint32_t candidates);
  // Asks the channel's connection mask later (after this object may be
  // closed): 0 once nobody has the queue open. None without a queue.
  std::function<std::uint32_t()> ConnectedReaders() const;
  // Whether the slot flag marks an element being written by a writer whose
  // channel object still lives (in any process).
  bool WriterAlive(std::uint64_t slot) const;
  bool Push(const Piece& piece);
  bool ForcePush(const Piece& piece);
  bool SendPiece(const Piece& piece, std::uint64_t timeout_ms, bool* stored);
  PopResult Pop(std::uint32_t receiver, Piece* piece, bool* counted);
  bool PopWaiting(std::uint32_t receiver, std::uint64_t timeout_ms, Piece* piece, bool* counted);
  // True when the element of `index` stayed in the same claimed state for
  // the unpublished-claim time and was taken back now.
  bool TakeBackIfStuck(std::uint32_t index, std::uint64_t reader_word, std::uint64_t slot,
                       Sighting* sighting);
  // Whether the element at the receiver's cursor is claimed but unpublished.
  bool CursorClaimed(std::uint64_t* reader_word, std::uint64_t* slot) const;

  std::string name_;
  // Drawn from the connection counter of the channel's scope: unique among
  // the channel objects that meet on this channel while they live.
  std::uint32_t sender_id_ = 0;
  // Whether Send was asked for a message: only then can a piece carrying
  // sender_id_ be this object's own.
  bool sent_ = false;
  ShmWaiter connection_waiter_;
  ShmWaiter space_waiter_;
  ShmWaiter message_waiter_;
  ShmSegment message_counter_;
  std::atomic<std::uint32_t> receiver_id_{0};
  ShmSegment queue_segment_;
  std::uint8_t* queue_ = nullptr;
  std::uint32_t read_cursor_ = 0;
  bool closed_ = false;
  Sighting receive_sighting_;
  std::uint64_t last_dead_receiver_look_ms_ = 0;
  Sighting send_sighting_;
  // Marks the elements this object writes; held (a byte hold of the queue
  // mapping) from its first store on, so others know the writer lives.
  std::uint32_t writer_token_ = 0;
  bool writer_hold_taken_ = false;
};

}  // namespace ipc
