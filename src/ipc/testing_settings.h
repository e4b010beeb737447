#pragma once
// The messaging layer's tests-only hooks, read in one place. A program that
// takes part in the layer (the installer, the test peers) calls
// ApplyTestingSettings once at start, before it opens a channel; in-process
// tests call the setters instead (shm_wait.h, shm_channel.h,
// ipc_client_type.h, ipc_receiver.h). Without the settings the layer keeps
// its own values.
namespace ipc {

// Reads PELRIN_TESTING_SHM_RECOVERY_MS, PELRIN_TESTING_SHM_STOP_WRITING,
// PELRIN_TESTING_IPC_RECEIVE_SLICE_MS and
// PELRIN_TESTING_APP_STORE_SIDE_CHANNEL through the settings module and hands
// them to the layer; a value out of range is ignored (and told on stderr).
void ApplyTestingSettings();

}  // namespace ipc
