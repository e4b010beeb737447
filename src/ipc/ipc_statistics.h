#pragma once
// Traffic statistics of the messaging layer: per (sender type, target type,
// message id), how many packets this process sent and how many of those
// sends succeeded, and how many it received with their average time from
// send to receipt. The counts live in memory while the layer runs; at
// shut-down they are added to what earlier runs left under the product's
// key in HKEY_CURRENT_USER and written back.
//
// Thread-safe: sends are counted on any thread, receipts on the receive
// loop, the saves on the thread that stops the layer; one lock serialises
// them. Two processes saving at the same moment are not coordinated (the
// later write wins).
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "ipc/ipc_client_type.h"
#include "platform/wide.h"

namespace ipc {

struct IpcStatKey {
  ClientType from = ClientType::kUnknown;
  ClientType to = ClientType::kUnknown;
  int32_t msg_id = 0;
  bool operator==(const IpcStatKey&) const = default;
};

struct IpcStatKeyHash {
  size_t operator()(const IpcStatKey& k) const;
};

struct IpcSendStat {
  uint64_t total = 0;
  uint64_t success = 0;
};

struct IpcRecvStat {
  uint64_t total = 0;
  int64_t avg_cost = 0;  // microseconds
};

using IpcSendStatMap = std::unordered_map<IpcStatKey, IpcSendStat, IpcStatKeyHash>;
using IpcRecvStatMap = std::unordered_map<IpcStatKey, IpcRecvStat, IpcStatKeyHash>;

void to_json(nlohmann::json& j, const IpcStatKey& k);
void from_json(const nlohmann::json& j, IpcStatKey& k);
void to_json(nlohmann::json& j, const IpcSendStat& s);
void from_json(const nlohmann::json& j, IpcSendStat& s);
void to_json(nlohmann::json& j, const IpcRecvStat& s);
void from_json(const nlohmann::json& j, IpcRecvStat& s);

// The key under HKEY_CURRENT_USER that holds the stored statistics: the
// product's base key (MultiInst, set up before the layer starts).
WString IpcStatsKeyPath();

inline constexpr const char16_t* kIpcSendStatValue = u"ipc_send_analysis_10";
inline constexpr const char16_t* kIpcRecvStatValue = u"ipc_recv_analysis_10";

class IpcQualityMonitor {
 public:
  // One more send of `key`, and one more success when `succeeded`.
  void CountSend(const IpcStatKey& key, bool succeeded);
  // One more receipt of `key` that took `cost_us` from send to receipt.
  void CountReceipt(const IpcStatKey& key, int64_t cost_us);

  // Each reads the stored value into a new map (empty when the value is
  // missing or malformed; the first entry of a key wins) and deletes it.
  IpcSendStatMap LoadSendStats();
  IpcRecvStatMap LoadRecvStats();

  // Each merges the stored value into the live map and writes the live map
  // back; the live map then starts again from zero, so a later save of
  // the same process does not add its counts twice. A failed write is not
  // reported.
  void SaveSendStats();
  void SaveRecvStats();

  // Copies of the live maps.
  IpcSendStatMap SendStats() const;
  IpcRecvStatMap RecvStats() const;

  // The stored text of a map: a compact JSON array of [key, stat] pairs.
  static std::string SendStatsText(const IpcSendStatMap& m);
  static std::string RecvStatsText(const IpcRecvStatMap& m);

 private:
  mutable std::mutex lock_;
  IpcSendStatMap send_;
  IpcRecvStatMap recv_;
};

}  // namespace ipc
