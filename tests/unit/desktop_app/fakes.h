/*
 * Stands in for the window, tray, server and autostart interfaces and appends events to a shared
 * Journal, so a test can check the order of calls across objects and threads. Callbacks passed to
 * the fakes are kept in public fields, and a test plays the desktop by calling them. Calls that
 * block, such as run_loop, a held confirm_quit and FakeServer::run, sleep on a condition variable
 * until another thread makes the matching call: FakeWindow::destroy, dismiss_question or
 * request_stop. Every fake holds the Journal by reference, so the Journal must outlive them all.
 */
#pragma once
// Fakes of the desktop facilities that write what happens to them into one journal.

#include "desktop_app/platform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::desktop::test {

class Journal {
 public:
  void add(const std::string& event) {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    cv_.notify_all();
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool has(const std::string& event) const {
    std::lock_guard lock(mu_);
    for (auto& e : events_)
      if (e == event) return true;
    return false;
  }
  // The events among `wanted`, in the order they happened.
  std::vector<std::string> only(const std::vector<std::string>& wanted) const {
    std::vector<std::string> out;
    // Walks a copy taken under the lock, so other threads can go on adding meanwhile. Repeats are
    // kept: events a, b, a with wanted {b, a} give a, b, a.
    for (auto& e : events())
      for (auto& w : wanted)
        if (e == w) out.push_back(e);
    return out;
  }
  bool wait_for(const std::string& event, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    // The predicate searches the whole history, so an event added before this call counts and
    // returns true at once. False means the timeout passed without it.
    return cv_.wait_for(lock, timeout, [&] {
      for (auto& e : events_)
        if (e == event) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class FakeWindowFacility;

class FakeWindow : public Window {
 public:
  FakeWindow(Journal& j, FakeWindowFacility& f) : j_(j), f_(f) {}
  void show() override { j_.add("window.show"); }
  void restore() override { j_.add("window.restore"); }
  void hide() override { j_.add("window.hide"); }
  void minimize() override { j_.add("window.minimize"); }
  void destroy() override;

 private:
  Journal& j_;
  FakeWindowFacility& f_;
};

class FakeWindowFacility : public WindowFacility {
 public:
  explicit FakeWindowFacility(Journal& j) : j_(j) {}

  // The caller owns the window, which keeps a reference to this facility and must not outlive it.
  // A second call overwrites the stored spec and callbacks.
  std::unique_ptr<Window> create_window(const WindowSpec& s, BridgeHandler b, std::function<bool()> close) override {
    j_.add("window.create");
    spec = s;
    bridge = std::move(b);
    on_close = std::move(close);
    return std::make_unique<FakeWindow>(j_, *this);
  }
  bool confirm_quit() override {
    j_.add("question");
    // A held question returns false whatever answer_ok says. The dismissed flag is never reset, so
    // a dismissal that comes first, or one from an earlier question, ends the wait immediately.
    if (hold_question) {
      std::unique_lock lock(mu_);
      question_open_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return question_dismissed_; });
      question_open_ = false;
      return false;
    }
    return answer_ok.load();
  }
  void dismiss_question() override {
    std::lock_guard lock(mu_);
    question_dismissed_ = true;
    cv_.notify_all();
  }
  // Waits without a timeout for the flag that a held confirm_quit sets; the "question" event alone
  // comes slightly earlier, and also when nothing is held.
  void wait_question_open() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return question_open_; });
  }
  void show_error(const std::string& headline, const std::string& details) override {
    j_.add("error");
    error_headline = headline;
    error_details = details;
  }
  void on_terminate_signal(std::function<void()> h) override { terminate = std::move(h); }
  void on_display_lost(std::function<void()> h) override { display_lost = std::move(h); }
  void run_loop() override {
    j_.add("loop.run");
    // Called without mu_ held, so the hook may destroy the window itself; destroyed_ is then
    // already set and the wait below falls straight through.
    if (in_loop) in_loop();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return destroyed_; });
    lock.unlock();
    j_.add("loop.end");
  }
  void mark_destroyed() {
    std::lock_guard lock(mu_);
    destroyed_ = true;
    cv_.notify_all();
  }

  WindowSpec spec;
  BridgeHandler bridge;
  std::function<bool()> on_close;
  std::function<void()> terminate;
  std::function<void()> display_lost;
  std::function<void()> in_loop;  // runs on the loop's thread when the loop starts
  std::string error_headline, error_details;
  std::atomic<bool> answer_ok{true};
  bool hold_question = false;  // the question stays open until dismissed

 private:
  Journal& j_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool destroyed_ = false;
  bool question_open_ = false;
  bool question_dismissed_ = false;
};

// Defined down here because it needs the complete FakeWindowFacility. The event is written before
// the flag is set, so "window.destroy" precedes the "loop.end" it causes.
inline void FakeWindow::destroy() {
  j_.add("window.destroy");
  f_.mark_destroyed();
}

class FakeTray : public Tray {
 public:
  FakeTray(Journal& j, const std::atomic<bool>& host) : j_(j), host_(host) {}
  void stop() override {
    // The exchange lets just the first stop write the event, even when two threads stop the tray
    // together.
    if (!stopped_.exchange(true)) j_.add("tray.stop");
  }
  bool host_present() const override { return host_.load() && !stopped_.load(); }

 private:
  Journal& j_;
  // Refers to the facility's own flag, so a later change of host shows in trays already created;
  // the facility must outlive them.
  const std::atomic<bool>& host_;
  std::atomic<bool> stopped_{false};
};

class FakeTrayFacility : public TrayFacility {
 public:
  explicit FakeTrayFacility(Journal& j) : j_(j) {}
  std::string name() const override { return "FakeTray"; }
  std::unique_ptr<Tray> create(const std::string& icon, std::function<void()> show, std::function<void()> quit,
                               std::function<void()> host_gone) override {
    j_.add("tray.create");
    icon_path = icon;
    on_show = std::move(show);
    on_quit = std::move(quit);
    on_host_gone = std::move(host_gone);
    return std::make_unique<FakeTray>(j_, host);
  }
  // Whether a tray host shows the icons; may change at any time.
  std::atomic<bool> host{true};
  std::string icon_path;
  std::function<void()> on_show, on_quit, on_host_gone;

 private:
  Journal& j_;
};

class FakeServer : public ServerHost {
 public:
  explicit FakeServer(Journal& j) : j_(j) {}
  void run() override {
    j_.add("server.run");
    if (fail_with) {
      // Marks the end before throwing, because wait_ready may be blocked until ended_ is set. A
      // failed run writes no "server.end".
      end();
      std::rethrow_exception(fail_with);
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stop_; });
    lock.unlock();
    j_.add("server.end");
    end();
  }
  void run_until_interrupted() override { j_.add("server.foreground"); }
  void request_stop() override {
    std::lock_guard lock(mu_);
    // Repeated stops write one event. The flag stays set, so a stop requested before run() makes
    // run() finish without sleeping.
    if (!stop_) j_.add("server.stop");
    stop_ = true;
    cv_.notify_all();
  }
  Readiness wait_ready(std::chrono::duration<double> timeout) override {
    j_.add("server.wait_ready");
    timeout_seen = timeout.count();
    // Runs unlocked so that the hook can call request_stop; the check below then sees stop_ and
    // reports ended.
    if (during_wait) during_wait();
    std::unique_lock lock(mu_);
    // With a failure set, waits for run() to have ended, or for a stop, so the answer is ended
    // however the threads interleave. Otherwise nothing sleeps: ready = false gives timed_out at
    // once, and the timeout is merely recorded.
    if (fail_with) cv_.wait(lock, [&] { return ended_ || stop_; });
    if (stop_ || ended_) return Readiness::ended;
    return ready ? Readiness::ready : Readiness::timed_out;
  }
  bool serving() const override {
    std::lock_guard lock(mu_);
    // stop_ is left out on purpose of the result: after request_stop this stays true until run()
    // has really ended.
    return serves && !fail_with && !ended_;
  }
  void fail(const std::string& text) { fail_with = std::make_exception_ptr(std::runtime_error(text)); }

  bool ready = true;                // GET /api/status answers
  std::atomic<bool> serves{true};   // the server holds its ports
  std::exception_ptr fail_with;     // run() fails with this at once
  double timeout_seen = 0;
  std::function<void()> during_wait;

 private:
  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  Journal& j_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool ended_ = false;
};

class FakeAutostart : public Autostart {
 public:
  explicit FakeAutostart(Journal& j) : j_(j) {}
  std::string path() const override {
    if (fail_path) throw std::runtime_error("no home folder");
    return "/fake/autostart/Velmora.desktop";
  }
  bool exists() const override {
    if (fail_exists) throw std::runtime_error("permission denied");
    return present;
  }
  void create() override {
    // Written before the possible throw, so a failed attempt still shows in the journal while
    // present keeps its old value; remove() follows the same order.
    j_.add("entry.create");
    if (fail_create) throw std::runtime_error("disk full");
    present = true;
  }
  void remove() override {
    j_.add("entry.remove");
    if (fail_remove) throw std::runtime_error("read-only file system");
    present = false;
  }
  std::atomic<bool> present{false};
  bool fail_exists = false, fail_create = false, fail_remove = false, fail_path = false;

 private:
  Journal& j_;
};

}  // namespace velmora::desktop::test
