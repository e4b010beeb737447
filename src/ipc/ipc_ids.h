#pragma once
// Message and query identifiers the installer uses. Message identifiers and
// client types are separate number spaces that happen to share values.
#include <cstdint>

namespace ipc {

enum MsgId : int32_t {
  kMsgQuery = 9999,  // a query; its data is a QueryRequest
  kMsgWindowShow = 10011,
  kMsgLaunchProtocol = 32006,
  kMsgInstallCtrl = 50002,
  kMsgAppInstallState = 50003,
  kMsgInstallerParams = 50004,
  kMsgCheckEnvironmentResult = 50005,
  kMsgStoreAppInstallState = 80001,
  kMsgInstallerState = 80005,
};

enum QueryId : int32_t {
  kQueryStoreState = 1,
  kQueryStopDownload = 50001,
  kQueryZUrOriroreru = 70001,
};

}  // namespace ipc
