/*
 * Shows each tray icon as a D-Bus object that the desktop's panel reads and calls, with its menu
 * exported beside it. Creating an icon opens a bus connection for it, checks that a watcher
 * exists, exports item and menu, starts the connection's event loop and then registers with the
 * watcher. Clicks arrive as method calls on that connection's thread and leave through the
 * TrayEvents callbacks. A second thread per icon registers again whenever a new watcher appears.
 * The icon's description never changes after construction, so both threads read it without a lock.
 */
#include "framework/sni/status_notifier_tray.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace orvik::framework::sni {

namespace {

using Void = tl::expected<void, std::string>;

constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
// Registration passes only a bus name, so the object has to sit at this conventional path, where
// watchers look for an item.
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* WATCHER_SERVICE = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* WATCHER_INTERFACE = "org.kde.StatusNotifierWatcher";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* UNKNOWN_ITEM_ERROR = "com.canonical.dbusmenu.Error.UnknownId";
constexpr std::uint32_t MENU_VERSION = 3;
// dbusmenu reserves id 0 for the invisible root that holds the entries, which is why entry ids
// start at 1.
constexpr std::int32_t ROOT_ID = 0;

using Properties = std::map<std::string, sdbus::Variant>;
// One menu node: id, properties, children (each a variant holding a node).
using Layout = sdbus::Struct<std::int32_t, Properties, std::vector<sdbus::Variant>>;
using Pixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;
using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;
using GroupEvent = sdbus::Struct<std::int32_t, std::string, sdbus::Variant, std::uint32_t>;

// The icon in the item's pixel format: ARGB, 32 bits per pixel in network byte order.
std::vector<Pixmap> pixmaps_of(const std::optional<Image>& image) {
  // A buffer too short for its stated size gives no pixmap, which keeps the loop below from
  // reading past its end: a 2x2 image needs 2 * 2 * 4 = 16 bytes. Surplus bytes are ignored.
  if (!image || image->width == 0 || image->height == 0 ||
      image->rgba.size() < std::size_t{image->width} * image->height * 4) {
    return {};
  }
  std::vector<std::uint8_t> argb(std::size_t{image->width} * image->height * 4);
  for (std::size_t i = 0; i < argb.size(); i += 4) {
    // Alpha moves from last to first: an opaque red pixel FF 00 00 FF becomes FF FF 00 00. Writing
    // byte by byte gives network order on any host.
    argb[i] = image->rgba[i + 3];
    argb[i + 1] = image->rgba[i];
    argb[i + 2] = image->rgba[i + 1];
    argb[i + 3] = image->rgba[i + 2];
  }
  return {Pixmap(static_cast<std::int32_t>(image->width), static_cast<std::int32_t>(image->height),
                 std::move(argb))};
}

// The properties of menu entry `index` (ids are index + 1), those named in `names` or all.
Properties entry_properties(const MenuItem& item, const std::vector<std::string>& names) {
  Properties all;
  // A separator is marked by its type and carries no label; an ordinary entry has a label and
  // leaves the type out, which dbusmenu reads as a standard item.
  if (item.separator) {
    all.emplace("type", sdbus::Variant(std::string("separator")));
  } else {
    all.emplace("label", sdbus::Variant(item.text));
  }
  all.emplace("enabled", sdbus::Variant(item.enabled));
  all.emplace("visible", sdbus::Variant(true));
  // An empty list is the protocol's way of asking for everything. Otherwise names the entry lacks
  // are dropped silently, so asking a separator for "label" and "enabled" yields only "enabled".
  if (names.empty()) return all;
  Properties chosen;
  for (const std::string& name : names) {
    if (auto found = all.find(name); found != all.end()) chosen.insert(*found);
  }
  return chosen;
}

// Shared by all icons of the process, so that each gets a distinct bus name. Atomic because icons
// may be created from several threads at once.
std::atomic<unsigned> next_item_number{1};

// One icon on the bus: a connection of its own with a well-known name, the item and its menu.
class Item {
 public:
  Item(TrayIconSpec spec, const StatusNotifierOptions& options, const TrayEvents& events)
      : spec_(std::move(spec)), options_(options), events_(events) {}

  // Teardown order matters: first the registrar is told to stop, then the event loop ends so that
  // no handler runs any more, then the registrar is joined. Only after that are the proxy and the
  // objects dropped, while the connection they live on and the mutex their handlers use still
  // exist.
  ~Item() {
    {
      // The flag is set under the mutex so that the registrar cannot miss it between testing its
      // condition and going to sleep.
      std::lock_guard lock(registrar_mu_);
      stopping_ = true;
    }
    registrar_cv_.notify_all();
    if (connection_) {
      // An exception must not leave the destructor; after a failed stop the rest of the teardown
      // still runs.
      try {
        connection_->leaveEventLoop();
      } catch (const sdbus::Error&) {
      }
    }
    // Not joinable when start() failed before the thread was created. Otherwise this waits for a
    // registration in progress to return or fail.
    if (registrar_.joinable()) registrar_.join();
    bus_watch_.reset();
    menu_.reset();
    item_.reset();
  }

  // Brings the icon up in a fixed order, turning bus errors into a reason text. After a failure
  // the object is only fit to be destroyed; the destructor copes with whichever steps had been
  // reached.
  Void start() {
    try {
      connection_ = open();
      if (!watcher_present(*connection_)) {
        return tl::unexpected(std::string("no StatusNotifierWatcher on the session bus"));
      }
      // Process 4321 names its first icon org.kde.StatusNotifierItem-4321-1 and its second
      // org.kde.StatusNotifierItem-4321-2.
      name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), next_item_number++);
      connection_->requestName(name_);
      export_item();
      export_menu();
      // Subscribed before the first registration, so a watcher that restarts in between is not
      // missed: the request stays set until the registrar thread starts and finds it.
      watch_for_new_watchers();
      // The loop must run before registering, because the watcher may read the item's properties
      // before it replies. Everything is exported by now, so it finds a complete item.
      connection_->enterEventLoopAsync();
      register_with_watcher();
      registrar_ = std::thread([this] { register_again_when_asked(); });
      return {};
    } catch (const sdbus::Error& error) {
      return tl::unexpected(
          fmt::format("the tray could not be registered: {}", error.getMessage()));
    }
  }

 private:
  // A connection of its own for the registration: the watcher may ask the item for its
  // properties before it answers, and the item's connection serves them on its thread.
  void register_with_watcher() const {
    // Declared before the proxy that uses it, so it is destroyed after it. The watcher learns of
    // the item by name_, which belongs to connection_, so closing this short-lived connection does
    // not end the registration.
    auto caller = open();
    auto watcher = sdbus::createProxy(*caller, WATCHER_SERVICE, WATCHER_PATH);
    watcher->callMethod("RegisterStatusNotifierItem")
        .onInterface(WATCHER_INTERFACE)
        .withArguments(name_);
  }

  // A watcher that starts later (the desktop's panel restarted) knows no items: register with it
  // too, or the icon is gone until the program restarts.
  void watch_for_new_watchers() {
    bus_watch_ = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bus_watch_->uponSignal("NameOwnerChanged")
        .onInterface("org.freedesktop.DBus")
        .call([this](const std::string& name, const std::string&, const std::string& owner) {
          // The arguments are the name, its old owner and its new owner. A panel restart gives two
          // signals: one with no new owner, ignored here, and one naming the new owner, which asks
          // for a registration.
          if (name != WATCHER_SERVICE || owner.empty()) return;
          {
            std::lock_guard lock(registrar_mu_);
            register_again_ = true;
          }
          registrar_cv_.notify_all();
        });
    bus_watch_->finishRegistration();
  }

  // Off the item's connection thread, which must stay free to answer the watcher.
  void register_again_when_asked() {
    std::unique_lock lock(registrar_mu_);
    while (true) {
      // The condition is tested before sleeping, so a request or stop made earlier is seen at
      // once. Several requests made before the thread wakes collapse into one registration.
      registrar_cv_.wait(lock, [this] { return stopping_ || register_again_; });
      if (stopping_) return;
      // Cleared before the call, not after it, so that a watcher arriving during the call sets it
      // again and gets a round of its own.
      register_again_ = false;
      // The signal handler takes this mutex on the connection's thread. Holding it through the
      // call could block that thread while the watcher waits for it to serve the item's
      // properties.
      lock.unlock();
      try {
        register_with_watcher();
      } catch (const sdbus::Error&) {
        // Gone again before it answered; its successor's arrival asks once more.
      }
      lock.lock();
    }
  }

  // Each call opens a new connection, which lets the registration use one separate from the
  // item's.
  std::unique_ptr<sdbus::IConnection> open() const {
    return options_.bus_address.empty()
               ? sdbus::createSessionBusConnection()
               : sdbus::createSessionBusConnectionWithAddress(options_.bus_address);
  }

  // Asks the bus itself whether the watcher's name is owned, so a missing tray is reported before
  // any name is claimed or object exported.
  static bool watcher_present(sdbus::IConnection& connection) {
    auto bus = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool present = false;
    bus->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string(WATCHER_SERVICE))
        .storeResultsTo(present);
    return present;
  }

  std::chrono::steady_clock::time_point now() const {
    return options_.now ? options_.now() : std::chrono::steady_clock::now();
  }

  // Runs the receiver's callback directly on the connection's thread, so a slow callback holds up
  // the icon's other bus calls. An unset callback drops the event.
  void icon_event(TrayIconEvent::Kind kind, MouseButton button) {
    if (events_.icon) events_.icon(spec_.id, TrayIconEvent{kind, button});
  }

  // The host reports a primary click as an activation; two of them close together are a
  // double click, which follows the second click.
  void activated() {
    icon_event(TrayIconEvent::Kind::Click, MouseButton::Left);
    const auto at = now();
    std::optional<std::chrono::steady_clock::time_point> previous;
    {
      std::lock_guard lock(clicks_mu_);
      previous = std::exchange(last_activation_, at);
      // Forgetting the time after a pair keeps a third click from forming another. With a limit of
      // 400 ms, clicks at 0, 300 and 500 ms give a click, a click with a double click, then a
      // plain click. A gap of exactly 400 ms still counts as double.
      if (previous && at - *previous <= options_.double_click_time) last_activation_.reset();
    }
    // Decided again from the local copies, so that the callback runs without the mutex held.
    if (previous && at - *previous <= options_.double_click_time) {
      icon_event(TrayIconEvent::Kind::DoubleClick, MouseButton::Left);
    }
  }

  void export_item() {
    item_ = sdbus::createObject(*connection_, ITEM_PATH);
    // Makes a getter that owns its copy of the text, since getters are called long after this
    // method has returned.
    auto text = [](std::string value) { return [value] { return value; }; };
    // Converted once here; the getter below keeps its own copy and answers each read from that.
    const std::vector<Pixmap> pixmaps = pixmaps_of(spec_.icon);
    item_->registerProperty("Category")
        .onInterface(ITEM_INTERFACE)
        .withGetter(text("ApplicationStatus"));
    item_->registerProperty("Id").onInterface(ITEM_INTERFACE).withGetter(text(spec_.id));
    item_->registerProperty("Title").onInterface(ITEM_INTERFACE).withGetter(text(spec_.tooltip));
    item_->registerProperty("Status").onInterface(ITEM_INTERFACE).withGetter(text("Active"));
    item_->registerProperty("WindowId").onInterface(ITEM_INTERFACE).withGetter([] {
      return std::int32_t{0};
    });
    // The generic icon name is given only when the spec has no image; otherwise the picture comes
    // from IconPixmap.
    item_->registerProperty("IconName")
        .onInterface(ITEM_INTERFACE)
        .withGetter(text(spec_.icon ? "" : "application-x-executable"));
    item_->registerProperty("IconPixmap").onInterface(ITEM_INTERFACE).withGetter([pixmaps] {
      return pixmaps;
    });
    for (const char* name : {"OverlayIconName", "AttentionIconName", "AttentionMovieName"}) {
      item_->registerProperty(name).onInterface(ITEM_INTERFACE).withGetter(text(""));
    }
    for (const char* name : {"OverlayIconPixmap", "AttentionIconPixmap"}) {
      item_->registerProperty(name).onInterface(ITEM_INTERFACE).withGetter([] {
        return std::vector<Pixmap>{};
      });
    }
    item_->registerProperty("ToolTip").onInterface(ITEM_INTERFACE).withGetter([this] {
      return ToolTip(std::string(), std::vector<Pixmap>{}, spec_.tooltip, std::string());
    });
    // True asks the host to open the menu on a primary click instead of calling Activate, so click
    // and double-click events then depend on the host still sending Activate.
    item_->registerProperty("ItemIsMenu").onInterface(ITEM_INTERFACE).withGetter([this] {
      return spec_.show_menu_on_left_click;
    });
    item_->registerProperty("Menu").onInterface(ITEM_INTERFACE).withGetter([] {
      return sdbus::ObjectPath(MENU_PATH);
    });

    item_->registerMethod("Activate")
        .onInterface(ITEM_INTERFACE)
        .withInputParamNames("x", "y")
        .implementedAs([this](std::int32_t, std::int32_t) { activated(); });
    item_->registerMethod("SecondaryActivate")
        .onInterface(ITEM_INTERFACE)
        .withInputParamNames("x", "y")
        .implementedAs([this](std::int32_t, std::int32_t) {
          icon_event(TrayIconEvent::Kind::Click, MouseButton::Middle);
        });
    item_->registerMethod("ContextMenu")
        .onInterface(ITEM_INTERFACE)
        .withInputParamNames("x", "y")
        .implementedAs([this](std::int32_t, std::int32_t) {
          icon_event(TrayIconEvent::Kind::Click, MouseButton::Right);
        });
    // Accepted so that hosts get a normal reply, but not reported: TrayIconEvent has no kind for
    // scrolling.
    item_->registerMethod("Scroll")
        .onInterface(ITEM_INTERFACE)
        .withInputParamNames("delta", "orientation")
        .implementedAs([](std::int32_t, const std::string&) {});
    for (const char* name :
         {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"}) {
      item_->registerSignal(name).onInterface(ITEM_INTERFACE);
    }
    item_->registerSignal("NewStatus").onInterface(ITEM_INTERFACE).withParameters<std::string>();
    // The properties, methods and signals gathered above become visible on the bus with this call,
    // so it has to come last.
    item_->finishRegistration();
  }

  // Entry `id` of the menu (ids 1..n top to bottom), or nothing.
  const MenuItem* entry(std::int32_t id) const {
    // The lower bound is tested first, so a negative id never reaches the cast to an unsigned
    // type. The returned pointer stays valid as long as the Item, because spec_ is const.
    if (id < 1 || static_cast<std::size_t>(id) > spec_.menu.size()) return nullptr;
    return &spec_.menu[static_cast<std::size_t>(id) - 1];
  }

  // The menu is one level deep: the root holds all entries and an entry has no children. An
  // unknown id throws, which sdbus-c++ sends to the caller as a D-Bus error.
  Layout layout(std::int32_t id, std::int32_t depth, const std::vector<std::string>& names) const {
    if (id != ROOT_ID) {
      const MenuItem* item = entry(id);
      if (item == nullptr) throw sdbus::Error(UNKNOWN_ITEM_ERROR, fmt::format("no item {}", id));
      return Layout(id, entry_properties(*item, names), std::vector<sdbus::Variant>{});
    }
    Properties root;
    if (names.empty() || std::find(names.begin(), names.end(), "children-display") != names.end())
      root.emplace("children-display", sdbus::Variant(std::string("submenu")));
    std::vector<sdbus::Variant> children;
    // Depth 0 asks for the root alone. Any other value, including -1 for unlimited, gives the same
    // result, as nothing lies below the entries. A menu of three yields children with ids 1, 2 and
    // 3.
    if (depth != 0) {
      for (std::size_t i = 0; i < spec_.menu.size(); ++i) {
        children.emplace_back(Layout(static_cast<std::int32_t>(i + 1),
                                     entry_properties(spec_.menu[i], names),
                                     std::vector<sdbus::Variant>{}));
      }
    }
    return Layout(ROOT_ID, std::move(root), std::move(children));
  }

  // A click on an entry; false for an id that is not one.
  bool menu_event(std::int32_t id, const std::string& event_id) {
    const MenuItem* item = entry(id);
    // Events on the root, such as the menu being opened, are valid but need no action, so they are
    // accepted without a report.
    if (item == nullptr) return id == ROOT_ID;
    // The host is not relied on to hold back clicks on disabled entries or separators; they are
    // dropped here. Other events, such as hovering, are accepted and ignored. The receiver gets
    // the entry's own text id, not its number in the menu.
    if (event_id == "clicked" && !item->separator && item->enabled && events_.menu) {
      events_.menu(spec_.id, item->id);
    }
    return true;
  }

  void export_menu() {
    menu_ = sdbus::createObject(*connection_, MENU_PATH);
    menu_->registerProperty("Version").onInterface(MENU_INTERFACE).withGetter([] {
      return MENU_VERSION;
    });
    menu_->registerProperty("TextDirection").onInterface(MENU_INTERFACE).withGetter([] {
      return std::string("ltr");
    });
    menu_->registerProperty("Status").onInterface(MENU_INTERFACE).withGetter([] {
      return std::string("normal");
    });
    menu_->registerProperty("IconThemePath").onInterface(MENU_INTERFACE).withGetter([] {
      return std::vector<std::string>{};
    });

    menu_->registerMethod("GetLayout")
        .onInterface(MENU_INTERFACE)
        .withInputParamNames("parentId", "recursionDepth", "propertyNames")
        .withOutputParamNames("revision", "layout")
        .implementedAs(
            [this](std::int32_t parent, std::int32_t depth, const std::vector<std::string>& names) {
              // The revision can stay at 1 because the menu never changes while the icon exists.
              return std::make_tuple(std::uint32_t{1}, layout(parent, depth, names));
            });
    menu_->registerMethod("GetGroupProperties")
        .onInterface(MENU_INTERFACE)
        .withInputParamNames("ids", "propertyNames")
        .withOutputParamNames("properties")
        .implementedAs(
            [this](const std::vector<std::int32_t>& ids, const std::vector<std::string>& names) {
              std::vector<sdbus::Struct<std::int32_t, Properties>> out;
              for (std::int32_t id : ids) {
                // Ids that name no entry are left out, so one stale id does not fail the whole
                // request.
                if (const MenuItem* item = entry(id))
                  out.emplace_back(id, entry_properties(*item, names));
              }
              return out;
            });
    menu_->registerMethod("GetProperty")
        .onInterface(MENU_INTERFACE)
        .withInputParamNames("id", "name")
        .withOutputParamNames("value")
        .implementedAs([this](std::int32_t id, const std::string& name) {
          const MenuItem* item = entry(id);
          if (item == nullptr)
            throw sdbus::Error(UNKNOWN_ITEM_ERROR, fmt::format("no item {}", id));
          // With a single name asked for, the result holds one property or none, which is why
          // taking the first one below is enough.
          Properties properties = entry_properties(*item, {name});
          if (properties.empty()) {
            throw sdbus::Error(UNKNOWN_ITEM_ERROR, fmt::format("no property {}", name));
          }
          return properties.begin()->second;
        });
    menu_->registerMethod("Event")
        .onInterface(MENU_INTERFACE)
        .withInputParamNames("id", "eventId", "data", "timestamp")
        .implementedAs([this](std::int32_t id, const std::string& event_id, const sdbus::Variant&,
                              std::uint32_t) {
          if (!menu_event(id, event_id)) {
            throw sdbus::Error(UNKNOWN_ITEM_ERROR, fmt::format("no item {}", id));
          }
        });
    menu_->registerMethod("EventGroup")
        .onInterface(MENU_INTERFACE)
        .withInputParamNames("events")
        .withOutputParamNames("idErrors")
        .implementedAs([this](const std::vector<GroupEvent>& group) {
          std::vector<std::int32_t> errors;
          for (const GroupEvent& event : group) {
            const std::int32_t id = std::get<0>(event);
            // Unknown ids are collected while the other events still take effect: in a menu of
            // three, clicks on 2 and 9 report entry 2 and return 9 as an error.
            if (!menu_event(id, std::get<1>(event))) errors.push_back(id);
          }
          return errors;
        });
    menu_->registerMethod("AboutToShow")
        .onInterface(MENU_INTERFACE)
        .withInputParamNames("id")
        .withOutputParamNames("needUpdate")
        .implementedAs([](std::int32_t) { return false; });
    // The first list is empty because no entry ever needs a refresh before it is shown; only
    // unknown ids are returned, in the second.
    menu_->registerMethod("AboutToShowGroup")
        .onInterface(MENU_INTERFACE)
        .withInputParamNames("ids")
        .withOutputParamNames("updatesNeeded", "idErrors")
        .implementedAs([this](const std::vector<std::int32_t>& ids) {
          std::vector<std::int32_t> errors;
          for (std::int32_t id : ids) {
            if (id != ROOT_ID && entry(id) == nullptr) errors.push_back(id);
          }
          return std::make_tuple(std::vector<std::int32_t>{}, errors);
        });
    menu_->registerSignal("ItemsPropertiesUpdated")
        .onInterface(MENU_INTERFACE)
        .withParameters<std::vector<sdbus::Struct<std::int32_t, Properties>>,
                        std::vector<sdbus::Struct<std::int32_t, std::vector<std::string>>>>();
    menu_->registerSignal("LayoutUpdated")
        .onInterface(MENU_INTERFACE)
        .withParameters<std::uint32_t, std::int32_t>();
    menu_->registerSignal("ItemActivationRequested")
        .onInterface(MENU_INTERFACE)
        .withParameters<std::int32_t, std::uint32_t>();
    menu_->finishRegistration();
  }

  // Const because the connection's thread reads these three without a lock while other threads may
  // be using the object.
  const TrayIconSpec spec_;
  const StatusNotifierOptions options_;
  const TrayEvents events_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> item_;
  std::unique_ptr<sdbus::IObject> menu_;
  std::unique_ptr<sdbus::IProxy> bus_watch_;
  std::string name_;
  // Guards register_again_ and stopping_, which the signal handler, the registrar thread and the
  // destructor share.
  std::mutex registrar_mu_;
  std::condition_variable registrar_cv_;
  bool register_again_ = false;
  bool stopping_ = false;
  std::thread registrar_;
  std::mutex clicks_mu_;
  // Time of the last activation that can still become the first half of a double click; empty at
  // the start and after each completed pair. Guarded by clicks_mu_.
  std::optional<std::chrono::steady_clock::time_point> last_activation_;
};

// Keeps the live icons by id. Each Item has its own connection and threads, so the icons share
// nothing but the map and the name counter.
class StatusNotifierTray final : public TrayPlatform {
 public:
  StatusNotifierTray(StatusNotifierOptions options, TrayEvents events)
      : options_(std::move(options)), events_(std::move(events)) {}

  Void create(const TrayIconSpec& spec) override {
    auto item = std::make_unique<Item>(spec, options_, events_);
    // Started without mu_ held, because the bus calls may take a while and would block other
    // callers. On failure the half-started item is destroyed here and the map stays as it was.
    if (auto started = item->start(); !started) return started;
    std::lock_guard lock(mu_);
    // An icon already stored under this id is replaced and thereby destroyed, after the new one
    // has been registered.
    items_[spec.id] = std::move(item);
    return {};
  }

  void remove(std::string_view id) override {
    // Declared outside the locked block so that the icon is destroyed after mu_ is released; its
    // destructor waits for threads to end. An unknown id is ignored.
    std::unique_ptr<Item> item;
    {
      std::lock_guard lock(mu_);
      auto found = items_.find(id);
      if (found == items_.end()) return;
      item = std::move(found->second);
      items_.erase(found);
    }
  }

 private:
  const StatusNotifierOptions options_;
  const TrayEvents events_;
  std::mutex mu_;
  // std::less<> allows lookup by string_view without building a string.
  std::map<std::string, std::unique_ptr<Item>, std::less<>> items_;
};

}  // namespace

// Does not touch the bus yet: a missing watcher or an unreachable bus shows up in create(), as an
// error for that icon.
std::unique_ptr<TrayPlatform> make_status_notifier_tray(StatusNotifierOptions options,
                                                        TrayEvents events) {
  return std::make_unique<StatusNotifierTray>(std::move(options), std::move(events));
}

}  // namespace orvik::framework::sni
