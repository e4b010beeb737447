#include "ui/desktop_clipboard.h"

#include <SDL2/SDL.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/logger.h"
#include "platform/clipboard.h"
#include "ui/display.h"

namespace ui {
namespace {

// Set before the offer is made and read only by the offer's callers, which
// the platform's clipboard lock orders after it.
std::thread::id g_display_thread;
// The display's setter, given with the offer; likewise.
int (*g_set_text)(const char*) = nullptr;

std::mutex g_pending_mu;
std::optional<std::string> g_pending_text;

void PutOnDesktopClipboard(const std::string& text) {
  // Nothing of the kit talks to a server that went away.
  if (IsDisplayLost()) return;
  if (g_set_text(text.c_str()) != 0 && !IsDisplayLost()) LogFormat("ui: clipboard not set ({})")(SDL_GetError());
}

void TakeClipboardText(const std::string& text) {
  if (std::this_thread::get_id() == g_display_thread) {
    PutOnDesktopClipboard(text);
    return;
  }
  {
    std::lock_guard lock(g_pending_mu);
    g_pending_text = text;
  }
  WakeDisplay();
}

}  // namespace

void OfferDesktopClipboard(int (*set_text)(const char* text)) {
  g_display_thread = std::this_thread::get_id();
  g_set_text = set_text;
  platform::SetDesktopClipboard(&TakeClipboardText);
}

void WithdrawDesktopClipboard() {
  platform::SetDesktopClipboard({});
  std::lock_guard lock(g_pending_mu);
  g_pending_text.reset();
}

void HandOnPendingClipboardText() {
  std::optional<std::string> text;
  {
    std::lock_guard lock(g_pending_mu);
    text.swap(g_pending_text);
  }
  if (text) PutOnDesktopClipboard(*text);
}

}  // namespace ui
