#pragma once
// Recording fakes of the platform services for the headless backend. Every fake is thread-safe;
// tests read what was asked of it and script what it answers.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/services.hpp"

namespace orvik::framework::headless {

class FakeTray final : public TrayPlatform {
 public:
  tl::expected<void, std::string> create(const TrayIconSpec& spec) override;
  void remove(std::string_view id) override;

  void fail_next_create(std::string error);
  std::optional<TrayIconSpec> icon(std::string_view id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, TrayIconSpec, std::less<>> icons_;
  std::optional<std::string> fail_;
};

class FakeShortcuts final : public ShortcutPlatform {
 public:
  tl::expected<void, std::string> register_hotkey(const Shortcut& shortcut) override;
  tl::expected<void, std::string> unregister_hotkey(const Shortcut& shortcut) override;

  // Another program holds the combination: registering it fails.
  void hold_elsewhere(const Shortcut& shortcut);
  std::set<std::string> registered() const;  // canonical accelerator texts
  std::vector<std::string> calls() const;    // "register Alt+Space", "unregister ..."
  // Runs inside each register call, as a platform's wait for its event-loop thread would.
  void while_registering(std::function<void()> step);

 private:
  mutable std::mutex mu_;
  std::set<std::string> registered_;
  std::set<std::string> held_;
  std::vector<std::string> calls_;
  std::function<void()> while_registering_;
};

class FakeSingleInstance final : public SingleInstancePlatform {
 public:
  tl::expected<void, std::string> claim(std::string_view identifier,
                                        const std::vector<std::string>& args) override;
  void fail_claim(std::string error);
  std::optional<std::string> claimed_by() const;  // the identifier, once claimed

 private:
  mutable std::mutex mu_;
  std::optional<std::string> claimed_;
  std::optional<std::string> fail_;
};

class FakeDeepLink final : public DeepLinkPlatform {
 public:
  tl::expected<void, std::string> register_scheme(std::string_view scheme) override;
  void fail_registration(std::string error);
  std::vector<std::string> schemes() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> schemes_;
  std::optional<std::string> fail_;
};

class FakeOpener final : public Opener {
 public:
  tl::expected<void, std::string> open_url(std::string_view url,
                                           std::optional<std::string> with) override;
  tl::expected<void, std::string> open_path(const std::filesystem::path& path,
                                            std::optional<std::string> with) override;
  tl::expected<void, std::string> reveal_item_in_dir(const std::filesystem::path& path) override;

  void fail_with(std::string error);       // every later call fails
  std::vector<std::string> calls() const;  // "open_url <url>", "open_path <path>", "reveal <path>"

 private:
  tl::expected<void, std::string> record(std::string call);
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::optional<std::string> fail_;
};

class FakeDialogs final : public Dialogs {
 public:
  bool message(const MessageDialogOptions& options) override;
  std::optional<std::vector<std::filesystem::path>> open(const FileDialogOptions& options) override;
  std::optional<std::filesystem::path> save(const FileDialogOptions& options) override;

  // The answers of the next dialogs, in order; without one a dialog is cancelled.
  void answer_open(std::optional<std::vector<std::filesystem::path>> paths);
  void answer_save(std::optional<std::filesystem::path> path);
  void answer_message(bool confirmed);
  std::vector<std::string> calls() const;  // "message <title>", "open <title>", "save <title>"

 private:
  mutable std::mutex mu_;
  struct OpenAnswer {
    bool chosen = false;
    std::vector<std::filesystem::path> paths;
  };
  std::vector<OpenAnswer> open_answers_;
  std::vector<std::optional<std::filesystem::path>> save_answers_;
  std::vector<bool> message_answers_;
  std::vector<std::string> calls_;
};

class FakeNotifications final : public Notifications {
 public:
  bool permission_granted() override;
  tl::expected<void, std::string> show(const Notification& notification) override;
  std::vector<Notification> shown() const;
  // Makes later shows of clickable (or plain) notifications fail with this text.
  void fail(std::optional<std::string> clickable, std::optional<std::string> plain);

 private:
  mutable std::mutex mu_;
  std::vector<Notification> shown_;
  std::optional<std::string> clickable_failure_;
  std::optional<std::string> plain_failure_;
};

class FakeClipboard final : public Clipboard {
 public:
  tl::expected<std::string, std::string> read_text() override;
  tl::expected<void, std::string> write_text(std::string_view text) override;
  tl::expected<void, std::string> write_image(const Image& image) override;
  tl::expected<std::vector<std::filesystem::path>, std::string> read_file_list() override;
  std::size_t images_written() const;
  std::optional<Image> last_image() const;
  // What a file manager's copy put on the clipboard, or the failure of reading it.
  void set_file_list(tl::expected<std::vector<std::filesystem::path>, std::string> files);

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::size_t images_ = 0;
  std::optional<Image> image_;
  tl::expected<std::vector<std::filesystem::path>, std::string> files_;
};

class FakeAutostart final : public Autostart {
 public:
  tl::expected<void, std::string> enable() override;
  tl::expected<void, std::string> disable() override;
  tl::expected<bool, std::string> is_enabled() override;

 private:
  mutable std::mutex mu_;
  bool enabled_ = false;
};

}  // namespace orvik::framework::headless
