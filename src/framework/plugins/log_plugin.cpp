// Log records of the frontend ("plugin:log|log") and of the program to the configured targets:
// standard output or error, the application's log folder, and the webview (as "log://log" events,
// which the frontend writes to its console).
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <optional>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/log_record.hpp"
#include "framework/app.hpp"
#include "framework/context.hpp"
#include "framework/paths.hpp"
#include "framework/plugins/plugin_args.hpp"
#include "framework/plugins/plugins.hpp"

namespace orvik::framework::plugins {
namespace {

using base::Json;
using base::log::Level;

constexpr std::string_view LOG_EVENT = "log://log";

// The frontend numbers the levels 1 (trace) to 5 (error).
std::optional<Level> level_from_number(const Json& value) {
  // Number n is entry n - 1: 1 gives Trace, 5 gives Error. level_number must stay the inverse, or
  // an event would carry another level than the frontend sent.
  static constexpr std::array<Level, 5> levels = {Level::Trace, Level::Debug, Level::Info,
                                                  Level::Warn, Level::Error};
  if (!value.is_number_integer()) return std::nullopt;
  // A number beyond the signed range wraps to a negative one here and is refused along with 0 and
  // 6; a floating-point 2.0 was already refused above.
  auto n = value.get<std::int64_t>();
  if (n < 1 || n > 5) return std::nullopt;
  return levels[static_cast<std::size_t>(n - 1)];
}

int level_number(Level level) { return static_cast<int>(level) + 1; }

std::optional<Level> level_from_name(std::string_view name) {
  for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    std::string lower(base::log::level_name(level));
    // Counts on level_name giving capital letters only: "WARN" becomes "warn". The settings must
    // match this exactly, so "Warn" finds no level.
    for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
    if (name == lower) return level;
  }
  return std::nullopt;
}

// Records of the webview and of its modules are all shown under "webview".
std::string_view shown_target(std::string_view target) {
  // The test includes the colons, so a module called "webviewer" keeps its own name.
  if (target == "webview" || target.starts_with("webview::")) return "webview";
  return target;
}

// Where records go, shared with the process's record writer, which may still be writing one
// while the plugin goes away.
struct Targets {
  // The plugin's constructor and setup fill these in before the record writer is installed, and
  // they are only read afterwards, which is why record reads them without a lock.
  bool to_stdout = false;
  bool to_stderr = false;
  bool to_webview = false;
  bool to_log_dir = false;
  Level min_level = Level::Trace;
  std::weak_ptr<detail::AppCore> app;  // the application owns its plugins
  std::mutex file_lock;
  std::filesystem::path log_file;

  void record(Level level, std::string_view target, std::string_view message) {
    // Needed here although setup gives the same level to the process's logger: records from invoke
    // come straight to this method.
    if (level < min_level) return;
    std::string line = base::log::format_record(level, shown_target(target), message);
    if (to_stdout) base::log::tagged_out(line);
    if (to_stderr) base::log::tagged_err(line);
    if (to_log_dir) append_to_file(line);
    // Once the application is gone the lock fails and the event is skipped; the other targets have
    // been served by then.
    if (auto core = app.lock(); to_webview && core) {
      (void)AppHandle(std::move(core))
          .emit(LOG_EVENT, Json{{"level", level_number(level)}, {"message", line}});
    }
  }

  void append_to_file(const std::string& line) {
    // Held from open to close, so that a line needing several writes is not split by another
    // thread's record. Opening anew for each record creates the file again if it was moved or
    // deleted in between.
    std::lock_guard lock(file_lock);
    const int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;  // a log folder that cannot be written loses the record, nothing more
    std::string whole = line + '\n';
    const char* p = whole.data();
    std::size_t left = whole.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
};

class LogPlugin final : public Plugin {
 public:
  explicit LogPlugin(const Json& settings) : targets_(std::make_shared<Targets>()) {
    if (const auto* targets = find(settings, "targets"); targets && targets->is_array()) {
      for (const Json& target : *targets) {
        if (!target.is_string()) continue;
        const auto& name = target.get_ref<const std::string&>();
        targets_->to_stdout |= name == "stdout";
        targets_->to_stderr |= name == "stderr";
        targets_->to_webview |= name == "webview";
        targets_->to_log_dir |= name == "logDir";
      }
    }
    if (const auto* level = find(settings, "level"); level && level->is_string()) {
      if (auto parsed = level_from_name(level->get<std::string>())) targets_->min_level = *parsed;
    }
  }

  ~LogPlugin() override {
    // Empty when setup failed or never ran; level_before_ then holds no saved level and must not
    // be put back.
    if (!writer_) return;
    base::log::clear_record_writer(*writer_);
    base::log::set_min_level(level_before_);
  }

  std::string_view name() const override { return "log"; }

  tl::expected<void, std::string> setup(AppHandle& app, const Json&) override {
    targets_->app = app.core();
    // The folder and file name must be ready before the writer goes in, as a record may arrive at
    // once. A failure returned here leaves nothing installed for the destructor to undo.
    if (targets_->to_log_dir) {
      auto folder = app.path().app_log_dir();
      if (!folder) return tl::unexpected(folder.error());
      if (auto made = base::create_private_dir(*folder); !made) {
        return tl::unexpected(made.error());
      }
      targets_->log_file = *folder / (app.package_info().name + ".log");
    }
    // The program's own records go to the same targets, at the same level, from now on.
    level_before_ = base::log::min_level();
    base::log::set_min_level(targets_->min_level);
    // The lambda owns a share of the targets and does not hold `this`, so a record still being
    // written can finish after the plugin is destroyed.
    writer_ = base::log::set_record_writer(
        [targets = targets_](Level level, std::string_view target, std::string_view message) {
          targets->record(level, target, message);
        });
    return {};
  }

  bool invoke(Invocation& inv) override {
    if (inv.plugin_command() != "log") return false;
    std::optional<Level> level = level_from_number(arg(inv, "level"));
    if (!level) {
      inv.reject_message(invalid_arg(inv, "level", "expected a level from 1 to 5"));
      return true;
    }
    auto message = text_arg(inv, "message");
    if (!message) {
      inv.reject_message(message.error());
      return true;
    }
    const Json& location = arg(inv, "location");
    std::string target =
        location.is_string() ? "webview::" + location.get<std::string>() : "webview";
    targets_->record(*level, target, *message);
    // The call succeeds even when min_level kept the record out.
    inv.resolve(Json());
    return true;
  }

 private:
  // The pointer leads into `settings` and is good only as long as that lives. A missing key and
  // settings that are no object look alike: null.
  static const Json* find(const Json& settings, const char* key) {
    if (!settings.is_object()) return nullptr;
    auto found = settings.find(key);
    return found == settings.end() ? nullptr : &*found;
  }

  std::shared_ptr<Targets> targets_;
  std::optional<std::uint64_t> writer_;
  Level level_before_ = Level::Warn;
};

}  // namespace

std::unique_ptr<Plugin> log_plugin(const base::Json& settings) {
  return std::make_unique<LogPlugin>(settings);
}

}  // namespace orvik::framework::plugins
