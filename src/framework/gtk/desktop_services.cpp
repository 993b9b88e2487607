// The desktop's services behind the framework's interfaces: the default handlers of URLs and
// files, GTK dialogs and clipboard, desktop notifications over D-Bus, a StatusNotifierItem for
// the tray, autostart and URL-scheme entries as desktop files, the single-instance slot
// (single_instance.cpp) and X11 key grabs for the global shortcuts (x11_shortcuts.cpp).
#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "base/fs.hpp"
#include "base/install_layout.hpp"
#include "base/text.hpp"
#include "framework/gtk/gtk_internal.hpp"
#include "framework/gtk/single_instance.hpp"
#include "framework/sni/status_notifier_tray.hpp"

namespace orvik::framework::gtk {

namespace {

using Void = tl::expected<void, std::string>;

// Takes ownership of the error: the message is copied before the GError is freed, so a caller must
// not touch the error afterwards. A null error gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Through the install's `current` link when the program runs from a per-user install, so that
// the entries go on starting the program after an update has switched to a new version.
std::string program_path() {
  // An empty launch path falls back to the bare name, which a desktop entry's Exec resolves
  // through PATH.
  std::filesystem::path path = base::own_launch_path();
  return path.empty() ? std::string("orvik") : path.string();
}

// The parent folder is created first, since a fresh profile may have no autostart or applications
// folder yet. An existing folder is no error, and a failure names the folder rather than the file.
Void write_text(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return tl::unexpected(fmt::format("{}: {}", path.parent_path().string(), ec.message()));
  return base::atomic_write(path, text);
}

// Gives a pixbuf that the caller owns, or null when a side is zero or the buffer is too short for
// four bytes per pixel. A 2x2 image needs 16 bytes; a longer buffer passes, and its tail is
// ignored.
GdkPixbuf* pixbuf_of(const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() < static_cast<std::size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the image's lifetime. The last
  // argument below is the row stride: 8 bytes for a width of 2.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  // The pixbuf holds its own reference to the bytes, so only the local one is dropped.
  g_bytes_unref(bytes);
  return pixbuf;
}

// ---- Opener ---------------------------------------------------------------------------------

class DesktopOpener final : public Opener {
 public:
  // With a named program the address is handed to that program as its argument; otherwise the
  // desktop's default handler for the URL's scheme is asked, and its refusal comes back as the
  // error text.
  Void open_url(std::string_view url, std::optional<std::string> with) override {
    std::string target(url);
    if (with) return spawn(*with, target);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
      return tl::unexpected(take_error(error));
    }
    return {};
  }

  Void open_path(const std::filesystem::path& path, std::optional<std::string> with) override {
    if (with) return spawn(*with, path.string());
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return tl::unexpected(fmt::format("not an absolute path: {}", path.string()));
    std::string text(uri);
    g_free(uri);
    return open_url(text, std::nullopt);
  }

  Void reveal_item_in_dir(const std::filesystem::path& path) override {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return tl::unexpected(fmt::format("not an absolute path: {}", path.string()));
    std::string item(uri);
    g_free(uri);
    // The file manager selects the item when it offers the freedesktop interface; otherwise the
    // folder opens.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus) {
      const char* items[] = {item.c_str(), nullptr};
      // Blocks the calling thread for up to 5 seconds. No error is collected, because a missing
      // service, an error reply and a timeout all end the same way: a null reply, and the fallback
      // below.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      g_object_unref(bus);
      if (reply) {
        g_variant_unref(reply);
        return {};
      }
    }
    // For "/tmp/a.txt" this opens "/tmp" with the default folder handler, without selecting the
    // file.
    return open_path(path.parent_path(), std::nullopt);
  }

 private:
  // Starts the program directly, with no shell in between, so spaces and shell characters in the
  // argument arrive unchanged as one argument. A name without a slash is looked up in PATH.
  // Success means only that the program started; its exit status is not seen.
  static Void spawn(const std::string& program, const std::string& argument) {
    gchar* argv[] = {const_cast<gchar*>(program.c_str()), const_cast<gchar*>(argument.c_str()),
                     nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                       &error)) {
      return tl::unexpected(take_error(error));
    }
    return {};
  }
};

// ---- Dialogs and clipboard (event-loop thread) -----------------------------------------------

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(GtkBackend::Impl& impl) : impl_(impl) {}

  bool message(const MessageDialogOptions& options) override {
    // Stays false when the loop has ended and the dialog is never shown, so a caller reads that
    // case as not confirmed.
    bool confirmed = false;
    loop_call(impl_, [&] {
      GtkMessageType type = options.kind == MessageDialogOptions::Kind::Error ? GTK_MESSAGE_ERROR
                            : options.kind == MessageDialogOptions::Kind::Warning
                                ? GTK_MESSAGE_WARNING
                                : GTK_MESSAGE_INFO;
      // The text goes in through "%s", so a percent sign in a message is shown as it is and not
      // taken as a format directive.
      GtkWidget* dialog =
          gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type,
                                 options.ok_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                 options.message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
      // Runs a nested main loop: tasks posted meanwhile still run while the dialog is open, and
      // this call returns only when it is answered. Closing the dialog gives another response than
      // OK and counts as a refusal.
      confirmed = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
      gtk_widget_destroy(dialog);
    });
    return confirmed;
  }

  std::optional<std::vector<std::filesystem::path>> open(
      const FileDialogOptions& options) override {
    return choose(options, options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                             : GTK_FILE_CHOOSER_ACTION_OPEN);
  }

  // The empty check keeps front() from being called on an accepted dialog that returned no local
  // file name.
  std::optional<std::filesystem::path> save(const FileDialogOptions& options) override {
    auto chosen = choose(options, GTK_FILE_CHOOSER_ACTION_SAVE);
    if (!chosen || chosen->empty()) return std::nullopt;
    return chosen->front();
  }

 private:
  // Shared by open and save. An empty optional means that the user cancelled or that the loop has
  // ended; the two are not told apart. The lambda captures by reference, which holds because
  // loop_call returns only once the task has run or been dropped.
  std::optional<std::vector<std::filesystem::path>> choose(const FileDialogOptions& options,
                                                           GtkFileChooserAction action) {
    std::optional<std::vector<std::filesystem::path>> result;
    loop_call(impl_, [&] {
      GtkFileChooserNative* chooser =
          gtk_file_chooser_native_new(options.title.c_str(), nullptr, action, nullptr, nullptr);
      GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
      // GTK does not allow multiple selection in save mode, so the option is masked out there.
      gtk_file_chooser_set_select_multiple(
          files, options.multiple && action != GTK_FILE_CHOOSER_ACTION_SAVE);
      // Matters in save mode only: GTK asks before an existing file is chosen.
      gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
      for (const FileFilter& filter : options.filters) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, filter.name.c_str());
        for (const std::string& extension : filter.extensions) {
          // Extensions come without a dot: "png" becomes the pattern "*.png".
          gtk_file_filter_add_pattern(f, ("*." + extension).c_str());
        }
        // The chooser takes over the filter's floating reference, so the filter is not released
        // here.
        gtk_file_chooser_add_filter(files, f);
      }
      if (options.default_path) {
        std::error_code ec;
        // The error_code overload does not throw, and a path that does not exist is simply not a
        // directory and goes on to the next cases.
        if (std::filesystem::is_directory(*options.default_path, ec)) {
          gtk_file_chooser_set_current_folder(files, options.default_path->c_str());
        } else if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
          // A save proposal may name a file that does not exist yet, so folder and name are set
          // apart: "/docs/report.pdf" opens "/docs" with "report.pdf" typed in.
          gtk_file_chooser_set_current_folder(files, options.default_path->parent_path().c_str());
          gtk_file_chooser_set_current_name(files, options.default_path->filename().c_str());
        } else {
          gtk_file_chooser_set_filename(files, options.default_path->c_str());
        }
      }
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        std::vector<std::filesystem::path> paths;
        GSList* names = gtk_file_chooser_get_filenames(files);
        // Each name is copied into a path before it is freed; the list itself is freed separately
        // after the loop.
        for (GSList* it = names; it; it = it->next) {
          paths.emplace_back(static_cast<char*>(it->data));
          g_free(it->data);
        }
        g_slist_free(names);
        result = std::move(paths);
      }
      // A native chooser is not a widget, so it is released with an unref where the message dialog
      // needs gtk_widget_destroy.
      g_object_unref(chooser);
    });
    return result;
  }

  GtkBackend::Impl& impl_;
};

// GTK's clipboard may be used only on the event-loop thread, so each operation goes through
// loop_call: run at once when already there, otherwise queued while the caller waits.
class GtkClipboardService final : public Clipboard {
 public:
  explicit GtkClipboardService(GtkBackend::Impl& impl) : impl_(impl) {}

  // A clipboard without text gives an empty string, not an error; the error is kept for a loop
  // that has ended.
  tl::expected<std::string, std::string> read_text() override {
    std::optional<std::string> text;
    if (!loop_call(impl_, [&] {
          gchar* value = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
          text = value ? std::string(value) : std::string();
          g_free(value);
        })) {
      return tl::unexpected(std::string("the event loop is not running"));
    }
    // Set on this path, since loop_call returns true only after the task ran.
    return *text;
  }

  Void write_text(std::string_view text) override {
    std::string copy(text);
    // The length is passed in bytes, so the text need not end at the first NUL as far as this call
    // is concerned.
    return on_loop([copy] {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), copy.c_str(),
                             static_cast<gint>(copy.size()));
    });
  }

  Void write_image(const Image& image) override {
    // The pixels are checked and copied on the calling thread; only the clipboard call itself
    // moves to the loop.
    GdkPixbuf* pixbuf = pixbuf_of(image);
    if (!pixbuf) return tl::unexpected(std::string("the image has no pixels"));
    return on_loop([pixbuf] {
      gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
      g_object_unref(pixbuf);
    });
  }

  // A file manager's copy offers text/uri-list; only file URIs name local files.
  tl::expected<std::vector<std::filesystem::path>, std::string> read_file_list() override {
    std::vector<std::filesystem::path> files;
    if (!loop_call(impl_, [&] {
          gchar** uris = gtk_clipboard_wait_for_uris(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
          // The list is null when the clipboard offers no URIs, which gives an empty result and no
          // error. An entry that is no local file URI, such as a web address, is skipped.
          for (gchar** uri = uris; uri && *uri; ++uri) {
            if (gchar* name = g_filename_from_uri(*uri, nullptr, nullptr)) {
              files.emplace_back(name);
              g_free(name);
            }
          }
          g_strfreev(uris);
        })) {
      return tl::unexpected(std::string("the event loop is not running"));
    }
    return files;
  }

 private:
  // Turns loop_call's false into the error text that the writing operations share.
  Void on_loop(const std::function<void()>& task) {
    if (!loop_call(impl_, task))
      return tl::unexpected(std::string("the event loop is not running"));
    return {};
  }
  GtkBackend::Impl& impl_;
};

// ---- Notifications (org.freedesktop.Notifications) -------------------------------------------

class DesktopNotifications final : public Notifications {
 public:
  explicit DesktopNotifications(GtkBackend::Impl& impl) : impl_(impl) {}
  // The subscriptions carry a raw pointer to this object, so they must be removed before it goes;
  // then the reference taken in listen is dropped.
  ~DesktopNotifications() override {
    if (bus_) {
      for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
      g_object_unref(bus_);
    }
  }

  // The desktop notification interface has no permission step to ask about.
  bool permission_granted() override { return true; }

  // Sends over the shared session bus and waits up to 5 seconds for the daemon's id. A
  // notification with a click handler first makes sure that signals are subscribed, then files the
  // handler under that id, where on_signal finds it.
  Void show(const Notification& notification) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return tl::unexpected(take_error(error));
    // A clickable notification offers the daemon's default action; its click comes back as
    // ActionInvoked.
    if (notification.on_activate && !listen(bus)) {
      g_object_unref(bus);
      return tl::unexpected(std::string("the event loop is not running"));
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (notification.on_activate) {
      // Actions are a flat list of key and label pairs. The key "default" is what on_signal
      // compares against, so the two must stay the same.
      g_variant_builder_add(&actions, "s", "default");
      g_variant_builder_add(&actions, "s", "Apri");
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (notification.image) {
      g_variant_builder_add(&hints, "{sv}", "image-path",
                            g_variant_new_string(notification.image->c_str()));
    }
    std::string icon = notification.icon.value_or("");
    // The 0 replaces no earlier notification and the -1 leaves the expiry to the daemon. Building
    // the argument tuple consumes both builders, so they need no clearing afterwards.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", g_get_application_name() ? g_get_application_name() : "",
                      0u, icon.c_str(), notification.title.c_str(), notification.body.c_str(),
                      &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) return tl::unexpected(take_error(error));
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    if (notification.on_activate) {
      std::lock_guard lock(mutex_);
      // Assignment, not insertion: if the daemon reuses an id, the newer handler replaces the
      // older one.
      clicks_[id] = notification.on_activate;
    }
    return {};
  }

 private:
  // Subscribes once, on the loop's thread, so that the signals are delivered there.
  bool listen(GDBusConnection* bus) {
    {
      // The lock is released before the hop to the loop, because the task takes the same mutex and
      // would otherwise wait for its own caller.
      std::lock_guard lock(mutex_);
      if (bus_) return true;
    }
    return loop_call(impl_, [&] {
      std::lock_guard lock(mutex_);
      // Checked again, since two threads may both have passed the first check; a second
      // subscription would deliver each signal twice.
      if (bus_) return;
      // An own reference, because show drops the one it got from the bus after its call.
      bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
      for (const char* member : {"ActionInvoked", "NotificationClosed"}) {
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            bus_, "org.freedesktop.Notifications", "org.freedesktop.Notifications", member,
            "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this,
            nullptr));
      }
    });
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* member, GVariant* parameters, gpointer data) {
    // Runs on the loop's thread. ActionInvoked takes the handler out of the map and calls it;
    // NotificationClosed just discards it. An id not in the map, such as that of another program's
    // notification, is ignored.
    auto* self = static_cast<DesktopNotifications*>(data);
    guint32 id = 0;
    std::function<void()> click;
    if (std::string_view(member) == "ActionInvoked") {
      // The signal's shape is checked before unpacking, as g_variant_get must not be given a
      // format that does not match the value.
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
      const gchar* action = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &action);
      if (std::string_view(action) != "default") return;
      std::lock_guard lock(self->mutex_);
      auto it = self->clicks_.find(id);
      if (it == self->clicks_.end()) return;
      // Moved out and erased, so a handler runs at most once per notification.
      click = std::move(it->second);
      self->clicks_.erase(it);
    } else {
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
      guint32 reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      std::lock_guard lock(self->mutex_);
      self->clicks_.erase(id);
      return;
    }
    // Called after the lock's scope has ended, so the handler may itself show another
    // notification, which takes the same mutex.
    if (click) click();
  }

  GtkBackend::Impl& impl_;
  std::mutex mutex_;
  GDBusConnection* bus_ = nullptr;
  std::vector<guint> subscriptions_;
  std::map<guint32, std::function<void()>> clicks_;
};

// ---- Tray (StatusNotifierItem) -------------------------------------------------------------

// The desktop's tray host learns of the icon through its StatusNotifierWatcher and reports
// clicks back over D-Bus; the old X11 status icon reports none of them on most desktops. Without
// a watcher there is no tray, so that closing a window does not leave it unreachable.
class StatusNotifierTrayPlatform final : public TrayPlatform {
 public:
  explicit StatusNotifierTrayPlatform(GtkBackend::Impl& impl) : impl_(impl) {}

  Void create(const TrayIconSpec& spec) override {
    std::lock_guard lock(mu_);
    // The tray is built at the first create and kept for later icons, so the double-click time is
    // read once and later changes of the desktop setting are not followed.
    if (!tray_) {
      sni::StatusNotifierOptions options;
      int double_click_ms = static_cast<int>(sni::DEFAULT_DOUBLE_CLICK_TIME.count());
      // The result is ignored on purpose of the default set above: it stands when the loop has
      // ended or there are no GTK settings.
      loop_call(impl_, [&] {
        if (GtkSettings* settings = gtk_settings_get_default()) {
          g_object_get(settings, "gtk-double-click-time", &double_click_ms, nullptr);
        }
      });
      options.double_click_time = std::chrono::milliseconds(double_click_ms);
      TrayEvents events;
      GtkBackend::Impl* impl = &impl_;
      // Tray events are posted, not awaited, so the tray's thread never blocks on the framework.
      // The sink is looked up when the task runs, because run clears it once the loop has ended.
      events.menu = [impl](std::string tray_id, std::string item_id) {
        loop_post(*impl, [impl, tray_id = std::move(tray_id), item_id = std::move(item_id)] {
          if (BackendSink* sink = loop_sink(*impl)) sink->tray_menu_event(tray_id, item_id);
        });
      };
      events.icon = [impl](std::string tray_id, TrayIconEvent event) {
        loop_post(*impl, [impl, tray_id = std::move(tray_id), event] {
          if (BackendSink* sink = loop_sink(*impl)) sink->tray_icon_event(tray_id, event);
        });
      };
      tray_ = sni::make_status_notifier_tray(std::move(options), std::move(events));
    }
    return tray_->create(spec);
  }

  void remove(std::string_view id) override {
    std::lock_guard lock(mu_);
    // Without an earlier create there is no icon to remove, and nothing happens.
    if (tray_) tray_->remove(id);
  }

 private:
  GtkBackend::Impl& impl_;
  std::mutex mu_;
  std::unique_ptr<TrayPlatform> tray_;
};

// ---- Desktop entries: URL schemes and autostart ----------------------------------------------

std::string entry_name() {
  // GLib's program name may be unset or empty; the fallback keeps the entries' file names and
  // their Name field from being blank.
  const char* name = g_get_prgname();
  return name && *name ? name : "orvik";
}

class DesktopDeepLink final : public DeepLinkPlatform {
 public:
  // Writes a hidden desktop entry and makes it the scheme's default handler. For the program name
  // "orvik" and the scheme "demo" the file is "orvik-demo-handler.desktop" and the type
  // "x-scheme-handler/demo"; %u is where the opened address is put. Registering again rewrites the
  // same file.
  Void register_scheme(std::string_view scheme) override {
    std::string name = fmt::format("{}-{}-handler.desktop", entry_name(), scheme);
    std::filesystem::path file = base::data_home() / "applications" / name;
    std::string mime = fmt::format("x-scheme-handler/{}", scheme);
    std::string text = fmt::format(
        "[Desktop Entry]\nType=Application\nName={}\nExec={} %u\nTerminal=false\n"
        "NoDisplay=true\nMimeType={};\n",
        entry_name(), base::desktop_exec_argument(program_path()), mime);
    if (auto written = write_text(file, text); !written) return written;
    // Read back from disk, so the file must be written before this; null means that GLib does not
    // accept it as an entry.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    if (!info) return tl::unexpected(fmt::format("{}: not a desktop entry", file.string()));
    GError* error = nullptr;
    gboolean ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), mime.c_str(), &error);
    g_object_unref(info);
    if (!ok) return tl::unexpected(take_error(error));
    return {};
  }
};

class DesktopAutostart final : public Autostart {
 public:
  // Enabling again rewrites the entry, which also refreshes the program's path.
  Void enable() override {
    std::string text = fmt::format(
        "[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        entry_name(), base::desktop_exec_argument(program_path()));
    return write_text(file(), text);
  }
  Void disable() override {
    std::error_code ec;
    // Removing a file that is not there sets no error, so disabling twice succeeds.
    std::filesystem::remove(file(), ec);
    if (ec) return tl::unexpected(fmt::format("{}: {}", file().string(), ec.message()));
    return {};
  }
  tl::expected<bool, std::string> is_enabled() override {
    std::error_code ec;
    // The entry's presence is the whole state; its content is not read. A failure to look it up
    // counts as not enabled.
    return std::filesystem::is_regular_file(file(), ec);
  }

 private:
  static std::filesystem::path file() {
    return base::config_home() / "autostart" / (entry_name() + ".desktop");
  }
};

}  // namespace

// Built while Impl is still under construction. Impl declares its services last, so its queue and
// mutex already exist here and outlive these parts on destruction.
struct DesktopServices::Parts {
  explicit Parts(GtkBackend::Impl& impl)
      : dialogs(impl),
        clipboard(impl),
        notifications(impl),
        tray(impl),
        shortcuts(x11_shortcuts(impl)),
        single_instance(impl) {}
  DesktopOpener opener;
  GtkDialogs dialogs;
  GtkClipboardService clipboard;
  DesktopNotifications notifications;
  StatusNotifierTrayPlatform tray;
  std::unique_ptr<ShortcutPlatform> shortcuts;
  DesktopDeepLink deep_link;
  DesktopAutostart autostart;
  SocketSingleInstance single_instance;
};

DesktopServices::DesktopServices(GtkBackend::Impl& impl) : parts_(std::make_unique<Parts>(impl)) {}
// Defined here because destroying the parts needs their complete type.
DesktopServices::~DesktopServices() = default;

// The accessors return references into the parts, valid as long as this object lives.
TrayPlatform& DesktopServices::tray() { return parts_->tray; }
ShortcutPlatform& DesktopServices::shortcuts() { return *parts_->shortcuts; }
SingleInstancePlatform& DesktopServices::single_instance() { return parts_->single_instance; }
DeepLinkPlatform& DesktopServices::deep_link() { return parts_->deep_link; }
Opener& DesktopServices::opener() { return parts_->opener; }
Dialogs& DesktopServices::dialogs() { return parts_->dialogs; }
Notifications& DesktopServices::notifications() { return parts_->notifications; }
Clipboard& DesktopServices::clipboard() { return parts_->clipboard; }
Autostart& DesktopServices::autostart() { return parts_->autostart; }

}  // namespace orvik::framework::gtk
