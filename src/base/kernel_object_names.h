#pragma once
// The names of every named kernel object (mutex, semaphore, file mapping)
// the installer creates or opens, in one place, so that a new object cannot
// take a name another one already uses, and so that the names shared with
// other processes of the product stay visible as what they are: a contract.
// Those peers open the same objects by the same names; none of these texts
// may change.
//
// Constants only; each says where the object's full name is composed and
// what its holder means. A namespace ("Global\" or "Local\") goes in front
// where the comment says so; otherwise the name is used as it stands.
namespace base::object_names {

// Namespaces of the object names.
inline constexpr char kGlobalNamespace[] = "Global";
inline constexpr char kLocalNamespace[] = "Local";

// --- Installer mutexes (held for a process's life, or for an install) ---

// The single-instance mutex of an installer, always in the global
// namespace. A download-only run holds "<this>-<channel id>" instead, in the
// global namespace only when elevated (tool/installer_singleton).
inline constexpr char kInstallerSingletonMutex[] = "PelrinInstaller.exe";
// Held, in the global namespace, by the run that is installing right now;
// another run waits for it before it installs.
inline constexpr char kInstallingMutex[] = "PelrinInstaller.exe_is_installing";
// Held by every installer that passed start-up, as long as it lives: the
// install-resources folder is in use (boot/install_resources).
inline constexpr char kInstallResourcesInUseMutex[] = "PelrinInstaller.exe_install_resources";

// --- Analytics SDK ---

// "<this><app key>": held while a process's event store for that app key is
// open (report/storage).
inline constexpr char kEventStoreAliveMutexPrefix[] = "TVireloClient_";

// --- Inter-process messaging ---

// "<this><client type name>", behind "Global\" for an elevated process:
// held by a process whose IPC centre is up, for each client type it serves
// (ipc/ipc_client_type).
inline constexpr char kIpcInitedMutexPrefix[] = "kivoral_ipc_inited_";

// Shared-memory channel. Every segment (file mapping) is
// "<namespace>\<kShmSegmentPrefix><segment name>" (ipc/shm_segment); the
// segment names are those below.
inline constexpr char kShmSegmentPrefix[] = "__IPC_SHM__";
// The connection counter segment of the whole channel.
inline constexpr char kShmConnectionCounter[] = "__CA_CONN__";
// Per channel "<prefix><channel name>": the connection, space and message
// waiters, the message counter and the message queue segment.
inline constexpr char kShmConnectionWaiterPrefix[] = "__CC_CONN__";
inline constexpr char kShmSpaceWaiterPrefix[] = "__WT_CONN__";
inline constexpr char kShmMessageWaiterPrefix[] = "__RD_CONN__";
inline constexpr char kShmMessageCounterPrefix[] = "__AC_CONN__";
inline constexpr char kShmQueuePrefix[] = "__QU_CONN__64__8__";
// "<this><chunk size in bytes>", always global: the chunk storage of large
// messages of one chunk size (ipc/shm_chunk_storage).
inline constexpr char kShmChunkStoragePrefix[] = "__CHUNK_INFO__";
// A waiter "<name>" is a condition "_waiter_cond_<name>" plus the mutex
// "_waiter_lock_<name>" (no namespace); a condition "<name>" is the
// semaphore "<namespace>\_cond_sem_<name>", the mutex
// "<namespace>\_cond_lock_<name>" and the sleeper-count segment
// "_cond_shm_<name>" (ipc/shm_wait).
inline constexpr char kShmWaiterConditionPrefix[] = "_waiter_cond_";
inline constexpr char kShmWaiterLockPrefix[] = "_waiter_lock_";
inline constexpr char kShmConditionSemaphorePrefix[] = "_cond_sem_";
inline constexpr char kShmConditionLockPrefix[] = "_cond_lock_";
inline constexpr char kShmConditionSleepersPrefix[] = "_cond_shm_";

}  // namespace base::object_names
