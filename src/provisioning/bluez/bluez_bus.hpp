#pragma once
// Internal to the BlueZ central: one D-Bus connection served by a thread of its own. sd-bus is
// not thread-safe, so every use of the connection (calls, proxies, match rules) runs as a job
// on that thread; coroutines post jobs and await their completion. Included by .cpp files only
// (it carries sdbus-c++ and asio).
#include <sdbus-c++/sdbus-c++.h>
#include <tl/expected.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/detail/completion.hpp"
#include "base/fs.hpp"
#include "provisioning/ble_central.hpp"

namespace orvik::provisioning::bluez {

inline constexpr const char* BLUEZ_SERVICE = "org.bluez";
inline constexpr const char* ADAPTER_IFACE = "org.bluez.Adapter1";
inline constexpr const char* DEVICE_IFACE = "org.bluez.Device1";
inline constexpr const char* GATT_SERVICE_IFACE = "org.bluez.GattService1";
inline constexpr const char* GATT_CHARACTERISTIC_IFACE = "org.bluez.GattCharacteristic1";
inline constexpr const char* GATT_DESCRIPTOR_IFACE = "org.bluez.GattDescriptor1";
inline constexpr const char* PROPERTIES_IFACE = "org.freedesktop.DBus.Properties";
inline constexpr const char* OBJECT_MANAGER_IFACE = "org.freedesktop.DBus.ObjectManager";

// A D-Bus error as the display text of a stack error. Errors that mean the radio cannot be used
// carry "device is not ready", the marker the provisioning layer reads as "no usable adapter".
PlatformError platform_error(const std::string& name, const std::string& message);
PlatformError platform_error(const sdbus::Error& error);

using Properties = std::map<std::string, sdbus::Variant>;
using ManagedObjects = std::map<sdbus::ObjectPath, std::map<std::string, Properties>>;

// A signal of org.bluez, read into plain values on the bus thread.
struct BusSignal {
  enum class Kind { PropertiesChanged, InterfacesRemoved, Closed };
  Kind kind = Kind::PropertiesChanged;
  std::string path;                  // the object concerned
  std::string interface;             // PropertiesChanged: the interface whose properties changed
  std::optional<std::string> value;  // GattCharacteristic1 "Value"
  std::optional<bool> connected;     // Device1 "Connected"
  std::optional<bool> services_resolved;
  std::vector<std::string> removed_interfaces;
};

// Signals for one object and the objects below it, queued until taken.
class SignalQueue {
 public:
  explicit SignalQueue(std::string path_prefix) : prefix_(std::move(path_prefix)) {}

  bool concerns(const std::string& path) const {
    return path == prefix_ ||
           (path.size() > prefix_.size() && path.compare(0, prefix_.size(), prefix_) == 0 &&
            path[prefix_.size()] == '/');
  }
  // Bus thread.
  void push(BusSignal signal);
  // Without waiting: a queued signal, or nullopt (`*closed` tells whether more can come).
  std::optional<BusSignal> try_pop(bool* closed);
  // The next signal; nullopt once the connection has closed and the queue is empty.
  base::async::Task<std::optional<BusSignal>> next();

 private:
  using Wait = base::async::detail::Completion<std::optional<BusSignal>>;
  std::string prefix_;
  std::mutex mutex_;
  std::deque<BusSignal> items_;
  std::shared_ptr<Wait> waiter_;
  bool closed_ = false;
};

class Bus : public std::enable_shared_from_this<Bus> {
 public:
  // Connects (blocking: run it on a blocking worker) to `address`, or to the system bus when
  // none is given, and starts the bus thread.
  static PlatformResult<std::shared_ptr<Bus>> open(const std::optional<std::string>& address);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // The state of the bus thread, given to jobs.
  struct Loop {
    sdbus::IConnection* connection = nullptr;
    std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies;
    std::vector<std::weak_ptr<SignalQueue>> queues;
    std::string bluez_owner;  // unique name of org.bluez; signals of anyone else are ignored

    sdbus::IProxy& proxy(const std::string& path);
  };
  using Job = std::function<void(Loop&)>;

  // Runs `job` on the bus thread; false when the connection has closed (the job is dropped).
  bool post(Job job);

  // Runs `work` on the bus thread and resumes the caller with its result.
  template <class R>
  base::async::Task<PlatformResult<R>> run(std::function<PlatformResult<R>(Loop&)> work);

  // One method call of org.bluez. `fill` appends the arguments and `parse` reads the reply,
  // both on the bus thread. Abandoning the wait cancels the call.
  struct Request {
    std::string path;
    std::string interface;
    std::string method;
    std::function<void(sdbus::MethodCall&)> fill;
  };
  template <class R>
  base::async::Task<PlatformResult<R>> call(
      Request request, std::function<PlatformResult<R>(sdbus::MethodReply&)> parse);

  // Signals below `path` from now on, until the queue is dropped.
  base::async::Task<PlatformResult<std::shared_ptr<SignalQueue>>> watch(std::string path);

 private:
  Bus() = default;
  void serve();
  void dispatch(sdbus::Message& message);
  void close_queues();

  std::unique_ptr<sdbus::IConnection> connection_;
  std::vector<sdbus::Slot> matches_;
  Loop loop_;
  // Declared before thread_: closed only once the thread is gone.
  base::UniqueFd wake_fd_;
  std::thread thread_;
  std::mutex jobs_mutex_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  bool closed_ = false;
};

// A call that did not get its answer because its wait was abandoned or the bus went away.
inline PlatformError abandoned_call() { return PlatformError{"D-Bus call abandoned"}; }
inline PlatformError closed_bus() { return PlatformError{"D-Bus connection closed"}; }

template <class R>
base::async::Task<PlatformResult<R>> Bus::run(std::function<PlatformResult<R>(Loop&)> work) {
  using Wait = base::async::detail::Completion<PlatformResult<R>>;
  auto self = shared_from_this();
  // Named: g++ 12 destroys a capturing lambda made inside a co_await expression twice.
  auto start = [self, work = std::move(work)](const std::shared_ptr<Wait>& wait) mutable {
    const bool posted = self->post([wait, work = std::move(work)](Loop& loop) {
      if (wait->claimed()) return;
      PlatformResult<R> result = tl::unexpected(abandoned_call());
      try {
        result = work(loop);
      } catch (const sdbus::Error& e) {
        result = tl::unexpected(platform_error(e));
      }
      if (wait->claim()) wait->deliver(std::move(result));
    });
    if (!posted && wait->claim()) wait->deliver(tl::unexpected(closed_bus()));
  };
  auto aborted = [] { return std::tuple{PlatformResult<R>(tl::unexpected(abandoned_call()))}; };
  auto result = co_await base::async::detail::wait_for_completion<PlatformResult<R>>(
      std::move(start), aborted);
  co_return result;
}

template <class R>
base::async::Task<PlatformResult<R>> Bus::call(
    Request request, std::function<PlatformResult<R>(sdbus::MethodReply&)> parse) {
  using Wait = base::async::detail::Completion<PlatformResult<R>>;
  // Only a backstop: every caller races its own, shorter limit and abandons the call.
  constexpr std::uint64_t kCallTimeoutUsec = 60'000'000;
  auto self = shared_from_this();
  auto start = [self, request = std::move(request),
                parse = std::move(parse)](const std::shared_ptr<Wait>& wait) mutable {
    std::weak_ptr<Bus> weak = self;
    const bool posted = self->post(
        [wait, weak, request = std::move(request), parse = std::move(parse)](Loop& loop) mutable {
          if (wait->claimed()) return;
          try {
            sdbus::IProxy& proxy = loop.proxy(request.path);
            auto message = proxy.createMethodCall(request.interface, request.method);
            if (request.fill) request.fill(message);
            auto on_reply = [wait, parse = std::move(parse)](sdbus::MethodReply& reply,
                                                             const sdbus::Error* error) {
              PlatformResult<R> result = tl::unexpected(abandoned_call());
              if (error) {
                result = tl::unexpected(platform_error(*error));
              } else {
                try {
                  result = parse(reply);
                } catch (const sdbus::Error& e) {
                  result = tl::unexpected(platform_error(e));
                }
              }
              if (wait->claim()) wait->deliver(std::move(result));
            };
            sdbus::PendingAsyncCall pending =
                proxy.callMethod(message, std::move(on_reply), kCallTimeoutUsec);
            wait->set_abort_hook([weak, pending]() mutable {
              if (auto bus = weak.lock()) {
                bus->post([pending](Loop&) mutable { pending.cancel(); });
              }
            });
          } catch (const sdbus::Error& e) {
            if (wait->claim()) wait->deliver(tl::unexpected(platform_error(e)));
          }
        });
    if (!posted && wait->claim()) wait->deliver(tl::unexpected(closed_bus()));
  };
  auto aborted = [] { return std::tuple{PlatformResult<R>(tl::unexpected(abandoned_call()))}; };
  auto result = co_await base::async::detail::wait_for_completion<PlatformResult<R>>(
      std::move(start), aborted);
  co_return result;
}

}  // namespace orvik::provisioning::bluez
