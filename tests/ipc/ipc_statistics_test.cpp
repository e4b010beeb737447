// Traffic statistics: counting, and merging with what earlier runs stored.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/multi_inst.h"
#include "base/registry.h"
#include "base/text_convert.h"
#include "ipc/ipc_statistics.h"

namespace {

using ipc::ClientType;
using ipc::IpcQualityMonitor;
using ipc::IpcStatKey;

// Key from type 1 to type 3 for message 2, the same key as the stored JSON entries below, so
// stored and live counts meet under one key.
const IpcStatKey kKey{static_cast<ClientType>(1), static_cast<ClientType>(3), 2};

// Initialises the product's multi-instance layout before asking for the path, so each helper gets
// the same key whatever order the tests run in.
WString BaseKey() {
  MultiInst::Instance().Init(u"Pelrin");
  return ipc::IpcStatsKeyPath();
}

TEST(IpcStatistics, StoredUnderTheProductsBaseKey) {
  EXPECT_EQ(WideToUtf8(BaseKey()), WideToUtf8(MultiInst::Instance().GetKeyPath(0)));
  EXPECT_FALSE(BaseKey().empty());
}

// Writes raw text under the base key in the current user's hive; Stored reads it back and yields
// "<missing>" when the value is absent.
void Store(const char16_t* value, const std::string& text) {
  ASSERT_TRUE(RegWriteString(platform::HKEY_CURRENT_USER, BaseKey(), value, Utf8ToWide(text)));
}
std::string Stored(const char16_t* value) {
  return WideToUtf8(RegReadString(platform::HKEY_CURRENT_USER, BaseKey(), value, u"<missing>"));
}

// The average is the running integer mean: 10 gives 10, (10+20)/2 gives 15, and (10+20+31)/3 =
// 61/3 gives 20, not 20.33.
TEST(IpcStatistics, ReceiptAverageTruncates) {
  IpcQualityMonitor m;
  const int64_t expected[] = {10, 15, 20};
  const int64_t costs[] = {10, 20, 31};
  for (int i = 0; i < 3; ++i) {
    m.CountReceipt(kKey, costs[i]);
    EXPECT_EQ(m.RecvStats().at(kKey).avg_cost, expected[i]);
    EXPECT_EQ(m.RecvStats().at(kKey).total, static_cast<uint64_t>(i + 1));
  }
}

TEST(IpcStatistics, SendsCountSuccesses) {
  IpcQualityMonitor m;
  m.CountSend(kKey, true);
  m.CountSend(kKey, false);
  EXPECT_EQ(m.SendStats().at(kKey).total, 2u);
  EXPECT_EQ(m.SendStats().at(kKey).success, 1u);
}

// Saving with no traffic still writes a value, an empty JSON array.
TEST(IpcStatistics, NoTrafficStoresEmptyArrays) {
  IpcQualityMonitor m;
  m.SaveSendStats();
  m.SaveRecvStats();
  EXPECT_EQ(Stored(ipc::kIpcSendStatValue), "[]");
  EXPECT_EQ(Stored(ipc::kIpcRecvStatValue), "[]");
}

// Stored success 4 and total 5, plus one live successful send, give 5 and 6.
TEST(IpcStatistics, StoredSendCountsAreAddedToLiveOnes) {
  Store(ipc::kIpcSendStatValue, R"([[{"from":1,"msg_id":2,"to":3},{"success":4,"total":5}]])");
  IpcQualityMonitor m;
  m.CountSend(kKey, true);
  m.SaveSendStats();
  EXPECT_EQ(Stored(ipc::kIpcSendStatValue),
            R"([[{"from":1,"msg_id":2,"to":3},{"success":5,"total":6}]])");
}

// The merged mean is weighted by count: (100*3 + 200*1) / 4 = 125.
TEST(IpcStatistics, StoredReceiptAveragesAreWeightedByCount) {
  Store(ipc::kIpcRecvStatValue, R"([[{"from":1,"msg_id":2,"to":3},{"avg_cost":100,"total":3}]])");
  IpcQualityMonitor m;
  m.CountReceipt(kKey, 200);
  m.SaveRecvStats();
  EXPECT_EQ(Stored(ipc::kIpcRecvStatValue),
            R"([[{"from":1,"msg_id":2,"to":3},{"avg_cost":125,"total":4}]])");
}

// If any entry is malformed, the whole stored value is dropped, including a valid first entry.
// Only the live failed send is saved: success 0, total 1.
TEST(IpcStatistics, MalformedStoredValuesAreDiscardedWhole) {
  const char* texts[] = {
      R"({"from":1})",
      R"([[{"from":1,"msg_id":2,"to":3},{"success":4}]])",
      R"([[{"from":9,"msg_id":9,"to":9},{"success":1,"total":1}],[{"from":1,"to":3},{"success":4,"total":5}]])",
      R"([[{"from":1,"msg_id":2,"to":3}]])",
      "not json",
      "",
  };
  for (const char* text : texts) {
    Store(ipc::kIpcSendStatValue, text);
    IpcQualityMonitor m;
    m.CountSend(kKey, false);
    m.SaveSendStats();
    EXPECT_EQ(Stored(ipc::kIpcSendStatValue),
              R"([[{"from":1,"msg_id":2,"to":3},{"success":0,"total":1}]])")
        << text;
  }
}

// A repeated key keeps its first entry (7, 1) unmerged. Loading removes the stored value, and no
// send value was stored, so that load is empty.
TEST(IpcStatistics, LoadKeepsTheFirstEntryOfAKeyAndDeletesTheValue) {
  Store(ipc::kIpcRecvStatValue,
        R"([[{"from":1,"msg_id":2,"to":3},{"avg_cost":7,"total":1}],)"
        R"([{"from":1,"msg_id":2,"to":3},{"avg_cost":9,"total":2}]])");
  IpcQualityMonitor m;
  auto loaded = m.LoadRecvStats();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.at(kKey).avg_cost, 7);
  EXPECT_EQ(loaded.at(kKey).total, 1u);
  EXPECT_EQ(Stored(ipc::kIpcRecvStatValue), "<missing>");
  EXPECT_TRUE(m.LoadSendStats().empty());
}

}  // namespace
