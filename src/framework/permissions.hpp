#pragma once
// The permission layer: every call a page makes is put to the command authority, which admits it
// (with the scopes that travel with it to the plugin) or refuses it with the text the page gets.
#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "framework/fwd.hpp"
#include "framework/types.hpp"

namespace orvik::framework {

struct CallerInfo {
  std::string_view command;  // as sent, "plugin:<name>|<command>" for plugin commands
  std::string_view window_label;
  std::string_view webview_label;
  Origin origin = Origin::Remote;
  std::string_view url;  // of the calling frame
};

// Allow and deny values of one scope; their meaning is the plugin's (paths, URL patterns).
struct CommandScope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

// What an admitted call carries: the scopes of the grants that admitted it and the global scope
// of its plugin, if any.
struct Admission {
  std::vector<std::shared_ptr<const CommandScope>> command_scopes;
  std::shared_ptr<const CommandScope> global_scope;
};

class CommandAuthority {
 public:
  virtual ~CommandAuthority() = default;
  // Called on the event-loop thread for every call, before any routing. An error is the text
  // the call is answered with.
  virtual tl::expected<Admission, std::string> admit(const CallerInfo& caller) const = 0;
};

// "Command {} not allowed by ACL".
std::string acl_refusal(std::string_view command);

// Admits every call of the application's own content and refuses every call of a remote page.
class LocalOnlyAuthority final : public CommandAuthority {
 public:
  tl::expected<Admission, std::string> admit(const CallerInfo& caller) const override;
};

}  // namespace orvik::framework
