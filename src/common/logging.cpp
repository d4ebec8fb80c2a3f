/*
 * Gives out named loggers that share one fan-out sink, so a line from one of them reaches stderr
 * and the captures alive at that moment. A single registry holds the loggers, the chosen level and
 * the silent switch; its mutex guards the list and level changes, while the fan-out sink does its
 * own locking. Captures attach to that sink on construction, detach on destruction and keep
 * formatted lines in memory.
 */
#include "common/logging.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>

namespace velmora::logging {
namespace {

// Prints the level as DEBUG / INFO / WARNING / ERROR / CRITICAL.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    auto name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  // The pattern formatter copies its custom flags through this when it is itself cloned.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be registered before set_pattern, which looks up custom flags while it compiles
  // the pattern.
  f->add_flag<LevelFlag>('*');
  f->set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
  return f;
}

struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
  // Every logger writes to this one sink; it fans out to stderr and to live captures under its own lock,
  // so captures come and go safely while other threads log.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout = std::make_shared<spdlog::sinks::dist_sink_mt>();
  // Kept apart from the silent switch, so a level set to debug while silent takes effect once
  // silence ends.
  spdlog::level::level_enum level = spdlog::level::info;
  std::atomic<bool> silent{false};

  Registry() {
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(make_formatter());
    fanout->add_sink(err);
  }

  spdlog::level::level_enum effective_level() const { return silent ? spdlog::level::off : level; }

  // The caller holds mu, as this walks the logger list.
  void apply_locked() {
    for (auto& l : loggers) l->set_level(effective_level());
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers may log during static teardown
  return *r;
}

}  // namespace

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

std::shared_ptr<spdlog::logger> get(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (auto& l : r.loggers)
    if (l->name() == name) return l;
  // A new logger takes the level in force now, so one first requested during silence starts
  // switched off.
  auto l = std::make_shared<spdlog::logger>(std::string(name), r.fanout);
  l->set_level(r.effective_level());
  l->flush_on(spdlog::level::debug);
  r.loggers.push_back(l);
  return l;
}

void set_level(spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.level = level;
  r.apply_locked();
}

void set_silent(bool silent) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.silent = silent;
  r.apply_locked();
}

// Reads without the registry mutex, which is why the switch is atomic.
bool is_silent() { return registry().silent; }

struct Capture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> captured;
  // Guards the captured lines against readers. The base sink holds its own mutex around sink_it_,
  // but the Capture methods take only this one.
  mutable std::mutex read_mu;

  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // The formatter ends each message with a line break, which is stripped so that stored lines
    // hold text alone.
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::lock_guard lock(read_mu);
    captured.push_back(std::move(line));
  }
  void flush_() override {}
};

Capture::Capture() : sink_(std::make_shared<Sink>()) {
  // Set before the sink is attached, so no line can arrive while it still has the default format.
  sink_->set_formatter(make_formatter());
  registry().fanout->add_sink(sink_);
}

Capture::~Capture() {
  registry().fanout->remove_sink(sink_);
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(sink_->read_mu);
  return sink_->captured;
}

// Counts lines, not occurrences: a line holding the needle twice adds 1, and an empty needle
// matches each line.
std::size_t Capture::count(std::string_view needle) const {
  std::lock_guard lock(sink_->read_mu);
  return static_cast<std::size_t>(std::count_if(sink_->captured.begin(), sink_->captured.end(),
                                                [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

void Capture::clear() {
  std::lock_guard lock(sink_->read_mu);
  sink_->captured.clear();
}

}  // namespace velmora::logging
