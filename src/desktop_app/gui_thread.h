#pragma once
// Running work on the GTK thread from any thread, and waiting for it.

#include <functional>

namespace velmora::desktop::gui {

// GTK with a display, initialised on the calling thread, which becomes the GUI thread. False when
// no display can be opened. Only the first call initialises.
bool init();

// Runs `fn` on the GUI thread and waits for it: inline when called there, otherwise through the
// main context. Once the GUI loop has ended, a call from another thread gives up without running
// `fn` and returns false (nothing turns the loop any more); so does every call once the display
// is lost.
bool run_sync(const std::function<void()>& fn);

// Queues `fn` for the GUI thread without waiting.
void post(std::function<void()> fn);

// The GUI loop: runs until quit_loop(); at once when quit_loop() came first.
void run_loop();
void quit_loop();

// The connection to the display is gone: from then on run_sync runs nothing, on any thread, and
// returns false, so that no GUI call touches the dead connection. Any thread; cannot be undone.
void mark_display_lost();
bool display_lost();

}  // namespace velmora::desktop::gui
