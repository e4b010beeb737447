/*
 * Keeps per (from, to, msg_id) counters of sends and receipts under lock_, and stores them as JSON
 * text in a registry value under HKEY_CURRENT_USER. A save reads and deletes the stored value,
 * adds it into the live map, writes the sum back and clears the live map, so each count reaches
 * the store once. Keys hash through IpcStatKeyHash and serialise through the to_json/from_json
 * pairs.
 */
#include "ipc/ipc_statistics.h"

#include <vector>

#include "base/multi_inst.h"
#include "base/registry.h"
#include "base/text_convert.h"
#include "platform/json_input.h"

namespace ipc {
namespace {

// Reads a stored array of [key, stat] pairs; any JSON error empties the map.
template <typename Map>
Map LoadStats(const char16_t* value_name) {
  Map result;
  const WString key_path = IpcStatsKeyPath();
  const WString text = RegReadString(platform::HKEY_CURRENT_USER, key_path, value_name, u"DEFAULT_VALUE");
  try {
    const nlohmann::json j = platform::ParseJson(WideToUtf8(text));
    // Anything but an array counts as no statistics.
    if (j.is_array()) {
      for (const auto& element : j) {
        // A short or non-array element makes at() throw, which empties the whole result rather
        // than skipping that one element.
        auto key = element.at(0).get<IpcStatKey>();
        auto stat = element.at(1).get<typename Map::mapped_type>();
        result.emplace(key, stat);  // the first occurrence of a key wins
      }
    }
  } catch (const nlohmann::json::exception&) {
    result.clear();
  }
  // Deleted whether or not it parsed, so a malformed value is discarded at the next load.
  RegDeleteValues(key_path, {WStringView(value_name)});
  return result;
}

template <typename Map>
std::string StatsText(const Map& m) {
  nlohmann::json arr = nlohmann::json::array();
  // Example output: [[{"from":1,"msg_id":7,"to":2},{"success":2,"total":3}]]. The object keys come
  // out sorted.
  for (const auto& [key, stat] : m) arr.push_back(nlohmann::json::array({key, stat}));
  return arr.dump();
}

}  // namespace

WString IpcStatsKeyPath() { return MultiInst::Instance().GetKeyPath(ComponentKind::kBase); }

size_t IpcStatKeyHash::operator()(const IpcStatKey& k) const {
  // Multiplies by 1000003 and xors in the next field. Example: from 1, to 2, msg_id 3 gives
  // 1000003^2 = 1000001, then 1000001*1000003 = 1000004000003, and ^3 gives 1000004000000.
  uint64_t h = static_cast<uint32_t>(k.from);
  h = h * 1000003u ^ static_cast<uint32_t>(k.to);
  h = h * 1000003u ^ static_cast<uint32_t>(k.msg_id);
  return std::hash<uint64_t>()(h);
}

void to_json(nlohmann::json& j, const IpcStatKey& k) {
  j = nlohmann::json{{"from", static_cast<int32_t>(k.from)},
                     {"to", static_cast<int32_t>(k.to)},
                     {"msg_id", k.msg_id}};
}
void from_json(const nlohmann::json& j, IpcStatKey& k) {
  k.from = static_cast<ClientType>(platform::JsonInteger<int32_t>(j.at("from")));
  k.to = static_cast<ClientType>(platform::JsonInteger<int32_t>(j.at("to")));
  k.msg_id = platform::JsonInteger<int32_t>(j.at("msg_id"));
}
void to_json(nlohmann::json& j, const IpcSendStat& s) {
  j = nlohmann::json{{"total", s.total}, {"success", s.success}};
}
void from_json(const nlohmann::json& j, IpcSendStat& s) {
  s.total = platform::JsonInteger<uint64_t>(j.at("total"));
  s.success = platform::JsonInteger<uint64_t>(j.at("success"));
}
void to_json(nlohmann::json& j, const IpcRecvStat& s) {
  j = nlohmann::json{{"total", s.total}, {"avg_cost", s.avg_cost}};
}
void from_json(const nlohmann::json& j, IpcRecvStat& s) {
  s.total = platform::JsonInteger<uint64_t>(j.at("total"));
  s.avg_cost = platform::JsonInteger<int64_t>(j.at("avg_cost"));
}

void IpcQualityMonitor::CountSend(const IpcStatKey& key, bool succeeded) {
  std::lock_guard guard(lock_);
  // operator[] creates a zeroed entry on the first send of a key.
  auto& entry = send_[key];
  entry.total += 1;
  if (succeeded) entry.success += 1;
}

void IpcQualityMonitor::CountReceipt(const IpcStatKey& key, int64_t cost_us) {
  std::lock_guard guard(lock_);
  auto& entry = recv_[key];
  // Unsigned arithmetic with truncating division; the average keeps the
  // bits this yields.
  const uint64_t c = entry.total;
  entry.total = c + 1;
  // Example: total 2, avg 10 and a receipt costing 40 give total 3 and avg (40 + 2*10)/3 = 20.
  entry.avg_cost = static_cast<int64_t>(
      (static_cast<uint64_t>(cost_us) + c * static_cast<uint64_t>(entry.avg_cost)) / (c + 1));
}

IpcSendStatMap IpcQualityMonitor::LoadSendStats() {
  return LoadStats<IpcSendStatMap>(kIpcSendStatValue);
}

IpcRecvStatMap IpcQualityMonitor::LoadRecvStats() {
  return LoadStats<IpcRecvStatMap>(kIpcRecvStatValue);
}

void IpcQualityMonitor::SaveSendStats() {
  std::lock_guard guard(lock_);
  // Called with lock_ held. The load touches only the registry, never the live maps.
  for (const auto& [key, stored] : LoadSendStats()) {
    auto& live = send_[key];
    live.total += stored.total;
    live.success += stored.success;
  }
  RegWriteString(platform::HKEY_CURRENT_USER, IpcStatsKeyPath(), kIpcSendStatValue,
                 Utf8ToWide(SendStatsText(send_)));
  // The stored value holds these counts now; keeping them would add them a
  // second time at the next save of this process.
  send_.clear();
}

void IpcQualityMonitor::SaveRecvStats() {
  std::lock_guard guard(lock_);
  for (const auto& [key, stored] : LoadRecvStats()) {
    auto& live = recv_[key];
    // Example: stored total 3 avg 10 and live total 1 avg 30 give t 4 and avg (1*30 + 3*10)/4 =
    // 15. A key found only in the store starts live at 0/0 and keeps the stored average. t is zero
    // only when both totals are, which skips the division.
    const uint64_t t = stored.total + live.total;
    live.total = t;
    if (t != 0) {
      live.avg_cost = static_cast<int64_t>(
          ((t - stored.total) * static_cast<uint64_t>(live.avg_cost) +
           stored.total * static_cast<uint64_t>(stored.avg_cost)) / t);
    }
  }
  RegWriteString(platform::HKEY_CURRENT_USER, IpcStatsKeyPath(), kIpcRecvStatValue,
                 Utf8ToWide(RecvStatsText(recv_)));
  // Cleared for the same reason as send_: the store now holds these counts.
  recv_.clear();
}

IpcSendStatMap IpcQualityMonitor::SendStats() const {
  std::lock_guard guard(lock_);
  // Copied under the lock, so the caller gets one consistent snapshot of all keys.
  return send_;
}

IpcRecvStatMap IpcQualityMonitor::RecvStats() const {
  std::lock_guard guard(lock_);
  return recv_;
}

std::string IpcQualityMonitor::SendStatsText(const IpcSendStatMap& m) { return StatsText(m); }
std::string IpcQualityMonitor::RecvStatsText(const IpcRecvStatMap& m) { return StatsText(m); }

}  // namespace ipc
