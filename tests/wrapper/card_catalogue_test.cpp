// Every card of the catalogue drawn with its texts (golden pictures under
// tests/wrapper/golden, PELRIN_UPDATE_GOLDENS=1 writes them), the state
// message a confirm sends as a second process receives it, and the
// exposure and click events of the cards at the test backend's collector
// through the real catalogue that start-up installs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "boot/page_reports_bridge.h"
#include "boot/unmet_requirements.h"
#include "card_fixture.h"
#include "support/catalogue_capture.h"
#include "global_config/global_config.h"
#include "ipc/ipc_send.h"
#include "support/child_process.h"
#include "support/golden_png.h"
#include "support/wait_for.h"
#include "ui/label.h"
#include "wrapper/card_catalogue.h"

namespace {

using card_test::CardTest;
using card_test::Click;
using wrapper::CardDialog;
using wrapper::CardKind;

// One row drawn by DrawCards: the kind and call given to ShowCard, the golden picture's file name,
// and the texts the shown hook expects. An empty text means the control must be hidden or missing.
// A null cancel means the cancel button is not checked at all.
struct GoldenCase {
  CardKind kind;
  const char* golden;
  wrapper::CardCall call;
  // What the card's labels and buttons show ("" for a button left out).
  const char* title;
  const char* content;
  const char* confirm;
  const char* cancel;
};

// Fills only the two arguments and the optional title override, leaving every other CardCall field
// at its default. For example, With("星空游戏", "50000003") on the app-failed card gives the title
// 星空游戏安装失败 and content ending in 错误码50000003.
wrapper::CardCall With(std::string title_arg, std::string content_arg, std::string title_override = {}) {
  wrapper::CardCall call;
  call.title_arg = std::move(title_arg);
  call.content_arg = std::move(content_arg);
  call.title_override = std::move(title_override);
  return call;
}

// Content argument for the not-allowed case. Rows are joined by <n>, and each machine value sits
// in a <c …> span. The case expects the content label to equal this string exactly, so the card
// shows it unchanged.
constexpr const char* kUnmetRows =
    "内存：≥16GB  <c #95614E>本机 8GB</c><n>硬盘：固态硬盘  <c #95614E>本机 非固态硬盘</c>";

// The list is rebuilt on each call, and its order matters because the two drawing tests split it
// by index at kFirstHalf. A kind may appear more than once: the check-failed card is drawn once
// plain and once with a title override. On the feedback card, confirm and cancel hold the texts of
// its two differently named buttons.
std::vector<GoldenCase> GoldenCases() {
  return {
      {CardKind::kNetworkError, "network_error.png", {}, "提示", "网络异常，请检查网络后重试", "好的", ""},
      {CardKind::kNotAllow, "not_allow.png", With("", kUnmetRows), "当前设备暂不支持，以下配置不满足要求", kUnmetRows,
       "好的", nullptr},
      {CardKind::kExistingInstall, "existing_install.png", {}, "下载提示", "检测到有另一安装进程运行中。", "确认", ""},
      {CardKind::kEngineRunning, "existing_install_engine.png", {}, "提示", "检测到Kivoral引擎已在运行中，请稍候", "确认",
       ""},
      {CardKind::kQuitInstall, "quit_install.png", With("", "星空游戏"), "退出安装", "确定要退出安装星空游戏程序吗？",
       "退出", "取消"},
      {CardKind::kCheckEnvCancel, "check_env_cancel.png", {}, "已为你取消安装", "期待您再次回来", "完成", ""},
      {CardKind::kCheckEnvFailed, "check_env_failed.png", {}, "环境检测不支持", "当前设备无法运行软件，期待您再次回来",
       "取消安装", ""},
      {CardKind::kCheckEnvFailed, "check_env_failed_message.png", With("", "", "环境检测超时"), "环境检测超时",
       "当前设备无法运行软件，期待您再次回来", "取消安装", ""},
      {CardKind::kInstallFailed, "install_failed.png", With("星空游戏", ""), "星空游戏安装失败", "请重新安装", "取消安装",
       ""},
      {CardKind::kInstallAppFailed, "install_app_failed.png", With("星空游戏", "50000003"), "星空游戏安装失败",
       "请重新安装，错误码50000003", "取消安装", ""},
      {CardKind::kInstallAppEnvUnsupported, "install_app_env_unsupported.png", {}, "环境检测不支持",
       "当前设备无法运行软件，期待您再次回来", "取消安装", ""},
      {CardKind::kInstallAppWithdrawn, "install_app_withdrawn.png", With("", "星空游戏"), "软件下架",
       "星空游戏系统维护中，暂不支持使用，敬请谅解", "取消安装", ""},
      {CardKind::kLiteVersionRefuse, "lite_version_refuse.png", {}, "环境检测不支持",
       "当前设备无法运行软件，期待您再次回来", "取消安装", ""},
      {CardKind::kRemovableTip, "removeable_tip.png", With("", "D"), "安装建议",
       "该目录所在的D盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）", "确定",
       ""},
      {CardKind::kInstallSsdTip, "install_ssd_tip.png", {}, "请安装到SSD盘",
       "当前磁盘非SSD盘，文档、图库、内容搜索等能力将无法使用。", "", "重新选择"},
      {CardKind::kInstallSsdLowSpaceTip, "install_ssd_low_space_tip.png", {}, "请安装到空间充足的SSD盘",
       "当前磁盘剩余空间不足20GB，请选择其他磁盘，或清理空间后重试。", "", "重新选择"},
      {CardKind::kInstallFeedbackTip, "install_feedback_tip.png", {}, "问题反馈或建议",
       "若您在使用过程中遇到问题，请加入官方频道，工作人员将会为您解决问题。", "加频道反馈", "去论坛反馈"},
      {CardKind::kNoFolderDialog, "no_folder_dialog.png", {}, "提示",
       "未找到选择文件夹的程序（需要 zenity 或 kdialog），将安装到当前显示的目录。"
       "如需更换目录，请先安装 zenity 或 kdialog。",
       "", "好的"},
  };
}

// The text a control shows; "" when it is hidden or missing.
std::string Shown(CardDialog& d, const char* name) {
  // FindControl may return null, and a hidden control counts the same as a missing one. So an
  // expected "" cannot tell a hidden button from an absent one.
  ui::Control* c = d.GetPaintManager().FindControl(name);
  return c != nullptr && c->IsVisible() ? c->GetText() : std::string();
}

using CardCatalogue = CardTest;

// Draws the cases [begin, end) of GoldenCases; returns how often each kind
// was drawn.
std::map<CardKind, int> DrawCards(const std::filesystem::path& dir, std::size_t begin, std::size_t end) {
  // Counts how often the hook ran per kind. Both drawing tests discard the map.
  std::map<CardKind, int> drawn;
  const std::vector<GoldenCase> cases = GoldenCases();
  // The bound also checks cases.size(), so an end beyond the list stops at its last case.
  for (std::size_t i = begin; i < end && i < cases.size(); ++i) {
    const GoldenCase& c = cases[i];
    // Tags every failure inside this iteration, including those raised from the hook, with the
    // golden's file name.
    SCOPED_TRACE(c.golden);
    const wrapper::CardSpec& spec = wrapper::GetCardSpec(c.kind);
    // The hook is replaced for each case. It runs while ShowCard's card is shown and closes the
    // card itself, so ShowCard returns before the loop moves on.
    wrapper::SetCardShownHookForTesting([&](CardDialog& d) {
      ++drawn[c.kind];
      EXPECT_EQ(d.card_id(), spec.card_id);
      // No case sets source_card_id, and with it unset the dialog reports none_card.
      EXPECT_EQ(d.source_card_id(), "none_card");
      EXPECT_EQ(Shown(d, "title_label"), c.title);
      EXPECT_EQ(Shown(d, "content_label"), c.content);
      // The feedback card has joinpyxo_btn and forum_btn in place of confirm_btn and cancel_btn.
      if (c.kind == CardKind::kInstallFeedbackTip) {
        EXPECT_EQ(Shown(d, "joinpyxo_btn"), c.confirm);
        EXPECT_EQ(Shown(d, "forum_btn"), c.cancel);
      } else {
        EXPECT_EQ(Shown(d, "confirm_btn"), c.confirm);
        // Only the not-allowed case leaves the cancel button unchecked.
        if (c.cancel != nullptr) {
          EXPECT_EQ(Shown(d, "cancel_btn"), c.cancel);
        }
      }
      const auto png = dir / c.golden;
      // The comparison runs only when saving succeeded, so a failed save gives one failure instead
      // of a second one from a missing file.
      const bool saved = d.SaveToPng(png.string());
      EXPECT_TRUE(saved);
      if (saved) test_support::ExpectMatchesGoldenPng(png, "tests/wrapper/golden", c.golden);
      // Closing with the close-box result ends ShowCard, and that result is what the call below
      // must return.
      d.Close(wrapper::kCardResultCloseBox);
    });
    EXPECT_EQ(wrapper::ShowCard(c.kind, c.call), wrapper::kCardResultCloseBox);
  }
  return drawn;
}

// Two halves, so each stays short on a loaded machine.
constexpr std::size_t kFirstHalf = 9;

TEST_F(CardCatalogue, FirstCardsAreDrawnWithTheirTexts) { (void)DrawCards(dir_.path(), 0, kFirstHalf); }

TEST_F(CardCatalogue, OtherCardsAreDrawnWithTheirTexts) {
  (void)DrawCards(dir_.path(), kFirstHalf, GoldenCases().size());
}

// The not-allowed card as start-up fills it: the device check's answer made
// into rows by FormatUnmetRequirements (this machine's values fixed), the
// system row with its architecture first, a passed requirement left out,
// each row's own value in the card's colour.
TEST_F(CardCatalogue, NotAllowedCardShowsTheUnmetRequirementsOfTheCheck) {
  // Four requirements fail and cpu_core passes, so no core row appears and facts.cores is never
  // shown. Architecture is folded into the system row, giving "Windows 10 1809 x64架构" against "本机
  // Windows 7 x86". The memory row gains a ≥ sign: ≥8GB.
  const std::string check = R"([{"dimension":"memory","passed":false,"required_val":"8GB"},)"
                            R"({"dimension":"cpu_core","passed":true,"required_val":"4"},)"
                            R"({"dimension":"system_version","passed":false,"required_val":"Windows 10 1809"},)"
                            R"({"dimension":"architecture","passed":false,"required_val":"x64"},)"
                            R"({"dimension":"disk_type","passed":false,"required_val":"固态硬盘"}])";
  boot::MachineFacts facts;
  facts.system = u"Windows 7";
  facts.architecture = u"x86";
  facts.cores = u"8核";
  facts.memory = u"4GB";
  facts.disk = u"非固态硬盘";
  // The text is formatted before the card is shown and passed in whole to ShowNotAllowCard.
  const WString text = boot::FormatUnmetRequirements(check, facts);
  int shown = 0;
  OnShown([&](CardDialog& d) {
    ++shown;
    EXPECT_EQ(d.card_id(), "pelrin_not_allow_card");
    EXPECT_EQ(Shown(d, "title_label"), "当前设备暂不支持，以下配置不满足要求");
    EXPECT_EQ(Shown(d, "content_label"),
              "系统：Windows 10 1809 x64架构  <c #95614E>本机 Windows 7 x86</c><n>"
              "内存：≥8GB  <c #95614E>本机 4GB</c><n>"
              "硬盘：固态硬盘  <c #95614E>本机 非固态硬盘</c>");
    const auto png = dir_.path() / "not_allow_unmet_requirements.png";
    const bool saved = d.SaveToPng(png.string());
    EXPECT_TRUE(saved);
    if (saved) test_support::ExpectMatchesGoldenPng(png, "tests/wrapper/golden", "not_allow_unmet_requirements.png");
    d.Close(wrapper::kCardResultCloseBox);
  });
  EXPECT_EQ(wrapper::ShowNotAllowCard(text), wrapper::kCardResultCloseBox);
  // Guards against the hook not running at all, which would leave every expectation inside it
  // unchecked.
  EXPECT_EQ(shown, 1);
}

// Every spec in CardCatalogue() needs at least one golden case. operator[] inserts 0 for a kind
// with no case, so that kind fails with its card_id.
TEST(CardCatalogueCases, CoverEveryRowOfTheCatalogue) {
  std::map<CardKind, int> cases;
  for (const GoldenCase& c : GoldenCases()) ++cases[c.kind];
  for (const wrapper::CardSpec& spec : wrapper::CardCatalogue()) {
    EXPECT_GE(cases[spec.kind], 1) << spec.card_id;
  }
}

// The app-store side (20001) has no channel of its own to listen on, so the
// test hands each packet the card sends, unchanged but for its target, to a
// second process listening as another client type.
TEST_F(CardCatalogue, ConfirmSendsCancelInstallThatAPeerReceives) {
  // The peer is started as this client type. Its last argument equals the msg_id that the packets
  // are later checked for.
  constexpr ipc::ClientType kPeerType = ipc::ClientType::kPelrinLauncher;
  test_support::TempDir peer_dir("card-peer");
  const std::filesystem::path stop = peer_dir.path() / "stop";
  test_support::ChildProcess peer(PELRIN_IPC_TEST_PEER, {"record", std::to_string(static_cast<int>(kPeerType)),
                                                         stop.string(), "60000", "80005"});
  const wrapper_test::JoinedMessaging messaging;
  // A root process uses another scope, so the readiness check is asked in the scope this process
  // runs in.
  const bool elevated = geteuid() == 0;
  // No card is shown until the peer has written its .ready file and is registered as a client.
  // Without this wait, the rerouted send could go out before anyone listens.
  ASSERT_TRUE(test_support::WaitFor([&] {
    return std::filesystem::exists(stop.string() + ".ready") && IsIpcClientInited(kPeerType, elevated);
  }));

  // Holds a copy of each packet as the card built it, before rerouting, together with the scope
  // flag it was sent with.
  struct Sent {
    ipc::IpcPacket packet;
    bool global_scope;
  };
  std::mutex mutex;
  std::vector<Sent> sent;
  wrapper::CardActions actions;
  actions.send_packet = [&](std::shared_ptr<ipc::IpcPacket> packet, bool global_scope) {
    {
      std::lock_guard lock(mutex);
      sent.push_back({*packet, global_scope});
    }
    // Only the copy is retargeted, so the recorded packet keeps the target kAppStoreSide checked
    // below.
    auto rerouted = std::make_shared<ipc::IpcPacket>(*packet);
    rerouted->to = kPeerType;
    return IpcSend(rerouted, global_scope);
  };
  wrapper::SetCardActionsForTesting(actions);
  // The product set here appears as product_id in the sent message.
  g_global_config->sdk_product = "RozeZev";

  OnShown([](CardDialog& d) { Click(d, "confirm_btn"); });
  // A confirm click makes ShowCard return 1.
  EXPECT_EQ(wrapper::ShowNetworkErrorCard(), 1);

  const std::string expected_text = R"({"product_id":"RozeZev","state":"cancel_install"})";
  // Confirm sends the same packet twice: first with global scope, then without.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].global_scope);
  EXPECT_FALSE(sent[1].global_scope);
  for (const Sent& s : sent) {
    EXPECT_EQ(s.packet.from, ipc::ClientType::kPelrinInstaller);
    EXPECT_EQ(s.packet.to, ipc::ClientType::kAppStoreSide);
    EXPECT_EQ(s.packet.msg_id, 80005);
    EXPECT_EQ(s.packet.handle_self_ipc, true);
    // The data is a JSON string holding the JSON text, not an object. The peer's line is checked
    // the same way with is_string.
    EXPECT_EQ(s.packet.data, nlohmann::json(expected_text));
  }
  // The peer listens in its own scope: the send in that scope reaches it.
  const std::filesystem::path received = stop.string() + ".received";
  std::string line;
  // The peer writes what it received to a file named after the stop path with .received added. The
  // wait ends once a first line can be read.
  ASSERT_TRUE(test_support::WaitFor([&] {
    std::ifstream in(received);
    return static_cast<bool>(std::getline(in, line));
  }));
  const nlohmann::json data = nlohmann::json::parse(line);
  ASSERT_TRUE(data.is_string()) << line;
  EXPECT_EQ(data.get<std::string>(), expected_text);

  // Cancel and close send nothing.
  OnShown([](CardDialog& d) { Click(d, "cancel_btn"); });
  // Cancel returns 2 and the close box returns 8. Neither adds to sent, whose size stays 2.
  EXPECT_EQ(wrapper::ShowCard(CardKind::kQuitInstall, With("", "Pelrin")), 2);
  OnShown([](CardDialog& d) { Click(d, "close_btn"); });
  EXPECT_EQ(wrapper::ShowCard(CardKind::kQuitInstall, With("", "Pelrin")), 8);
  EXPECT_EQ(sent.size(), 2u);

  // Writing the stop file ends the peer, which must exit with 0. sdk_product is then cleared so
  // later tests do not carry it.
  std::ofstream(stop) << "stop";
  EXPECT_EQ(peer.Wait(), 0);
  g_global_config->sdk_product.clear();
}

// A card fixture with page reporting installed and a collector capturing its events. Each test
// reads the events in order through Summary.
class CardEvents : public CardTest {
 protected:
  void SetUp() override {
    // Reporting starts once per process.
    if (!test_support::RunsAlone()) GTEST_SKIP() << "ran alone in a process of its own";
    CardTest::SetUp();
    // Reporting state is reset. exit_code is set to 3 by each test and shows up as error_code "3"
    // in every event.
    g_global_config->exit_code = 0;
    g_global_config->install_ui = 0;
    g_global_config->start_time.store(std::chrono::steady_clock::time_point{});
    // The capture starts before the page reports are installed.
    capture_.Start();
    boot::InstallPageReports();
    // Feedback actions do nothing and packet sends report failure, so clicks open nothing and
    // reach no process.
    wrapper::CardActions actions;
    actions.open_feedback_link = [](const std::string&, bool) {};
    actions.open_feedback_page = [](bool) {};
    actions.send_packet = [](std::shared_ptr<ipc::IpcPacket>, bool) { return false; };
    wrapper::SetCardActionsForTesting(actions);
  }
  void TearDown() override {
    if (IsSkipped()) return;  // nothing was set up here
    CardTest::TearDown();
    // The reporter is shut down after the base fixture's teardown.
    kivoral_report::Reporter::GetInstance().Shutdown();
  }

  // "event card element" for each event, with the keys a dialog adds.
  static std::vector<std::string> Summary(const std::vector<test_support::CapturedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      std::string line = e.name + " " + e.params.at("card_id") + " " + e.params.at("element_id");
      EXPECT_EQ(e.params.at("page_id"), "popup_install") << line;
      EXPECT_EQ(e.params.at("source_card_id"), "installing_card") << line;
      EXPECT_EQ(e.params.at("error_code"), "3") << line;
      // Only the feedback buttons carry setup in these tests.
      if (e.params.count("setup")) line += " setup=" + e.params.at("setup");
      if (e.params.count("duration_time")) line += " +duration";
      out.push_back(line);
    }
    return out;
  }

  test_support::CatalogueCapture capture_;
};

// Each show yields the card's five exposure events, then the click, then five end events, in the
// same element order.
TEST_F(CardEvents, TinyCardReportsFiveElementsAndItsClicks) {
  g_global_config->exit_code = 3;
  wrapper::CardCall call;
  call.source_card_id = "installing_card";
  call.content_arg = "Pelrin";

  OnShown([](CardDialog& d) { Click(d, "confirm_btn"); });
  EXPECT_EQ(wrapper::ShowCard(CardKind::kQuitInstall, call), 1);
  OnShown([](CardDialog& d) { Click(d, "cancel_btn"); });
  EXPECT_EQ(wrapper::ShowCard(CardKind::kQuitInstall, call), 2);
  const std::vector<std::string> five_begin = {
      "ry_imp quit_install_card close_btn",     "ry_imp quit_install_card confirm_btn",
      "ry_imp quit_install_card cancel_btn",    "ry_imp quit_install_card feedback_label",
      "ry_imp quit_install_card feedback_icon",
  };
  std::vector<std::string> five_end;
  // substr(6) drops the six-character "ry_imp", so "ry_imp quit_install_card close_btn" becomes
  // "ry_imp_end quit_install_card close_btn".
  for (const std::string& line : five_begin) five_end.push_back("ry_imp_end" + line.substr(6));
  std::vector<std::string> expected = five_begin;
  expected.push_back("ry_clck quit_install_card confirm_btn +duration");  // only the quit card's confirm
  expected.insert(expected.end(), five_end.begin(), five_end.end());
  expected.insert(expected.end(), five_begin.begin(), five_begin.end());
  expected.push_back("ry_clck quit_install_card cancel_btn");
  expected.insert(expected.end(), five_end.begin(), five_end.end());
  EXPECT_EQ(Summary(capture_.Events()), expected);
}

// The feedback card lists its own three elements; its buttons say whether
// the diagnosis box was ticked.
TEST_F(CardEvents, FeedbackCardListsItsOwnElements) {
  g_global_config->exit_code = 3;
  wrapper::CardCall call;
  call.source_card_id = "installing_card";
  std::vector<std::string> expected;
  // With the diagnosis box untouched, the join click reports setup=enable.
  OnShown([](CardDialog& d) { Click(d, "joinpyxo_btn"); });
  EXPECT_EQ(wrapper::ShowCard(CardKind::kInstallFeedbackTip, call), 1);
  OnShown([](CardDialog& d) {
    // Clicking the box before forum_btn turns it off, so this click reports setup=disable.
    Click(d, "diagnosis_option");
    Click(d, "forum_btn");
  });
  EXPECT_EQ(wrapper::ShowCard(CardKind::kInstallFeedbackTip, call), 2);
  OnShown([](CardDialog& d) { Click(d, "close_btn"); });
  // The check-env-cancel card lists cancel_btn among its five exposures even though it shows no
  // cancel text.
  EXPECT_EQ(wrapper::ShowCard(CardKind::kCheckEnvCancel, call), 8);
  const std::vector<std::string> three_begin = {"ry_imp install_feedback_tip_card close_btn",
                                                "ry_imp install_feedback_tip_card joinpyxo_btn",
                                                "ry_imp install_feedback_tip_card forum_btn"};
  std::vector<std::string> three_end;
  for (const std::string& line : three_begin) three_end.push_back("ry_imp_end" + line.substr(6));
  expected = three_begin;
  expected.push_back("ry_clck install_feedback_tip_card joinpyxo_btn setup=enable");
  expected.insert(expected.end(), three_end.begin(), three_end.end());
  expected.insert(expected.end(), three_begin.begin(), three_begin.end());
  expected.push_back("ry_clck install_feedback_tip_card forum_btn setup=disable");
  expected.insert(expected.end(), three_end.begin(), three_end.end());
  // The five generic elements of a card with no list of its own, in the order the quit card
  // reports them.
  for (const char* element : {"close_btn", "confirm_btn", "cancel_btn", "feedback_label", "feedback_icon"}) {
    expected.push_back(std::string("ry_imp check_env_cancel_card ") + element);
  }
  expected.push_back("ry_clck check_env_cancel_card close_btn");
  for (const char* element : {"close_btn", "confirm_btn", "cancel_btn", "feedback_label", "feedback_icon"}) {
    expected.push_back(std::string("ry_imp_end check_env_cancel_card ") + element);
  }
  EXPECT_EQ(Summary(capture_.Events()), expected);
}

}  // namespace
