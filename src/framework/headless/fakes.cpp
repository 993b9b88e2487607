/*
 * Stands in for the desktop services with in-memory objects that log what they were asked and
 * answer from state a test sets beforehand. Service calls and test-side setters meet in the same
 * members under each object's own mutex, and the getters hand out copies, so a test may read while
 * other threads keep calling. Scripted failures and answers must be set before the call they
 * should affect. Their lifetimes differ: a tray failure is used up by one call and dialog answers
 * are taken one by one, while the other failures stay in force.
 */
#include "framework/headless/fakes.hpp"

#include <fmt/format.h>

namespace orvik::framework::headless {

namespace {
// The first scripted answer, or `none` when the script is used up.
template <class T>
T take_front(std::vector<T>& queue, T none) {
  // With true and false queued, the first call returns true, the second false, and a third finds
  // the queue empty and returns `none`.
  if (queue.empty()) return none;
  T value = std::move(queue.front());
  queue.erase(queue.begin());
  return value;
}
}  // namespace

// ---- Tray ----

tl::expected<void, std::string> FakeTray::create(const TrayIconSpec& spec) {
  std::lock_guard lock(mu_);
  if (fail_) {
    std::string error = std::move(*fail_);
    // Moving the text out leaves the optional engaged, so without this reset every later create
    // would fail too.
    fail_.reset();
    return tl::unexpected(std::move(error));
  }
  // A second create with the same id replaces the stored spec. A failed create returns before this
  // and leaves the old one in place.
  icons_[spec.id] = spec;
  return {};
}

void FakeTray::remove(std::string_view id) {
  std::lock_guard lock(mu_);
  // An unknown id is ignored. The map's transparent comparator lets find() take the string_view
  // without building a string.
  if (auto found = icons_.find(id); found != icons_.end()) icons_.erase(found);
}

// Holds one failure, not a queue: a second call before the next create replaces the first text.
void FakeTray::fail_next_create(std::string error) {
  std::lock_guard lock(mu_);
  fail_ = std::move(error);
}

std::optional<TrayIconSpec> FakeTray::icon(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto found = icons_.find(id);
  if (found == icons_.end()) return std::nullopt;
  return found->second;
}

// ---- Shortcuts ----

tl::expected<void, std::string> FakeShortcuts::register_hotkey(const Shortcut& shortcut) {
  std::function<void()> step;
  {
    // The step is copied under the lock but run without it, because it may call back into this
    // object and the mutex is not recursive.
    std::lock_guard lock(mu_);
    step = while_registering_;
  }
  if (step) step();
  std::string text = shortcut.to_string();
  std::lock_guard lock(mu_);
  // Logged before the held check, so a refused registration still shows up in calls().
  calls_.push_back("register " + text);
  if (held_.count(text)) {
    return tl::unexpected(fmt::format("{} is held by another application", text));
  }
  // Registering the same combination twice succeeds and leaves one entry here but two in calls_.
  registered_.insert(text);
  return {};
}

// Succeeds for a combination that was not registered as well; the attempt is logged either way.
tl::expected<void, std::string> FakeShortcuts::unregister_hotkey(const Shortcut& shortcut) {
  std::string text = shortcut.to_string();
  std::lock_guard lock(mu_);
  calls_.push_back("unregister " + text);
  registered_.erase(text);
  return {};
}

// Passing an empty function removes the step, since register_hotkey() tests it before running it.
void FakeShortcuts::while_registering(std::function<void()> step) {
  std::lock_guard lock(mu_);
  while_registering_ = std::move(step);
}

// Affects later registrations only: a combination already in registered_ stays there.
void FakeShortcuts::hold_elsewhere(const Shortcut& shortcut) {
  std::lock_guard lock(mu_);
  held_.insert(shortcut.to_string());
}

std::set<std::string> FakeShortcuts::registered() const {
  std::lock_guard lock(mu_);
  return registered_;
}

std::vector<std::string> FakeShortcuts::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// ---- Single instance and deep links ----

tl::expected<void, std::string> FakeSingleInstance::claim(std::string_view identifier,
                                                          const std::vector<std::string>&) {
  std::lock_guard lock(mu_);
  // The error is copied and kept, so each later claim fails as well, and claimed_ keeps its
  // earlier value.
  if (fail_) return tl::unexpected(*fail_);
  claimed_ = std::string(identifier);
  return {};
}

void FakeSingleInstance::fail_claim(std::string error) {
  std::lock_guard lock(mu_);
  fail_ = std::move(error);
}

std::optional<std::string> FakeSingleInstance::claimed_by() const {
  std::lock_guard lock(mu_);
  return claimed_;
}

tl::expected<void, std::string> FakeDeepLink::register_scheme(std::string_view scheme) {
  std::lock_guard lock(mu_);
  if (fail_) return tl::unexpected(*fail_);
  // Schemes are kept in call order with duplicates; a refused one is not listed.
  schemes_.emplace_back(scheme);
  return {};
}

void FakeDeepLink::fail_registration(std::string error) {
  std::lock_guard lock(mu_);
  fail_ = std::move(error);
}

std::vector<std::string> FakeDeepLink::schemes() const {
  std::lock_guard lock(mu_);
  return schemes_;
}

// ---- Opener ----

tl::expected<void, std::string> FakeOpener::record(std::string call) {
  // The call is logged before the failure is checked, so a test can see what was attempted even
  // when the opener is set to fail.
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
  if (fail_) return tl::unexpected(*fail_);
  return {};
}

tl::expected<void, std::string> FakeOpener::open_url(std::string_view url,
                                                     std::optional<std::string> with) {
  return record(with ? fmt::format("open_url {} with {}", url, *with)
                     : fmt::format("open_url {}", url));
}

tl::expected<void, std::string> FakeOpener::open_path(const std::filesystem::path& path,
                                                      std::optional<std::string> with) {
  return record(with ? fmt::format("open_path {} with {}", path.string(), *with)
                     : fmt::format("open_path {}", path.string()));
}

tl::expected<void, std::string> FakeOpener::reveal_item_in_dir(const std::filesystem::path& path) {
  return record(fmt::format("reveal {}", path.string()));
}

void FakeOpener::fail_with(std::string error) {
  std::lock_guard lock(mu_);
  fail_ = std::move(error);
}

std::vector<std::string> FakeOpener::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// ---- Dialogs ----

bool FakeDialogs::message(const MessageDialogOptions& options) {
  std::lock_guard lock(mu_);
  calls_.push_back("message " + options.title);
  // An unscripted message counts as not confirmed.
  return take_front(message_answers_, false);
}

std::optional<std::vector<std::filesystem::path>> FakeDialogs::open(
    const FileDialogOptions& options) {
  std::lock_guard lock(mu_);
  calls_.push_back("open " + options.title);
  // The default answer has chosen == false, so an empty script takes the same path as a scripted
  // cancel.
  OpenAnswer answer = take_front(open_answers_, OpenAnswer{});
  if (!answer.chosen) return std::nullopt;
  return std::move(answer.paths);
}

std::optional<std::filesystem::path> FakeDialogs::save(const FileDialogOptions& options) {
  std::lock_guard lock(mu_);
  calls_.push_back("save " + options.title);
  return take_front(save_answers_, std::optional<std::filesystem::path>());
}

void FakeDialogs::answer_open(std::optional<std::vector<std::filesystem::path>> paths) {
  std::lock_guard lock(mu_);
  // `chosen` keeps a cancel apart from an empty selection: nullopt makes open() return nullopt,
  // while an empty vector makes it return a list with no paths.
  OpenAnswer answer;
  answer.chosen = paths.has_value();
  if (paths) answer.paths = std::move(*paths);
  open_answers_.push_back(std::move(answer));
}

void FakeDialogs::answer_save(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mu_);
  save_answers_.push_back(std::move(path));
}

void FakeDialogs::answer_message(bool confirmed) {
  std::lock_guard lock(mu_);
  message_answers_.push_back(confirmed);
}

std::vector<std::string> FakeDialogs::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// ---- Notifications, clipboard, autostart ----

bool FakeNotifications::permission_granted() { return true; }

tl::expected<void, std::string> FakeNotifications::show(const Notification& notification) {
  std::lock_guard lock(mu_);
  // Whether an activation handler is set decides which of the two failures applies.
  const bool routed = static_cast<bool>(notification.on_activate);
  // A notification that fails is not added to shown_.
  if (auto& failure = routed ? clickable_failure_ : plain_failure_) return tl::unexpected(*failure);
  shown_.push_back(notification);
  return {};
}

// Sets both failures at once, so nullopt clears one: fail("x", nullopt) makes clickable
// notifications fail and lets plain ones through.
void FakeNotifications::fail(std::optional<std::string> clickable,
                             std::optional<std::string> plain) {
  std::lock_guard lock(mu_);
  clickable_failure_ = std::move(clickable);
  plain_failure_ = std::move(plain);
}

std::vector<Notification> FakeNotifications::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

tl::expected<std::string, std::string> FakeClipboard::read_text() {
  std::lock_guard lock(mu_);
  return text_;
}

tl::expected<void, std::string> FakeClipboard::write_text(std::string_view text) {
  std::lock_guard lock(mu_);
  text_ = std::string(text);
  return {};
}

tl::expected<void, std::string> FakeClipboard::write_image(const Image& image) {
  std::lock_guard lock(mu_);
  // The count tells repeated writes of an equal image apart, which image_ alone could not. The
  // text is left as it was.
  ++images_;
  image_ = image;
  return {};
}

std::optional<Image> FakeClipboard::last_image() const {
  std::lock_guard lock(mu_);
  return image_;
}

// Returns the stored result whole, value or error. Until set_file_list() is called it is an empty
// list, the value of a default-built expected.
tl::expected<std::vector<std::filesystem::path>, std::string> FakeClipboard::read_file_list() {
  std::lock_guard lock(mu_);
  return files_;
}

void FakeClipboard::set_file_list(
    tl::expected<std::vector<std::filesystem::path>, std::string> files) {
  std::lock_guard lock(mu_);
  files_ = std::move(files);
}

std::size_t FakeClipboard::images_written() const {
  std::lock_guard lock(mu_);
  return images_;
}

tl::expected<void, std::string> FakeAutostart::enable() {
  std::lock_guard lock(mu_);
  enabled_ = true;
  return {};
}

tl::expected<void, std::string> FakeAutostart::disable() {
  std::lock_guard lock(mu_);
  enabled_ = false;
  return {};
}

tl::expected<bool, std::string> FakeAutostart::is_enabled() {
  std::lock_guard lock(mu_);
  return enabled_;
}

}  // namespace orvik::framework::headless
