/*
 * Hands work from any thread to the GTK thread through the default main context and can wait for
 * it. init() must come first, since run_sync knows the GUI thread by the id stored there. The
 * flags under mu and the atomic lost tell waiting threads that the loop or the display is gone.
 */
#include "desktop_app/gui_thread.h"

#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace velmora::desktop::gui {
namespace {

std::thread::id gui_thread;
std::once_flag init_once;
bool init_ok = false;

std::mutex mu;
GMainLoop* loop = nullptr;  // guarded by mu
bool loop_ended = false;    // guarded by mu
bool quit_requested = false;  // guarded by mu
std::condition_variable loop_state;
std::atomic<bool> lost{false};

struct SyncCall {
  std::function<void()> fn;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  (*fn)();
  return G_SOURCE_REMOVE;
}

}  // namespace

bool init() {
  std::call_once(init_once, [] {
    init_ok = gtk_init_check(nullptr, nullptr);
    if (init_ok) gui_thread = std::this_thread::get_id();
  });
  return init_ok;
}

void post(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), nullptr);
}

bool run_sync(const std::function<void()>& fn) {
  if (lost) return false;
  if (std::this_thread::get_id() == gui_thread) {
    fn();
    return true;
  }
  // Shared with the queued function, since the caller may give up while that function is still
  // queued; fn is copied for the same reason.
  auto call = std::make_shared<SyncCall>();
  call->fn = fn;
  post([call] {
    if (!lost) call->fn();
    std::lock_guard lock(call->m);
    call->done = true;
    call->cv.notify_all();
  });
  // Wait for the call, or give up once the loop has ended (or the display is gone) and nothing
  // would ever run it.
  std::unique_lock lock(call->m);
  while (!call->done) {
    // The end of the loop does not signal this cv, so the wait wakes every 50 ms to look at lost
    // and loop_ended.
    call->cv.wait_for(lock, std::chrono::milliseconds(50));
    if (call->done) break;
    if (lost) return false;
    std::lock_guard state(mu);
    if (loop_ended) return false;
  }
  return !lost;
}

void run_loop() {
  {
    std::lock_guard lock(mu);
    // A quit that came before the loop existed could only set the flag. loop_ended must still be
    // set here, or waiting threads would never give up.
    if (quit_requested) {
      loop_ended = true;
      return;
    }
    loop = g_main_loop_new(nullptr, FALSE);
  }
  g_main_loop_run(loop);
  std::lock_guard lock(mu);
  g_main_loop_unref(loop);
  loop = nullptr;
  loop_ended = true;
}

void quit_loop() {
  std::lock_guard lock(mu);
  quit_requested = true;
  if (loop) g_main_loop_quit(loop);
}

void mark_display_lost() { lost = true; }
bool display_lost() { return lost; }

}  // namespace velmora::desktop::gui
