// The plugins that put the desktop's services in front of the frontend: notifications,
// clipboard, opener, dialogs and autostart. The services may wait for the desktop (a dialog
// waits for the user), so every call runs on the blocking pool.
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <map>

#include "base/async/runtime.hpp"
#include "base/path_text.hpp"
#include "framework/app.hpp"
#include "framework/permissions.hpp"
#include "framework/plugins/blocking_plugin.hpp"
#include "framework/plugins/image_arg.hpp"
#include "framework/plugins/plugin_args.hpp"
#include "framework/plugins/plugin_scopes.hpp"
#include "framework/plugins/plugins.hpp"
#include "framework/services.hpp"

namespace orvik::framework::plugins {
namespace {

using base::Json;

// Anything that is not text counts as absent, so a page sending a title of 5 gets the same
// treatment as one sending no title. Callers add value_or where a default is wanted.
std::optional<std::string> optional_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// ---- notification ----------------------------------------------------------------------

void notify(Invocation& inv) {
  const Json& options = arg(inv, "options");
  Notification notification;
  notification.title = optional_text(member(options, "title")).value_or("");
  notification.body = optional_text(member(options, "body")).value_or("");
  // Icon and tag stay unset when the page gives none, unlike title and body, which fall back to
  // empty text.
  notification.icon = optional_text(member(options, "icon"));
  notification.tag = optional_text(member(options, "tag"));
  // A title that is absent, not text or empty ends up as "" above, so this one test refuses all
  // three, with the same message.
  if (notification.title.empty()) {
    inv.reject_message(invalid_arg(inv, "options", "missing field `title`"));
    return;
  }
  answer(inv, inv.app().notification().show(notification));
}

// Backs three commands, so request_permission reports the state as it stands, exactly as
// permission_state and check_permissions do. A caller that needs a boolean uses
// is_permission_granted instead.
std::string permission_text(Invocation& inv) {
  return inv.app().notification().permission_granted() ? "granted" : "denied";
}

// "notify" and "show" share one handler. The handlers here capture nothing and take what they need
// from the invocation, so they can run on any pool thread.
std::unique_ptr<Plugin> notification_plugin() {
  return blocking_plugin(
      "notification",
      BlockingCommands{
          {"notify", notify},
          {"show", notify},
          {"is_permission_granted",
           [](Invocation& inv) { inv.resolve(inv.app().notification().permission_granted()); }},
          {"request_permission", [](Invocation& inv) { inv.resolve(permission_text(inv)); }},
          {"permission_state", [](Invocation& inv) { inv.resolve(permission_text(inv)); }},
          {"check_permissions", [](Invocation& inv) { inv.resolve(permission_text(inv)); }},
      });
}

// ---- clipboard-manager -----------------------------------------------------------------

std::unique_ptr<Plugin> clipboard_plugin() {
  return blocking_plugin(
      "clipboard-manager",
      BlockingCommands{
          {"read_text", [](Invocation& inv) { answer(inv, inv.app().clipboard().read_text()); }},
          {"write_text",
           [](Invocation& inv) {
             // The frontend sends {"data": {"plainText": {"text": ...}}} or {"text": ...}.
             const Json& text = arg(inv, "text").is_string()
                                    ? arg(inv, "text")
                                    : member(member(arg(inv, "data"), "plainText"), "text");
             // Reached with whichever form the choice above picked. A top-level "text" that is not
             // a string falls through to the nested form, and if that holds no string either the
             // call is refused. Empty text is still a string, so "" is passed on to the clipboard.
             if (!text.is_string()) {
               inv.reject_message(invalid_arg(inv, "text", "missing required key"));
               return;
             }
             answer(inv, inv.app().clipboard().write_text(text.get<std::string>()));
           }},
          {"write_image",
           [](Invocation& inv) {
             // The picture has to be obtained before the clipboard is involved; when that fails,
             // the error becomes the rejection and the clipboard keeps what it had.
             auto image = image_arg(inv, arg(inv, "image"), "image");
             if (!image) {
               inv.reject_message(image.error());
               return;
             }
             answer(inv, inv.app().clipboard().write_image(*image));
           }},
      });
}

// ---- opener ----------------------------------------------------------------------------

std::unique_ptr<Plugin> opener_plugin() {
  // Both commands hand a page's text to the desktop, so each one checks it against a scope first
  // and calls the opener service only afterwards. Keep that order when adding a command.
  return blocking_plugin(
      "opener", BlockingCommands{
                    {"open_url",
                     [](Invocation& inv) {
                       auto url = text_arg(inv, "url");
                       if (!url) {
                         inv.reject_message(url.error());
                         return;
                       }
                       // No scope value names a program to open with, so a page cannot choose one.
                       if (!url_in_scope(inv.admission(), *url) || !arg(inv, "with").is_null()) {
                         // One message serves both refusals: an address outside the scope, and any
                         // non-null "with", even when the address itself is allowed.
                         inv.reject_message("Not allowed to open url " + *url);
                         return;
                       }
                       // The second argument is the program to open with. It is fixed to nullopt,
                       // since a call that names one has already been turned away.
                       answer(inv, inv.app().opener().open_url(*url, std::nullopt));
                     }},
                    {"reveal_item_in_dir",
                     [](Invocation& inv) {
                       auto text = text_arg(inv, "path");
                       // A missing "path" argument carries its error into `path`, so the single
                       // check below rejects both that case and text that does not make a path.
                       auto path = text ? base::path_from_text(*text, "path")
                                        : tl::expected<std::filesystem::path, std::string>(
                                              tl::unexpected(text.error()));
                       if (!path) {
                         inv.reject_message(path.error());
                         return;
                       }
                       // The grants give it no scope of its own: the file-system scope bounds
                       // which files a page may point the file manager at.
                       auto scoped = path_in_fs_scope(inv.app(), nullptr, *path);
                       if (!scoped) {
                         inv.reject_message(scoped.error());
                         return;
                       }
                       // Uses the path the scope check resolved, not the one the page sent. With
                       // *path, a symbolic link could lead the file manager to a place other than
                       // the one that was checked.
                       answer(inv, inv.app().opener().reveal_item_in_dir(*scoped));
                     }},
                });
}

// ---- dialog ----------------------------------------------------------------------------

FileDialogOptions file_options(const Json& options) {
  FileDialogOptions out;
  out.title = optional_text(member(options, "title")).value_or("");
  // A default path that fails is_path_text is dropped without an error: the dialog still opens,
  // just without a suggested place.
  if (auto path = optional_text(member(options, "defaultPath"));
      path && base::is_path_text(*path)) {
    out.default_path = *path;
  }
  // The type test must come first, because converting a JSON value that is not a boolean throws.
  // With it, "directory": "yes" simply reads as false.
  out.directory = member(options, "directory").is_boolean() && member(options, "directory");
  out.multiple = member(options, "multiple").is_boolean() && member(options, "multiple");
  const Json& filters = member(options, "filters");
  // Filters are read leniently. If the value is not a list, the dialog gets no filters and the
  // call still goes ahead.
  if (filters.is_array()) {
    for (const Json& filter : filters) {
      FileFilter f;
      f.name = optional_text(member(filter, "name")).value_or("");
      const Json& extensions = member(filter, "extensions");
      if (extensions.is_array()) {
        for (const Json& e : extensions) {
          // An entry that is not text is skipped and the rest are kept: ["png", 7, "jpg"] gives
          // png and jpg.
          if (e.is_string()) f.extensions.push_back(e.get<std::string>());
        }
      }
      // The filter is added even if its name or its extension list came out empty, so the dialog
      // sees as many filters as the page sent, in the same order.
      out.filters.push_back(std::move(f));
    }
  }
  return out;
}

// Keeps the order of the paths; an empty vector gives [] and not null.
Json path_list(const std::vector<std::filesystem::path>& paths) {
  Json list = Json::array();
  for (const auto& p : paths) list.push_back(p.string());
  return list;
}

// "message" reads its values from the top level of the arguments, while "open" and "save" read
// theirs from a nested "options" value. Each handler holds its pool thread until the dialog
// returns.
std::unique_ptr<Plugin> dialog_plugin() {
  return blocking_plugin(
      "dialog", BlockingCommands{
                    {"message",
                     [](Invocation& inv) {
                       auto message = text_arg(inv, "message");
                       if (!message) {
                         inv.reject_message(message.error());
                         return;
                       }
                       MessageDialogOptions options;
                       options.message = *message;
                       options.title = optional_text(arg(inv, "title")).value_or("");
                       const std::string kind = optional_text(arg(inv, "kind")).value_or("info");
                       // Matches the exact lower-case words. An unknown kind, like an absent one,
                       // shows as Info and does not fail the call.
                       options.kind = kind == "warning" ? MessageDialogOptions::Kind::Warning
                                      : kind == "error" ? MessageDialogOptions::Kind::Error
                                                        : MessageDialogOptions::Kind::Info;
                       const std::string buttons =
                           optional_text(arg(inv, "buttons")).value_or("Ok");
                       // Only the exact text "OkCancel" sets the flag; an absent value becomes
                       // "Ok" and leaves it false.
                       options.ok_cancel = buttons == "OkCancel";
                       inv.resolve(inv.app().dialog().message(options));
                     }},
                    {"open",
                     [](Invocation& inv) {
                       // Kept in a variable because `multiple` is needed again after the dialog,
                       // to choose the shape of the answer.
                       FileDialogOptions options = file_options(arg(inv, "options"));
                       auto picked = inv.app().dialog().open(options);
                       if (!picked) {
                         // No result from the dialog is answered with null, not with a rejection,
                         // so the page can tell it from an error.
                         inv.resolve(Json());
                       } else if (options.multiple) {
                         // With `multiple` set the answer is a list even for a single pick: one
                         // file gives ["/home/a.txt"], where the branch below gives "/home/a.txt".
                         inv.resolve(path_list(*picked));
                       } else {
                         // The empty check guards front(), which is undefined on an empty vector;
                         // such a result reads as null.
                         inv.resolve(picked->empty() ? Json() : Json(picked->front().string()));
                       }
                     }},
                    {"save",
                     [](Invocation& inv) {
                       auto picked = inv.app().dialog().save(file_options(arg(inv, "options")));
                       // Same convention as "open": the chosen path as text, or null when there is
                       // none.
                       inv.resolve(picked ? Json(picked->string()) : Json());
                     }},
                });
}

// ---- autostart -------------------------------------------------------------------------

std::unique_ptr<Plugin> autostart_plugin() {
  // Each command passes the service's result straight to answer(), so there are no arguments to
  // check here.
  return blocking_plugin(
      "autostart",
      BlockingCommands{
          {"enable", [](Invocation& inv) { answer(inv, inv.app().autostart().enable()); }},
          {"disable", [](Invocation& inv) { answer(inv, inv.app().autostart().disable()); }},
          {"is_enabled", [](Invocation& inv) { answer(inv, inv.app().autostart().is_enabled()); }},
      });
}

// Stands in for a plugin under that plugin's own name, so that its commands get a readable error.
class UnavailablePlugin final : public Plugin {
 public:
  UnavailablePlugin(std::string name, std::string reason)
      : name_(std::move(name)), reason_(std::move(reason)) {}
  std::string_view name() const override { return name_; }
  bool invoke(Invocation& inv) override {
    inv.reject_message(fmt::format("{} is not available on this platform: {}", name_, reason_));
    // True means the call has been dealt with. False is what the plugins here return for a command
    // they do not know, which would hide the reason.
    return true;
  }

 private:
  std::string name_;
  std::string reason_;
};

// Turns a table of plain functions into a plugin. Handlers may block, but they run at the same
// time as one another on pool threads, so whatever state they share needs its own locking.
class BlockingPlugin final : public Plugin {
 public:
  BlockingPlugin(std::string name, BlockingCommands commands)
      : name_(std::move(name)), commands_(std::move(commands)) {}

  std::string_view name() const override { return name_; }

  bool invoke(Invocation& inv) override {
    // The lookup happens on the caller's thread, before anything is posted, so an unknown command
    // can be reported as false right away.
    auto found = commands_.find(inv.plugin_command());
    if (found == commands_.end()) return false;
    // The job owns copies of the invocation and of the handler, because invoke returns before it
    // runs and the caller's reference may be gone by then. The lambda is mutable since handlers
    // take a non-const Invocation.
    boost::asio::post(inv.app().runtime().blocking_pool(),
                      [inv, command = found->second]() mutable { command(inv); });
    return true;
  }

 private:
  std::string name_;
  BlockingCommands commands_;
};

}  // namespace

std::unique_ptr<Plugin> blocking_plugin(std::string name, BlockingCommands commands) {
  return std::make_unique<BlockingPlugin>(std::move(name), std::move(commands));
}

std::unique_ptr<Plugin> unavailable_plugin(std::string name, std::string reason) {
  return std::make_unique<UnavailablePlugin>(std::move(name), std::move(reason));
}

// Names are compared exactly, including case and hyphens: "deep-link" is found, "deep_link" gives
// null. Callers must check for null. Of the plugins made here only "log" is given `settings`; for
// the others the value has no effect.
std::unique_ptr<Plugin> make_plugin(std::string_view name, const base::Json& settings) {
  if (name == "sql") return sql_plugin();
  if (name == "fs") return fs_plugin();
  if (name == "http") return http_plugin();
  if (name == "upload") return upload_plugin();
  if (name == "oauth") return oauth_plugin();
  if (name == "deep-link") return deep_link_plugin();
  if (name == "log") return log_plugin(settings);
  if (name == "notification") return notification_plugin();
  if (name == "clipboard-manager") return clipboard_plugin();
  if (name == "opener") return opener_plugin();
  if (name == "dialog") return dialog_plugin();
  if (name == "autostart") return autostart_plugin();
  if (name == "image") return image_plugin();
  if (name == "global-shortcut") return global_shortcut_plugin();
  return nullptr;
}

}  // namespace orvik::framework::plugins
