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

std::mutex g_pending_mu;
std::optional<std::string> g_pending_text;

void PutOnDesktopClipboard(const std::string& text) {
  if (SDL_SetClipboardText(text.c_str()) != 0) LogFormat("ui: clipboard not set ({})")(SDL_GetError());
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

void OfferDesktopClipboard() {
  g_display_thread = std::this_thread::get_id();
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
