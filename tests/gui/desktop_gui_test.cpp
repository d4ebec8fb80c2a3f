// The real desktop shell on a private X server and session bus: window, close-to-hide, tray menu
// driven as a panel drives it, the quit question answered with the keyboard, a second start, the
// page's script bridge, a desktop without a tray host or whose host leaves, the session ending
// (signals, a lost display), Stop and Start from the page with the ports the program owns, a start
// that cannot take its ports, and the installed layout.
#include "gui_session.h"

#include "desktop_app/controller_host.h"
#include "support/test_support.h"
#include "unit/server/http_client.h"
#include "unit/desktop_app/file_text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::gui_test::GuiSession;
using velmora::gui_test::XWindow;

namespace {

using velmora::desktop::test::file_text;

const fs::path kVelmora = fs::path(VELMORA_BINARY_DIR) / "apps" / "velmora";

// One run of the program, with its own pair of ports and its own log file. Tests find its windows
// by pid() and read what it printed through output(), which is also the text attached to most
// failed checks.
struct Velmora {
  // Takes two free ports. A test that restarts on the same ports, or that wants one of them
  // occupied, passes them itself through the other constructor.
  Velmora(GuiSession& s, std::vector<std::string> args = {}, fs::path exe = kVelmora)
      : Velmora(s, velmora::test::free_port(), velmora::test::free_port(), std::move(args), std::move(exe)) {}
  Velmora(GuiSession& s, std::uint16_t web, std::uint16_t ingest, std::vector<std::string> args = {},
          fs::path exe = kVelmora)
      : web_port(web), ingest_port(ingest) {
    // The running number keeps two runs on the same port apart: the second run of a restart test
    // writes to a new log, so a search of its output cannot hit lines of the first run.
    log = s.folder() / ("velmora-" + std::to_string(web_port) + "-" + std::to_string(++starts) + ".log");
    std::vector<std::string> argv{exe.string(), "--web-port", std::to_string(web_port), "--ingest-port",
                                  std::to_string(ingest_port)};
    argv.insert(argv.end(), args.begin(), args.end());
    process = std::make_unique<velmora::test::Process>(argv, s.env(), log);
  }
  int pid() const { return process->pid(); }
  bool answers() const { return velmora::desktop::status_answers("127.0.0.1", web_port); }
  // Gives the program up to 30 s, asking every 100 ms. The window can be on screen before the
  // server answers, so tests wait for the two separately.
  bool wait_answers() const { return velmora::test::wait_until([&] { return answers(); }, 30s, 100ms); }
  std::string output() const { return file_text(log); }

  std::uint16_t web_port, ingest_port;
  fs::path log;
  std::unique_ptr<velmora::test::Process> process;
  static inline int starts = 0;
};

// The quit question (or the second start's message): a window of that process other than `main`.
std::optional<XWindow> wait_dialog(GuiSession& s, int pid, unsigned long main = 0) {
  // Stays empty when no such window shows up within 20 s, so callers assert on the result before
  // they use its id.
  std::optional<XWindow> found;
  velmora::test::wait_until(
      [&] {
        // The main window is 1200 wide, so the upper limit passes over it even when the caller
        // gives no `main` id. The lower limit drops tiny windows of the same process. Of several
        // matches the first one listed wins, so an earlier dialog has to be gone before a new one
        // is looked for.
        for (auto& w : s.windows("Velmora", pid))
          if (w.viewable && w.id != main && w.width > 32 && w.width < 1200) {
            found = w;
            return true;
          }
        return false;
      },
      20s, 50ms);
  return found;
}

// Distinct colours of a screenshot: a rendered page has many, an empty window one or two.
int colour_count(GuiSession& s, const fs::path& png) {
  const fs::path out = s.folder() / "colours.txt";
  // The caller polls with the same output file each time. Removing it first keeps the count of an
  // earlier screenshot from being read as the answer for this one.
  fs::remove(out);
  velmora::test::Process p({"convert", png.string(), "-format", "%k", "info:"}, {}, out);
  // A failed conversion, like text that stoi cannot read, becomes -1. That is below every
  // threshold, so a polling caller takes it as "not drawn yet" and tries again with a new
  // screenshot.
  if (p.wait(30s) != 0) return -1;
  try {
    return std::stoi(file_text(out));
  } catch (...) {
    return -1;
  }
}

class DesktopGui : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "dbus-daemon", "xdotool", "import", "convert"})
      velmora::test::require_program(program);
    ASSERT_TRUE(fs::exists(kVelmora)) << kVelmora;
  }
  GuiSession session;
};

// Follows one process through its whole life, so the order matters: each step starts from the
// state the step before it left, and the steps that later ones depend on are asserted.
TEST_F(DesktopGui, WindowTrayCloseToHideAndQuitAfterTheQuestion) {
  Velmora app(session);
  auto window = session.wait_window("Velmora", app.pid(), true, 60s);
  ASSERT_TRUE(window) << app.output();
  EXPECT_EQ(window->width, 1200);
  EXPECT_EQ(window->height, 800);
  ASSERT_TRUE(app.wait_answers()) << app.output();
  // The whole file is compared, so the lock must hold the process id as bare digits, without even
  // a line end.
  EXPECT_EQ(file_text(session.lock_file()), std::to_string(app.pid()));

  // The page is drawn: the screenshot is far from a blank window.
  const fs::path shot = velmora::gui_test::artifact_dir() / "control-page.png";
  // The window is there before the page has been drawn, so the screenshot is taken again every 250
  // ms until it has more than 200 colours. The last one stays in the artifact folder for a look
  // after a failure.
  EXPECT_TRUE(velmora::test::wait_until(
      [&] {
        session.screenshot(shot);
        return colour_count(session, shot) > 200;
      },
      40s, 250ms))
      << "see " << shot;

  ASSERT_TRUE(session.wait_tray_item()) << app.output();
  EXPECT_EQ(session.tray_menu_labels(), (std::vector<std::string>{"Show", "", "Quit"}));

  // Closing only hides; the server keeps answering.
  session.close_window(window->id);
  // Waited for, since the close is only a request that the program handles in its own time. Show
  // proves something only if the window was really gone before.
  ASSERT_TRUE(session.wait_viewable(window->id, false));
  EXPECT_TRUE(app.process->running());
  EXPECT_TRUE(app.answers());

  session.click_tray_item("Show");
  ASSERT_TRUE(session.wait_viewable(window->id, true));

  // Quit, then Cancel: everything stays as it was.
  session.click_tray_item("Quit");
  auto question = wait_dialog(session, app.pid(), window->id);
  ASSERT_TRUE(question) << app.output();
  session.press_key(question->id, "Escape");
  // The second Quit below needs this wait too: wait_dialog takes the first window that fits, and a
  // question still on screen would be taken for the new one.
  ASSERT_TRUE(session.wait_viewable(question->id, false));
  EXPECT_TRUE(app.process->running());
  EXPECT_TRUE(app.answers());
  EXPECT_TRUE(session.wait_viewable(window->id, true, 1s));
  EXPECT_EQ(session.tray_menu_labels(), (std::vector<std::string>{"Show", "", "Quit"}));

  // Quit, then OK: the process ends and takes its lock file with it.
  session.click_tray_item("Quit");
  question = wait_dialog(session, app.pid(), window->id);
  ASSERT_TRUE(question) << app.output();
  session.press_key(question->id, "Return");
  EXPECT_EQ(app.process->wait(20s), 0) << app.output();
  // Looked at after the process has been waited for; until then the file could still be there
  // legitimately.
  EXPECT_FALSE(fs::exists(session.lock_file()));
  EXPECT_FALSE(app.answers());
}

TEST_F(DesktopGui, MinimizedStartsHiddenAndTheSessionEndQuitsWithoutAsking) {
  Velmora app(session, {"--minimized"});
  ASSERT_TRUE(app.wait_answers()) << app.output();
  ASSERT_TRUE(session.wait_tray_item()) << app.output();
  // The process may own windows that are not shown or are tiny, so only a viewable one wider than
  // 32 pixels counts as an open window. The look comes after the server answers and the tray item
  // is registered, when startup has got that far.
  for (auto& w : session.windows("Velmora", app.pid())) EXPECT_FALSE(w.viewable && w.width > 32);

  session.click_tray_item("Show");
  auto window = session.wait_window("Velmora", app.pid(), true);
  ASSERT_TRUE(window) << app.output();
  EXPECT_EQ(window->width, 1200);

  ::kill(app.pid(), SIGTERM);
  // No key is pressed here, so a quit question would keep the process alive and the wait would run
  // out. The exit code of 0 also shows that the signal was handled, as its default action would
  // have killed the process.
  EXPECT_EQ(app.process->wait(20s), 0) << app.output();
  EXPECT_FALSE(fs::exists(session.lock_file()));
  EXPECT_NE(app.output().find("Velmora server stopped"), std::string::npos) << app.output();
}

TEST_F(DesktopGui, SecondStartShowsTheMessageAndLeavesTheFirstRunning) {
  Velmora first(session, {"--minimized"});
  ASSERT_TRUE(first.wait_answers()) << first.output();
  Velmora second(session);
  // The pid of the second run keeps the first run's windows out of the search. No main window id
  // is given because the second run is expected to open nothing but its message.
  auto message = wait_dialog(session, second.pid());
  ASSERT_TRUE(message) << second.output();
  EXPECT_NE(second.output().find("Velmora is already running. Only one instance is allowed."), std::string::npos);
  session.press_key(message->id, "Return");
  // Being turned away is an ordinary end with code 0, unlike a start that cannot take its ports,
  // which ends with 1.
  EXPECT_EQ(second.process->wait(20s), 0) << second.output();

  EXPECT_TRUE(first.process->running());
  EXPECT_TRUE(first.answers());
  // The lock must still name the first run. A second run that wrote its own id into the file, or
  // removed the file on its way out, would fail here.
  EXPECT_EQ(file_text(session.lock_file()), std::to_string(first.pid()));
  ::kill(first.pid(), SIGINT);
  EXPECT_EQ(first.process->wait(20s), 0) << first.output();
  EXPECT_FALSE(fs::exists(session.lock_file()));
}

// The page sends its reports as image requests. A 204 carries no picture, so the image ends in
// onerror, which the page's script takes as delivered just as it does onload.
constexpr const char* kNoContent =
    "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";

// A one-request-per-connection listener that keeps the paths it is asked for (the page reports to
// it) and answers each with `reply`.
class ReportListener {
 public:
  explicit ReportListener(std::string reply = kNoContent) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind lets the system choose a free one, and getsockname then writes
    // the chosen port back into `addr`.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("report listener");
    port_ = ntohs(addr.sin_port);
    // Started in the constructor's body, when all members exist, among them mu_ and paths_, which
    // are declared after thread_ and used by it.
    thread_ = std::thread([this] { serve(); });
  }
  ~ReportListener() {
    // The order counts: the flag ends the loop, the join waits until the thread has left it, and
    // only then is the socket closed. Closed earlier, its descriptor number could be reused while
    // the thread still polls it.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Hands out a copy made under the lock, so a test can walk the list while the thread adds to it.
  std::vector<std::string> paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  // The first reported path that starts with `prefix`, waited for.
  std::string wait_for(const std::string& prefix, std::chrono::milliseconds timeout = 30s) {
    // Stays empty on timeout. Each look starts at the beginning of the list, so the result is the
    // earliest match; a second report under the same prefix is seen through count() or paths()
    // instead.
    std::string found;
    velmora::test::wait_until(
        [&] {
          for (auto& p : paths())
            if (p.rfind(prefix, 0) == 0) {
              found = p;
              return true;
            }
          return false;
        },
        timeout);
    return found;
  }
  // How many reported paths start with `prefix`.
  std::size_t count(const std::string& prefix) {
    std::size_t n = 0;
    // With position 0, rfind can match only at the very start, so a path that begins with the
    // prefix adds 1 and any other adds 0.
    for (auto& p : paths()) n += p.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit is what lets an idle thread notice stop_, so the destructor does not hang
      // in its join when no client comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[2048];
      pollfd pc{c, POLLIN, 0};
      // Reads up to the blank line that ends the headers. A client that stays quiet for 2 s, hangs
      // up or sends 16384 bytes without that line ends the loop too, so one bad connection cannot
      // hold the thread for good. A body is not waited for, since only the path is kept.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384 && ::poll(&pc, 1, 2000) > 0) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // For "GET /calls?x HTTP/1.1" the spaces are at 3 and 12, so the path is the 8 characters
      // from position 4. With no space at all, sp1 + 1 wraps round to 0 and the second search
      // fails as well, so nothing is recorded.
      const auto sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
      if (sp1 != std::string::npos && sp2 != std::string::npos) {
        // The path is stored before the reply goes out: once the page sees its image request
        // finished, the report is already in the list. The lock covers only the store, so a slow
        // client does not block a test that reads the list.
        std::lock_guard lock(mu_);
        paths_.push_back(request.substr(sp1 + 1, sp2 - sp1 - 1));
      }
      (void)!::write(c, reply_.data(), reply_.size());
      ::close(c);
    }
  }
  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

std::string url_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the percent sign; an escape cut off at the end is copied as it
    // stands. In "%22a" the code 22 gives a quote and i moves on to the "a". A plus sign is left
    // alone, which fits encodeURIComponent, as that writes a space as %20.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A page of the app's own origin that calls the bridge and reports each answer to the listener.
std::string bridge_page(std::uint16_t report_port) {
  // The listener is another origin than the page. Image requests may go there without any
  // permission from it, which is why the script reports through them.
  const std::string r = "http://127.0.0.1:" + std::to_string(report_port);
  // The bridge answers are gathered in `out` and sent before the page tries to leave, so they
  // arrive whatever the navigation does. The reports after it come only if the page survived the
  // attempt. The second request_quit is made once the first has returned and its report has been
  // delivered, so the two questions can be answered one after the other.
  return R"(<!doctype html><html><head><title>bridge</title></head><body><script>
const report = (key, value) => new Promise((done) => {
  const img = new Image();
  img.onload = img.onerror = done;
  img.src = ')" + r + R"(/' + key + '?' + encodeURIComponent(JSON.stringify(value));
});
(async () => {
  const out = { bridge: typeof window.velmora };
  try {
    out.before = await window.velmora.get_startup_enabled();
    out.set = await window.velmora.set_startup_enabled(true);
    out.after = await window.velmora.get_startup_enabled();
    try { await window.velmora.set_startup_enabled('yes'); out.bad = 'accepted'; } catch (e) { out.bad = 'refused'; }
  } catch (e) { out.error = String(e); }
  await report('calls', out);
  // Navigation away from the app's origin never loads in the window.
  location.href = ')" + r + R"(/elsewhere';
  setTimeout(async () => {
    await report('still', location.href);
    await report('quit1', await window.velmora.request_quit());
    await report('quit2', await window.velmora.request_quit());
  }, 500);
})();
</script></body></html>)";
}

// A copy of the program beside a copy of its pages whose index.html is `index`; returns the program.
fs::path program_with_index(GuiSession& s, const std::string& index) {
  const fs::path place = s.folder() / "app";
  fs::create_directories(place);
  // copy_file throws if the target exists, so this can be used once per session; a test that
  // starts the program twice keeps the returned path.
  fs::copy_file(kVelmora, place / "velmora");
  // The pages go both beside the program and into its web folder, so the changed index is met in
  // either place.
  for (const fs::path& pages : {place, place / "web"}) {
    fs::create_directories(pages);
    // Copied before index.html is written, because the copy brings the original index along and
    // would put it back over the changed one.
    fs::copy(fs::path(VELMORA_SOURCE_DIR) / "web", pages,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::ofstream(pages / "index.html", std::ios::trunc) << index;
  }
  return place / "velmora";
}

TEST_F(DesktopGui, BridgeCallsFromThePageAndNoNavigationAway) {
  ReportListener listener;
  // The page carries the listener's port in its text, so the listener has to exist before the page
  // is made and the program started.
  Velmora app(session, {}, program_with_index(session, bridge_page(listener.port())));
  auto window = session.wait_window("Velmora", app.pid(), true, 60s);
  ASSERT_TRUE(window) << app.output();

  const std::string calls = listener.wait_for("/calls?", 60s);
  ASSERT_FALSE(calls.empty()) << app.output();
  // "/calls?" is 7 characters long, so substr(7) leaves the encoded JSON. The other reports read
  // this way, "/still?" and "/quit1?", have the same length.
  const auto answers = nlohmann::json::parse(url_decode(calls.substr(7)));
  ASSERT_EQ(answers.value("bridge", ""), "object") << app.output();
  // The default is a JSON null, so an answer that never came differs from false and fails the
  // check.
  EXPECT_EQ(answers.value("before", nlohmann::json()), false);
  // A call that resolved to undefined would be dropped by JSON.stringify and the key would be
  // missing. Asking for the key and for null tells the two apart.
  EXPECT_TRUE(answers.contains("set") && answers["set"].is_null());
  EXPECT_EQ(answers.value("after", nlohmann::json()), true);
  EXPECT_EQ(answers.value("bad", ""), "refused");
  EXPECT_FALSE(answers.contains("error")) << answers.dump();
  // The bridge's own answer is not enough: the switch must also have left its autostart entry and
  // the saved setting on disk.
  EXPECT_TRUE(fs::exists(session.autostart_entry()));
  EXPECT_NE(file_text(session.settings_file()).find("\"startup_enabled\": true"), std::string::npos);

  const std::string still = listener.wait_for("/still?");
  ASSERT_FALSE(still.empty());
  // The page sends its address through JSON.stringify, so the decoded text includes the quotation
  // marks.
  EXPECT_EQ(url_decode(still.substr(7)), "\"http://127.0.0.1:" + std::to_string(app.web_port) + "/\"");
  // By the time of the "still" report the page has waited 500 ms after its attempt to leave, so a
  // request for the other address would be expected in the list by now.
  for (auto& p : listener.paths()) EXPECT_NE(p, "/elsewhere");

  auto question = wait_dialog(session, app.pid(), window->id);
  ASSERT_TRUE(question) << app.output();
  session.press_key(question->id, "Escape");
  // The text is "null" only if the call resolved to null; undefined would arrive as "undefined".
  // If the report never comes, substr throws on the empty string and the test fails here.
  EXPECT_EQ(url_decode(listener.wait_for("/quit1?").substr(7)), "null");
  question = wait_dialog(session, app.pid(), window->id);
  ASSERT_TRUE(question) << app.output();
  session.press_key(question->id, "Return");
  EXPECT_EQ(app.process->wait(20s), 0) << app.output();
  EXPECT_FALSE(fs::exists(session.lock_file()));
}

// The real control page with the keyboard focus kept on its Quit button, as a user who tabbed
// there leaves it; it reports "/quit-focused" to the listener once Quit can be pressed.
std::string control_page_with_quit_focused(std::uint16_t report_port) {
  std::string page = file_text(fs::path(VELMORA_SOURCE_DIR) / "web" / "index.html");
  // Quit can take the focus only when its card is shown, so the script looks every 100 ms until
  // `app-card` is no longer hidden. It runs again whenever the window gains the focus and may
  // therefore report more than once. The path says whether the focus really reached the button.
  const std::string script = R"(<script>
(function () {
  const focusQuit = () => {
    const quit = document.getElementById('quit-btn');
    if (document.getElementById('app-card').hidden) return setTimeout(focusQuit, 100);
    quit.scrollIntoView();
    quit.focus();
    new Image().src = 'http://127.0.0.1:)" + std::to_string(report_port) +
                             R"(/' + (document.activeElement === quit ? 'quit-focused' : 'quit-not-focused');
  };
  window.addEventListener('focus', focusQuit);
  focusQuit();
})();
</script>
)";
  // The script goes just before the last closing body tag, so the elements it looks up have been
  // parsed when it runs. A page without that tag is an error, as the test would otherwise wait for
  // a report that cannot come.
  const auto body_end = page.rfind("</body>");
  if (body_end == std::string::npos) throw std::runtime_error("index.html has no </body>");
  page.insert(body_end, script);
  return page;
}

// No tray host on the desktop: no StatusNotifierWatcher on the bus, no XEmbed tray.
class DesktopGuiWithoutTray : public ::testing::Test {
 protected:
  // Unlike DesktopGui this fixture has no session member: each test builds its own, with the kind
  // of tray it is about.
  void SetUp() override {
    for (const char* program : {"Xvfb", "dbus-daemon", "xdotool"}) velmora::test::require_program(program);
    ASSERT_TRUE(fs::exists(kVelmora)) << kVelmora;
  }
};

TEST_F(DesktopGuiWithoutTray, CloseMinimizesAndQuitFromThePageStillWorks) {
  GuiSession session(velmora::gui_test::TrayHost::absent);
  ReportListener listener;
  Velmora app(session, {}, program_with_index(session, control_page_with_quit_focused(listener.port())));
  auto window = session.wait_window("Velmora", app.pid(), true, 60s);
  ASSERT_TRUE(window) << app.output();
  ASSERT_TRUE(app.wait_answers()) << app.output();
  // Has to come before the key press further down, because Return acts on whatever has the focus.
  // The other report, "/quit-not-focused", does not start with this prefix, so it cannot satisfy
  // the wait.
  ASSERT_FALSE(listener.wait_for("/quit-focused", 60s).empty()) << app.output();

  // The close asks to minimise; the window is never withdrawn (no window manager here to
  // minimise it, so it stays mapped).
  session.close_window(window->id);
  ASSERT_TRUE(session.wait_iconify_request(window->id)) << app.output();
  EXPECT_TRUE(session.wait_viewable(window->id, true, 1s));
  EXPECT_TRUE(app.process->running());
  EXPECT_TRUE(app.answers());

  // Quit on the page, as the user presses it, and OK on the question.
  session.press_key(window->id, "Return");
  auto question = wait_dialog(session, app.pid(), window->id);
  ASSERT_TRUE(question) << app.output();
  session.press_key(question->id, "Return");
  EXPECT_EQ(app.process->wait(20s), 0) << app.output();
  EXPECT_FALSE(fs::exists(session.lock_file()));
  EXPECT_FALSE(app.answers());
}

TEST_F(DesktopGuiWithoutTray, MinimizedStartsIconicInsteadOfHidden) {
  GuiSession session(velmora::gui_test::TrayHost::absent);
  Velmora app(session, {"--minimized"});
  // Without a window manager an iconic window is still mapped; a hidden one would never be.
  auto window = session.wait_window("Velmora", app.pid(), true, 60s);
  ASSERT_TRUE(window) << app.output();
  EXPECT_TRUE(session.starts_iconic(window->id));
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.process->wait(20s), 0) << app.output();
}

TEST_F(DesktopGuiWithoutTray, AnXEmbedTrayKeepsCloseToHide) {
  GuiSession session(velmora::gui_test::TrayHost::absent);
  // Done before the program starts, so the tray is already there when the program first looks for
  // one.
  session.own_xembed_tray();
  Velmora app(session);
  auto window = session.wait_window("Velmora", app.pid(), true, 60s);
  ASSERT_TRUE(window) << app.output();
  EXPECT_FALSE(session.starts_iconic(window->id));
  session.close_window(window->id);
  EXPECT_TRUE(session.wait_viewable(window->id, false)) << app.output();
  // A single look without waiting is enough: the window is already hidden, so the close has been
  // dealt with, and a request to minimise would have come in its place.
  EXPECT_FALSE(session.wait_iconify_request(window->id, 0ms));
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.process->wait(20s), 0) << app.output();
}

TEST_F(DesktopGuiWithoutTray, AHostThatRegistersLaterBringsBackCloseToHide) {
  GuiSession session(velmora::gui_test::TrayHost::watcher_only);
  Velmora app(session);
  auto window = session.wait_window("Velmora", app.pid(), true, 60s);
  ASSERT_TRUE(window) << app.output();
  // The icon is registered with the watcher, but nothing shows it.
  ASSERT_TRUE(session.wait_tray_item()) << app.output();
  session.close_window(window->id);
  // A registered icon alone must not count as a tray. Hiding the window here would leave the user
  // with no way back to it.
  ASSERT_TRUE(session.wait_iconify_request(window->id)) << app.output();
  EXPECT_TRUE(session.wait_viewable(window->id, true, 1s));

  session.register_tray_host();
  // The program learns of the host through the bus, in its own time: each close until then
  // minimises again, and the first close after it hides.
  EXPECT_TRUE(velmora::test::wait_until(
      [&] {
        // While the host is still unknown the window stays viewable, the 500 ms run out and the
        // loop closes it again. The first close that hides it ends the loop.
        session.close_window(window->id);
        return session.wait_viewable(window->id, false, 500ms);
      },
      20s))
      << app.output();
  session.click_tray_item("Show");
  EXPECT_TRUE(session.wait_viewable(window->id, true)) << app.output();
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.process->wait(20s), 0) << app.output();
}

}  // namespace

namespace {

// `cmake --install` into a fresh prefix gives a layout that a desktop lists and that runs as it is:
// the silent build, its pages and icons found from the data folder.
TEST_F(DesktopGui, InstalledLayoutRunsSilentlyFromItsPrefix) {
  const fs::path prefix = session.folder() / "prefix";
  const fs::path install_log = session.folder() / "install.log";
  // Installs from the finished build folder into a prefix inside the session folder, so nothing
  // outside it is written. The exit code is checked before the files, and the installer's own log
  // explains a failure.
  velmora::test::Process install({VELMORA_CMAKE_COMMAND, "--install", VELMORA_BINARY_DIR, "--prefix", prefix.string()},
                                 {}, install_log);
  ASSERT_EQ(install.wait(120s), 0) << file_text(install_log);
  for (const char* file : {"bin/velmora", "bin/velmora-server", "share/velmora/web/index.html",
                           "share/velmora/web/favicon.ico", "share/velmora/web/js/control.js",
                           "share/applications/velmora.desktop", "share/icons/hicolor/256x256/apps/velmora.png",
                           "share/icons/hicolor/scalable/apps/velmora.svg"})
    EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
  const std::string entry = file_text(prefix / "share/applications/velmora.desktop");
  // The line ends on both sides make this match a whole line: the command is the bare name, with
  // no path and no arguments, so the entry does not depend on the prefix.
  EXPECT_NE(entry.find("\nExec=velmora\n"), std::string::npos);
  EXPECT_NE(entry.find("\nIcon=velmora\n"), std::string::npos);

  Velmora app(session, {}, prefix / "bin" / "velmora");
  auto window = session.wait_window("Velmora", app.pid(), true, 60s);
  ASSERT_TRUE(window) << app.output();
  ASSERT_TRUE(app.wait_answers()) << app.output();
  ASSERT_TRUE(session.wait_tray_item());
  // The control page comes from <prefix>/share/velmora/web.
  const std::string page = velmora::test::http_get(app.web_port, "/").body;
  // Compared with the installed copy, not with the source tree. The comparison sits inside
  // EXPECT_TRUE so that a mismatch prints the short message and not two whole pages.
  const std::string expected = file_text(prefix / "share/velmora/web/index.html");
  EXPECT_TRUE(page == expected) << "the installed velmora does not serve its pages from <prefix>/share/velmora/web";

  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.process->wait(20s), 0);
  EXPECT_FALSE(fs::exists(session.lock_file()));
  // Silent: not one log line of any unit.
  for (const char* level : {" - INFO - ", " - WARNING - ", " - ERROR - ", " - DEBUG - "})
    EXPECT_EQ(app.output().find(level), std::string::npos) << app.output();
}

}  // namespace

namespace {

// Quitting while a stream runs: the relay unpublishes from the destination before the process ends.
TEST_F(DesktopGui, QuitDuringAStreamUnpublishesFromTheDestination) {
  velmora::test::require_program("ffmpeg");
  ReportListener notifications;
  // nginx requests "/done" from the listener when a publication ends, which gives the
  // destination's view of the stream independently of the program's log.
  velmora::test::NginxRtmp nginx(velmora::test::free_port(),
                                 "on_publish_done http://127.0.0.1:" + std::to_string(notifications.port()) + "/done;");
  nginx.start();
  const fs::path clip = session.folder() / "clip.flv";
  velmora::test::make_test_flv(clip, 4.0);

  Velmora app(session, {"--minimized"});
  ASSERT_TRUE(app.wait_answers()) << app.output();
  ASSERT_TRUE(session.wait_tray_item());
  // Set before the encoder connects, so the stream is forwarded to the local nginx from its start.
  ASSERT_EQ(velmora::test::http_post(app.web_port, "/api/twitch_server",
                                     nlohmann::json{{"server", "127.0.0.1:" + std::to_string(nginx.port())}}.dump())
                .status,
            200);
  // -re sends the clip at its natural speed and -stream_loop -1 repeats it without end. The 4 s
  // clip therefore still streams when Quit is chosen, however long the steps before it take.
  velmora::test::Process encoder(
      {"ffmpeg", "-nostdin", "-hide_banner", "-re", "-stream_loop", "-1", "-i", clip.string(), "-c", "copy", "-f",
       "flv", "rtmp://127.0.0.1:" + std::to_string(app.ingest_port) + "/live/quitkey"},
      {}, session.folder() / "ffmpeg.log");
  ASSERT_TRUE(velmora::test::wait_until(
      [&] {
        const auto s = nlohmann::json::parse(velmora::test::http_get(app.web_port, "/api/status").body);
        return s.value("is_forwarding", false);
      },
      30s, 100ms))
      << app.output();

  session.click_tray_item("Quit");
  // The main window was never shown, so there is no id to leave out; the width limit in
  // wait_dialog would pass over it anyway.
  auto question = wait_dialog(session, app.pid());
  ASSERT_TRUE(question) << app.output();
  session.press_key(question->id, "Return");
  EXPECT_EQ(app.process->wait(20s), 0) << app.output();
  // This is the program's own account of the end, and the next check is the destination's. The
  // notification travels separately and may arrive after the process is gone, so it is waited for.
  EXPECT_NE(app.output().find("Disconnected from Twitch (graceful)"), std::string::npos) << app.output();
  EXPECT_FALSE(notifications.wait_for("/done", 10s).empty()) << "nginx saw no end of the publication";
  EXPECT_FALSE(fs::exists(session.lock_file()));
}

}  // namespace

namespace {

// Without a display the program is the console server: notice, banner, and an orderly end on Ctrl+C.
TEST(DesktopNoDisplay, RunsTheServerAloneAndEndsOnInterrupt) {
  velmora::test::TempDir dir;
  const auto web_port = velmora::test::free_port(), ingest_port = velmora::test::free_port();
  const fs::path log = dir.path() / "velmora.log";
  // Both display variables are empty, so there is no display to open. APPDATA points into the
  // temporary folder, which puts the lock file there and keeps the test away from the lock of a
  // Velmora the user may be running.
  velmora::test::Process app({kVelmora.string(), "--web-port", std::to_string(web_port), "--ingest-port",
                              std::to_string(ingest_port)},
                             {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"APPDATA", (dir.path() / "appdata").string()}},
                             log);
  ASSERT_TRUE(velmora::test::wait_until([&] { return velmora::desktop::status_answers("127.0.0.1", web_port); }, 30s,
                                        100ms))
      << file_text(log);
  const fs::path lock = dir.path() / "appdata" / "Velmora" / "velmora.lock";
  EXPECT_EQ(file_text(lock), std::to_string(app.pid()));
  ::kill(app.pid(), SIGINT);
  // Exit code 0 means that the interrupt was handled; left to its default action it would have
  // ended the process by signal.
  EXPECT_EQ(app.wait(20s), 0) << file_text(log);
  const std::string out = file_text(log);
  EXPECT_NE(out.find("running the server only"), std::string::npos) << out;
  EXPECT_NE(out.find("Velmora Server"), std::string::npos) << out;
  EXPECT_NE(out.find("http://127.0.0.1:" + std::to_string(web_port)), std::string::npos) << out;
  EXPECT_NE(out.find("\nShutting down...\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(lock));
}

}  // namespace

namespace {

TEST(DesktopNoDisplay, HelpAndUsageErrorsEndAfterTheLockAndReleaseIt) {
  velmora::test::TempDir dir;
  // Both runs share this environment and so the same lock path, one after the other. A lock left
  // behind by the first would be in the way of the second.
  const std::map<std::string, std::string> env{{"DISPLAY", ""}, {"APPDATA", dir.path().string()}};
  const fs::path lock = dir.path() / "Velmora" / "velmora.lock";
  const fs::path help_log = dir.path() / "help.log", bad_log = dir.path() / "bad.log";
  velmora::test::Process help({kVelmora.string(), "--help"}, env, help_log);
  EXPECT_EQ(help.wait(20s), 0);
  EXPECT_NE(file_text(help_log).find("Velmora Desktop Application"), std::string::npos) << file_text(help_log);
  EXPECT_NE(file_text(help_log).find("Start the application minimized to system tray"), std::string::npos);
  EXPECT_FALSE(fs::exists(lock));
  velmora::test::Process bad({kVelmora.string(), "--no-such-option"}, env, bad_log);
  // A usage error ends with 2, which tells it from --help with 0 and from a start that fails on
  // its ports with 1.
  EXPECT_EQ(bad.wait(20s), 2) << file_text(bad_log);
  EXPECT_FALSE(fs::exists(lock));
}

}  // namespace

namespace {

std::string process_name(pid_t pid) {
  // The kernel keeps at most 15 characters of a name here and ends it with a newline.
  // "WebKitWebProcess" has 16 and comes back without its last letter, so callers compare
  // beginnings, not whole names.
  std::string name = file_text(fs::path("/proc") / std::to_string(pid) / "comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The processes holding a socket bound to one of `ports` on this machine (a listener, or a
// connection accepted on it), with their names.
std::map<pid_t, std::string> port_holders(const std::set<std::uint16_t>& ports) {
  // Works in two steps: the socket table gives the inodes bound to the ports, then the descriptors
  // of every process are searched for those inodes. A child that inherited a listening socket
  // shares its inode and is found as well, which a look at the listener alone would miss.
  std::set<unsigned long> inodes;
  for (const auto& t : velmora::test::tcp_sockets())
    if (ports.count(t.local_port)) inodes.insert(t.inode);
  std::map<pid_t, std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    // atoi gives 0 for entries such as "self" or "meminfo", so only the numbered process folders
    // pass the next check.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid <= 0) continue;
    // The map is keyed by process id, so a process with several matching sockets appears once.
    for (const auto& held : velmora::test::held_sockets(pid))
      if (inodes.count(held.inode)) out[pid] = process_name(pid);
  }
  return out;
}

// The web view's helper processes of `app` (WebKitWebProcess, WebKitNetworkProcess).
std::vector<pid_t> webkit_helpers(pid_t app) {
  std::vector<pid_t> out;
  for (pid_t child : velmora::test::child_pids(app))
    if (process_name(child).rfind("WebKit", 0) == 0) out.push_back(child);
  return out;
}

// Only `app` holds its ports: its web view's helpers (which must be running) hold none of them.
void expect_only_the_app_holds_its_ports(const Velmora& app) {
  // Without a running helper the check below would prove little, as there would be nobody to have
  // inherited a socket. A failed assertion leaves only this function; the calling test goes on
  // with the failure recorded.
  ASSERT_TRUE(velmora::test::wait_until([&] { return !webkit_helpers(app.pid()).empty(); }, 30s))
      << "the web view started no helper process";
  // One combined look covers both ports. The program must be among the holders, and any other
  // process found is reported by name and id.
  const auto holders = port_holders({app.web_port, app.ingest_port});
  EXPECT_TRUE(holders.count(app.pid())) << "velmora holds neither of its ports";
  for (const auto& [pid, name] : holders)
    EXPECT_EQ(pid, app.pid()) << name << " (pid " << pid << ") holds one of velmora's ports";
}

// Whatever listens on the ingest port answers the first part of an RTMP handshake (C0 C1 gets
// S0 S1) within 5 s.
bool ingest_answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool answered = false;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // C0 is one version byte and C1 is 1536 bytes, 1537 in all, sent in one write. The version is
    // 3 and the rest may stay zero. S0 and S1 have the same size, which is why 1537 bytes are
    // awaited in return.
    std::string hello(1537, '\0');
    hello[0] = 3;
    if (::write(fd, hello.data(), hello.size()) == static_cast<ssize_t>(hello.size())) {
      std::string got;
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      // Each poll lasts at most 100 ms, so the 5 s deadline is looked at again even if the other
      // side stays silent. A poll that times out has no POLLIN set and goes round once more.
      while (got.size() < 1537 && std::chrono::steady_clock::now() < deadline && ::poll(&p, 1, 100) >= 0) {
        if (!(p.revents & POLLIN)) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      // More than 1537 bytes may have come, since S2 can follow in the same read. The first byte
      // must repeat version 3, so a listener that speaks something else does not count.
      answered = got.size() >= 1537 && got[0] == 3;
    }
  }
  if (fd >= 0) ::close(fd);
  return answered;
}

// The real control page pressing Stop (twice: it asks for a second click) and then Start, as the
// user does, and reporting the message the page shows after each as "/stopped?..." and
// "/started?...".
std::string control_page_stopping_and_starting(std::uint16_t report_port) {
  std::string page = file_text(fs::path(VELMORA_SOURCE_DIR) / "web" / "index.html");
  // Each step waits for the page's own state, checked every 100 ms, instead of a fixed delay. A
  // button counts as ready when it is neither disabled nor busy. After Start the old "stopped"
  // message may still be showing, so the script waits for a message that differs from it before it
  // reports.
  const std::string script = R"(<script>
(function () {
  const report = (key, text) => { new Image().src = 'http://127.0.0.1:)" + std::to_string(report_port) +
                             R"(/' + key + '?' + encodeURIComponent(text); };
  const $ = (id) => document.getElementById(id);
  const enabled = (id) => $(id).getAttribute('aria-disabled') === 'false' && !$(id).classList.contains('busy');
  const message = () => $('processing-msg').textContent;
  const when = (ready, then) => { const t = setInterval(() => { if (ready()) { clearInterval(t); then(); } }, 100); };
  when(() => enabled('stop-btn'), () => {
    $('stop-btn').click();
    $('stop-btn').click();
    when(() => message() !== '', () => {
      const stopped = message();
      report('stopped', stopped);
      when(() => enabled('start-btn'), () => {
        $('start-btn').click();
        when(() => message() !== '' && message() !== stopped, () => report('started', message()));
      });
    });
  });
})();
</script>
)";
  const auto body_end = page.rfind("</body>");
  if (body_end == std::string::npos) throw std::runtime_error("index.html has no </body>");
  page.insert(body_end, script);
  return page;
}

std::string reported_text(ReportListener& listener, const std::string& key) {
  const std::string path = listener.wait_for("/" + key + "?", 60s);
  // The 2 covers the slash and the question mark: for "stopped" the prefix "/stopped?" has 9
  // characters. On a timeout a readable text is returned, so the caller's comparison fails with a
  // clear message where substr would throw.
  return path.empty() ? "(nothing reported)" : url_decode(path.substr(key.size() + 2));
}

TEST_F(DesktopGui, StopThenStartFromThePageAndAStartRightAfterAQuitBothWork) {
  ReportListener listener;
  const fs::path exe = program_with_index(session, control_page_stopping_and_starting(listener.port()));
  // The ports are chosen here and not by Velmora, because the second run has to come back on
  // exactly the ones the first run used.
  const auto web_port = velmora::test::free_port(), ingest_port = velmora::test::free_port();
  {
    // The inner scope ends this object before the second run starts. The process must have been
    // waited for by then, as a first run still alive would hold both the lock and the ports.
    Velmora app(session, web_port, ingest_port, {}, exe);
    ASSERT_TRUE(session.wait_window("Velmora", app.pid(), true, 60s)) << app.output();
    ASSERT_TRUE(app.wait_answers()) << app.output();
    expect_only_the_app_holds_its_ports(app);

    EXPECT_EQ(reported_text(listener, "stopped"), "Stream processing stopped.") << app.output();
    EXPECT_EQ(reported_text(listener, "started"), "Stream processing started.") << app.output();
    EXPECT_TRUE(ingest_answers(ingest_port)) << app.output();
    // Asked again after the page's Stop and Start, so that the sockets the program holds from then
    // on are covered as well as those from its launch.
    expect_only_the_app_holds_its_ports(app);

    ::kill(app.pid(), SIGTERM);
    ASSERT_EQ(app.process->wait(20s), 0) << app.output();
  }
  // Started again at once, on the same ports, while the first run's helpers may still be ending.
  Velmora again(session, web_port, ingest_port, {}, exe);
  ASSERT_TRUE(session.wait_window("Velmora", again.pid(), true, 60s)) << again.output();
  ASSERT_TRUE(again.wait_answers()) << again.output();
  // Its page stops and starts too (the ingest is asked once that is over).
  ASSERT_TRUE(velmora::test::wait_until([&] { return listener.count("/started?") == 2; }, 60s)) << again.output();
  // Both runs use the same page and the same listener, so wait_for would return the first run's
  // report again. Counting to two and checking every report covers the second run; "/started?" is
  // 9 characters long.
  for (auto& p : listener.paths())
    if (p.rfind("/started?", 0) == 0) {
      EXPECT_EQ(url_decode(p.substr(9)), "Stream processing started.");
    }
  EXPECT_TRUE(ingest_answers(ingest_port)) << again.output();
  expect_only_the_app_holds_its_ports(again);
  // The handshake above shows that the port works in the end; this rules out a failed bind along
  // the way.
  EXPECT_EQ(again.output().find("Address already in use"), std::string::npos) << again.output();
  ::kill(again.pid(), SIGTERM);
  EXPECT_EQ(again.process->wait(20s), 0) << again.output();
}

// Another program's page, with a script that would use the bridge and report it.
std::string other_programs_reply() {
  // The page leaves traces in two places if a window of the program loads it: requests in the
  // listener's list, and an autostart entry if its script can reach the bridge. The test looks for
  // both.
  const std::string page =
      "<!doctype html><html><body><p>another program</p><script>"
      "new Image().src = '/loaded-by-a-window?' + typeof window.velmora;"
      "if (window.velmora) window.velmora.set_startup_enabled(true);"
      "</script></body></html>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\nConnection: close\r\n\r\n" + page;
}

TEST_F(DesktopGui, APortTakenByAnotherProgramIsExplainedAndNothingElseOpens) {
  const fs::path packaged = fs::path(VELMORA_BINARY_DIR) / "packaged" / "velmora-packaged";
  // The table crosses the port that is taken with the build that is started. The packaged build
  // writes no log, so its error box is the only explanation it gives.
  struct Case {
    const char* name;
    bool web_port_taken;  // else the ingest port
    fs::path exe;
    bool silent;
  };
  const Case cases[] = {
      {"web port taken by another HTTP server", true, kVelmora, false},
      {"ingest port taken", false, kVelmora, false},
      {"web port taken, the packaged silent build", true, packaged, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::exists(c.exe)) << c.exe;
    // Answers every request with a page of its own, /api/status included.
    ReportListener other(other_programs_reply());
    const auto free = velmora::test::free_port();
    // The occupied port takes the place named by the case and the free one the other. With the web
    // port taken, for example, the web port is the listener's and the ingest port is free.
    Velmora app(session, c.web_port_taken ? other.port() : free, c.web_port_taken ? free : other.port(), {}, c.exe);

    // The error box: a small window of the program, and nothing else of it.
    auto box = wait_dialog(session, app.pid());
    ASSERT_TRUE(box) << app.output();
    const fs::path shot = velmora::gui_test::artifact_dir() / ("start-failure-" + std::to_string(++n) + ".png");
    session.screenshot(shot);
    // Hidden windows may exist; what must not be on screen is a second one next to the box, such
    // as a main window showing the other program's page.
    for (auto& w : session.windows("Velmora", app.pid()))
      if (w.viewable) {
        EXPECT_EQ(w.id, box->id) << "a window besides the error box; see " << shot;
      }
    EXPECT_TRUE(app.process->running()) << "the box must wait for the user";
    EXPECT_FALSE(session.tray_item_registered());

    session.press_key(box->id, "Return");
    // A start that failed ends with 1 even though the user has dismissed the box, so a script that
    // launched the program can tell it from a normal quit.
    EXPECT_EQ(app.process->wait(20s), 1) << app.output();
    EXPECT_FALSE(fs::exists(session.lock_file()));
    // Nothing of the program asked the other one for anything: no page of it was loaded, and no
    // readiness poll took its answers for the program's own.
    EXPECT_EQ(other.paths(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(session.autostart_entry()));

    const std::string out = app.output();
    if (c.silent) {
      EXPECT_EQ(out.find(" - ERROR - "), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("ERROR - Server error: bind: Address already in use"), std::string::npos) << out;
      // With the ingest port taken two lines are expected: one from the RTMP server and, checked
      // above for both cases, one from the server as a whole.
      if (!c.web_port_taken) {
        EXPECT_NE(out.find("ERROR - RTMP server error: bind: Address already in use"), std::string::npos) << out;
      }
    }
  }
}

TEST_F(DesktopGuiWithoutTray, ATrayHostThatLeavesBringsBackAHiddenWindow) {
  // The host can vanish in two ways, and each gets a fresh session because the first pass leaves
  // its session without a tray.
  for (const bool watcher_ends : {false, true}) {
    SCOPED_TRACE(watcher_ends ? "the watcher ends with its panel" : "the host leaves and the watcher says nothing");
    GuiSession session(velmora::gui_test::TrayHost::present);
    Velmora app(session);
    auto window = session.wait_window("Velmora", app.pid(), true, 60s);
    ASSERT_TRUE(window) << app.output();
    // The close below hides the window only while a tray shows the icon, so the item has to be
    // registered first.
    ASSERT_TRUE(session.wait_tray_item()) << app.output();
    session.close_window(window->id);
    ASSERT_TRUE(session.wait_viewable(window->id, false)) << app.output();

    if (watcher_ends)
      session.end_tray_watcher();
    else
      session.unregister_tray_host_silently();
    // Nothing clicks Show here: the program has to notice the loss by itself and bring the window
    // back, or the user could not reach it any more.
    EXPECT_TRUE(session.wait_viewable(window->id, true, 20s)) << app.output();
    // Asked at the close: nothing shows the icon, so the window is minimised, never hidden.
    session.close_window(window->id);
    EXPECT_TRUE(session.wait_iconify_request(window->id)) << app.output();
    EXPECT_TRUE(session.wait_viewable(window->id, true, 1s));
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.process->wait(20s), 0) << app.output();
  }
}

TEST_F(DesktopGuiWithoutTray, TerminateHangUpAndALostDisplayAllEndInOrder) {
  enum class Ending { terminate, hang_up, lost_display };
  for (const Ending ending : {Ending::terminate, Ending::hang_up, Ending::lost_display}) {
    SCOPED_TRACE(ending == Ending::terminate ? "SIGTERM" : ending == Ending::hang_up ? "SIGHUP" : "display lost");
    GuiSession session(velmora::gui_test::TrayHost::present);
    Velmora app(session);
    ASSERT_TRUE(session.wait_window("Velmora", app.pid(), true, 60s)) << app.output();
    ASSERT_TRUE(app.wait_answers()) << app.output();
    ASSERT_TRUE(session.wait_tray_item()) << app.output();
    // Asserted while the program runs, so that the count of zero after the end means the folder
    // was removed and not that it was never made.
    ASSERT_EQ(session.temp_folders("velmora-tray-").size(), 1u);
    ASSERT_TRUE(fs::exists(session.lock_file()));

    if (ending == Ending::terminate) ::kill(app.pid(), SIGTERM);
    if (ending == Ending::hang_up) ::kill(app.pid(), SIGHUP);
    if (ending == Ending::lost_display) session.lose_display();
    // All three endings must give the same orderly result: code 0, no lock file, no temporary icon
    // folder and the server's closing line in the log. A display that goes away must not cut the
    // shutdown short.
    EXPECT_EQ(app.process->wait(30s), 0) << app.output();
    EXPECT_FALSE(fs::exists(session.lock_file()));
    EXPECT_EQ(session.temp_folders("velmora-tray-").size(), 0u);
    const std::string out = app.output();
    EXPECT_NE(out.find("Velmora server stopped"), std::string::npos) << out;
    // Only this ending has a cause worth a warning in the log, so the extra line is looked for in
    // this case alone.
    if (ending == Ending::lost_display) {
      EXPECT_NE(out.find("WARNING - The connection to the display was lost; quitting"), std::string::npos) << out;
    }
  }
}

}  // namespace
