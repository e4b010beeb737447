#pragma once
// The display's clipboard, offered to the platform's clipboard
// (platform/clipboard.h) while the display is open: text put there goes on
// the X clipboard through SDL, which owns the selection with a window of its
// own and answers other programs' requests while the display's events are
// pumped. SDL's video calls belong to the display's thread, so text set on
// another thread waits for that thread's next pump (and wakes it).
//
// Called by display.cpp only: Offer on the thread that opened the display,
// after it opened, with the display's setter of the clipboard's text (0 when
// set; it talks to the server only while the display is not lost);
// Withdraw before the display closes; HandOnPending in every pump. Text set
// once the display was lost goes nowhere.
namespace ui {

void OfferDesktopClipboard(int (*set_text)(const char* text));
void WithdrawDesktopClipboard();
void HandOnPendingClipboardText();

}  // namespace ui
