#pragma once
// Signal dispositions of this process and of the programs it starts.
//
// The program ignores SIGPIPE: a write to a peer that has gone (a socket
// closed under a TLS stack, a pipe whose reader ended) then fails with EPIPE,
// which its caller handles, instead of killing the process before its
// shut-down. libcurl ignores the signal only around its own calls and puts
// the old disposition back, and the disposition is process-wide, so other
// threads' writes (OpenSSL on the second HTTP back end's sockets) are not
// covered by it.
//
// What a program is started with is the user's, not this process's choice:
// every program the installer starts gets every signal at its default
// disposition and none blocked, as a shell would start it.
#include <spawn.h>

namespace platform {

// Ignores SIGPIPE for the whole process. Called at the very start of the
// program, before any thread exists.
void IgnoreBrokenPipeSignal();

// posix_spawn attributes that start the child with every signal at its
// default disposition and an empty signal mask. Owns the attribute object;
// used by one thread, for one or more posix_spawn calls.
class DefaultSignalsSpawnAttr {
 public:
  // `extra_flags`: further POSIX_SPAWN_* flags (POSIX_SPAWN_SETSID, say).
  explicit DefaultSignalsSpawnAttr(short extra_flags = 0);
  ~DefaultSignalsSpawnAttr();
  DefaultSignalsSpawnAttr(const DefaultSignalsSpawnAttr&) = delete;
  DefaultSignalsSpawnAttr& operator=(const DefaultSignalsSpawnAttr&) = delete;

  [[nodiscard]] const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The same for a forked child about to exec: every signal back to its
// default disposition, none blocked. Async-signal-safe.
void ResetSignalsBeforeExec();

}  // namespace platform
