#pragma once
// What the card tests share: the program's own skin package and fonts (the
// test binary embeds both as the program does), a hook that runs a script
// on each card as it opens, and the clicks a user would make.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/temp_dir.h"
#include "window_fixture.h"
#include "wrapper/message_box.h"

namespace card_test {

// A press and release at the centre of the dialog's control `name`; fails
// the test (and closes the card, so its loop ends) when the dialog has no
// visible control of that name.
void Click(wrapper::CardDialog& dialog, const std::string& name);
// The close command of the window system (result 0).
void SystemClose(wrapper::CardDialog& dialog);

class CardTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs `script` on every card as it opens, before its modal loop.
  static void OnShown(std::function<void(wrapper::CardDialog&)> script);

  test_support::TempDir dir_{"cards"};
  std::optional<wrapper_test::SavedConfig> saved_config_;
};

}  // namespace card_test
