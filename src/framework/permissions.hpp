#pragma once
// The permission layer: every call a page makes is put to the command authority, which admits it
// (with the scopes that travel with it to the plugin) or refuses it with the text the page gets.
#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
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
  // The scope that bounds every call of a plugin (by its identifier), or null when there is none.
  virtual std::shared_ptr<const CommandScope> global_scope(std::string_view plugin) const;
};

// "*" matches any run of characters (the empty one too), every other character itself; the
// whole text must match. Case-sensitive.
bool star_pattern_matches(std::string_view pattern, std::string_view text);

// One way in which a capability admits a command.
struct CommandGrant {
  Origin context = Origin::Local;         // the pages it covers
  std::vector<std::string> windows;       // window-label patterns ("*" globs)
  std::vector<std::string> webviews;      // webview-label patterns
  std::optional<std::uint64_t> scope_id;  // into the command-scope table
};

// The resolved capability tables. Command keys are "plugin:<owner>|<command>".
struct AuthorityTables {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<std::uint64_t, CommandScope> command_scopes;
  std::map<std::string, CommandScope, std::less<>> global_scopes;  // by plugin identifier
  // Whether the program's own commands are listed; when false, a local page may call every one
  // of them and a remote page none unless a grant covers it.
  bool program_commands_listed = false;
};

// Admits calls by the tables: a plugin command needs a grant for the calling page and window;
// the admitted call carries the scopes of its grants and its plugin's global scope.
class TableAuthority final : public CommandAuthority {
 public:
  explicit TableAuthority(AuthorityTables tables);
  tl::expected<Admission, std::string> admit(const CallerInfo& caller) const override;
  std::shared_ptr<const CommandScope> global_scope(std::string_view plugin) const override;
  const AuthorityTables& tables() const { return tables_; }

 private:
  AuthorityTables tables_;
  std::map<std::uint64_t, std::shared_ptr<const CommandScope>> command_scopes_;
  std::map<std::string, std::shared_ptr<const CommandScope>, std::less<>> global_scopes_;
};

// "Command {} not allowed by ACL".
std::string acl_refusal(std::string_view command);

// Admits every call of the application's own content and refuses every call of a remote page.
class LocalOnlyAuthority final : public CommandAuthority {
 public:
  tl::expected<Admission, std::string> admit(const CallerInfo& caller) const override;
};

}  // namespace orvik::framework
