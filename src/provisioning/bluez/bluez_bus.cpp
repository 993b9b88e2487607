/*
 * Serves one D-Bus connection from a single thread and carries work and signals between it and
 * coroutines. Callers queue jobs with post, which wakes the thread through an eventfd; serve then
 * alternates between running jobs, letting sd-bus handle its messages and sleeping in poll.
 * Incoming signals reach dispatch from inside that handling, become plain values and go to the
 * SignalQueues whose path they concern. The job list and stop flags share one mutex and each queue
 * has its own, while the Loop state needs none because only the running thread touches it.
 */
#include "provisioning/bluez/bluez_bus.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <string_view>
#include <utility>

namespace orvik::provisioning::bluez {

namespace {

// D-Bus errors that mean the adapter cannot be used right now (powered off, or being reset).
constexpr std::array<std::string_view, 1> kNotReadyErrors = {"org.bluez.Error.NotReady"};
constexpr std::string_view kNotReadyMarker = "device is not ready";

// path_namespace takes in /org/bluez and everything below it, so one rule covers adapters, devices
// and characteristics; dispatch does the sorting by object.
constexpr const char* kPropertiesChangedMatch =
    "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
    "path_namespace='/org/bluez'";
constexpr const char* kInterfacesRemovedMatch =
    "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved',"
    "path='/'";
constexpr const char* kOwnerChangedMatch =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.bluez'";

// Signals carry the sender's unique name, not org.bluez, so dispatch needs the owner's name to
// compare with. An empty result makes it drop BlueZ's signals until NameOwnerChanged supplies one.
std::string current_owner(sdbus::IConnection& connection) {
  auto proxy = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  try {
    std::string owner;
    proxy->callMethod("GetNameOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string(BLUEZ_SERVICE))
        .storeResultsTo(owner);
    return owner;
  } catch (const sdbus::Error&) {
    return {};  // BlueZ is not running (yet)
  }
}

}  // namespace

// Name org.bluez.Error.NotReady with message Busy gives "device is not ready: Busy
// (org.bluez.Error.NotReady)". The name stays last in parentheses when there is a message, because
// the central recognises errors by that ending.
PlatformError platform_error(const std::string& name, const std::string& message) {
  std::string text = message.empty() ? name : fmt::format("{} ({})", message, name);
  for (std::string_view not_ready : kNotReadyErrors) {
    if (name == not_ready) return PlatformError{fmt::format("{}: {}", kNotReadyMarker, text)};
  }
  return PlatformError{std::move(text)};
}

PlatformError platform_error(const sdbus::Error& error) {
  return platform_error(error.getName(), error.getMessage());
}

// ---- SignalQueue ----

void SignalQueue::push(BusSignal signal) {
  const bool closing = signal.kind == BusSignal::Kind::Closed;
  std::shared_ptr<Wait> waiter;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (closing) closed_ = true;
    waiter = std::move(waiter_);
    waiter_.reset();
    // A wait abandoned meanwhile has been claimed by its abort: the signal stays queued.
    if (waiter && !waiter->claim()) waiter.reset();
    if (!waiter) {
      // Closed is not stored as an item: closed_ alone records it, and the items already queued
      // are still handed out first.
      if (!closing) items_.push_back(std::move(signal));
      return;
    }
  }
  if (closing) {
    waiter->deliver(std::nullopt);
  } else {
    waiter->deliver(std::move(signal));
  }
}

// With two signals queued on a closed queue, two calls return them with *closed false, and the
// third returns nullopt with *closed true.
std::optional<BusSignal> SignalQueue::try_pop(bool* closed) {
  std::lock_guard lock(mutex_);
  *closed = closed_ && items_.empty();
  if (items_.empty()) return std::nullopt;
  BusSignal signal = std::move(items_.front());
  items_.pop_front();
  return signal;
}

base::async::Task<std::optional<BusSignal>> SignalQueue::next() {
  bool closed = false;
  if (auto ready = try_pop(&closed)) co_return ready;
  if (closed) co_return std::nullopt;
  // Looks at the queue again under the lock: a signal pushed since try_pop found no waiter and was
  // queued, and without this check the wait would sleep beside it.
  auto start = [this](const std::shared_ptr<Wait>& wait) {
    std::lock_guard lock(mutex_);
    if (!items_.empty()) {
      if (wait->claim()) {
        BusSignal signal = std::move(items_.front());
        items_.pop_front();
        wait->deliver(std::move(signal));
      }
      return;
    }
    if (closed_) {
      if (wait->claim()) wait->deliver(std::nullopt);
      return;
    }
    // There is room for one waiter, so a queue has one consumer at a time.
    waiter_ = wait;
    // An abandoned wait lets go of its caller at once instead of at the next signal.
    wait->set_abort_hook([this] {
      std::lock_guard lock(mutex_);
      waiter_.reset();
    });
  };
  auto aborted = [] { return std::tuple{std::optional<BusSignal>()}; };
  auto signal = co_await base::async::detail::wait_for_completion<std::optional<BusSignal>>(
      std::move(start), aborted);
  co_return signal;
}

// ---- Bus ----

sdbus::IProxy& Bus::Loop::proxy(const std::string& path) {
  // A proxy is made on first use and kept for the life of the bus. If creation throws, the slot
  // stays null and the next call tries again.
  auto& slot = proxies[path];
  if (!slot) slot = sdbus::createProxy(*connection, BLUEZ_SERVICE, path);
  return *slot;
}

PlatformResult<std::shared_ptr<Bus>> Bus::open(const std::optional<std::string>& address) {
  std::shared_ptr<Bus> bus(new Bus());
  try {
    bus->connection_ = address ? sdbus::createSessionBusConnectionWithAddress(*address)
                               : sdbus::createSystemBusConnection();
    bus->loop_.connection = bus->connection_.get();
    bus->loop_.bluez_owner = current_owner(*bus->connection_);
    Bus* raw = bus.get();
    // The callback holds a plain pointer: a shared one would make the bus own itself through
    // matches_ and never be destroyed.
    auto on_message = [raw](sdbus::Message& message) { raw->dispatch(message); };
    bus->matches_.push_back(bus->connection_->addMatch(kPropertiesChangedMatch, on_message));
    bus->matches_.push_back(bus->connection_->addMatch(kInterfacesRemovedMatch, on_message));
    bus->matches_.push_back(bus->connection_->addMatch(kOwnerChangedMatch, on_message));
  } catch (const sdbus::Error& e) {
    return tl::unexpected(platform_error(e));
  }
  bus->wake_fd_ = base::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!bus->wake_fd_.ok()) return tl::unexpected(PlatformError{"eventfd failed"});
  // Started last, when the matches, the owner name and the eventfd are in place, since from here
  // on the connection belongs to the thread.
  bus->thread_ = std::thread([raw = bus.get()] { raw->serve(); });
  return bus;
}

Bus::~Bus() {
  {
    std::lock_guard lock(jobs_mutex_);
    // Set before the wake-up, so the thread finds it at the top of its next pass and returns; jobs
    // still queued are not run.
    stopping_ = true;
  }
  if (wake_fd_.ok()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_.get(), &one, sizeof one);
  }
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  // The proxies and match slots belong to the connection and go before it.
  loop_.proxies.clear();
  matches_.clear();
  connection_.reset();
}

bool Bus::post(Job job) {
  {
    std::lock_guard lock(jobs_mutex_);
    // Checked under the mutex serve holds when it sets closed_ and clears the list, so no job
    // slips in after the last pass.
    if (stopping_ || closed_) return false;
    jobs_.push_back(std::move(job));
  }
  // The eventfd adds up: three posts before the thread wakes leave 3, one read takes it back to 0,
  // and one swap takes all three jobs.
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_.get(), &one, sizeof one);
  return true;
}

base::async::Task<PlatformResult<std::shared_ptr<SignalQueue>>> Bus::watch(std::string path) {
  auto queue = std::make_shared<SignalQueue>(std::move(path));
  std::function<PlatformResult<std::shared_ptr<SignalQueue>>(Loop&)> work =
      [queue](Loop& loop) -> PlatformResult<std::shared_ptr<SignalQueue>> {
    // Queues are held weakly, so dropping the returned pointer ends the watch.
    loop.queues.push_back(queue);
    return queue;
  };
  auto watched = co_await run(std::move(work));
  co_return watched;
}

void Bus::serve() {
  for (;;) {
    std::deque<Job> jobs;
    {
      std::lock_guard lock(jobs_mutex_);
      if (stopping_) return;
      // Swapped out so that jobs run without the mutex and may post further jobs themselves.
      jobs.swap(jobs_);
    }
    for (Job& job : jobs) job(loop_);
    // A job holds its caller's wait (and with it the caller's executor busy) until dropped.
    jobs.clear();
    try {
      // Drained until nothing is left, because sd-bus may hold messages it has already read, which
      // poll on the socket would not report.
      while (connection_->processPendingRequest()) {
      }
    } catch (const sdbus::Error&) {
      // The connection is gone: every pending call has had its error reply by now.
      {
        std::lock_guard lock(jobs_mutex_);
        closed_ = true;
        jobs_.clear();
      }
      close_queues();
      return;
    }
    const auto poll_data = connection_->getEventLoopPollData();
    std::array<pollfd, 2> fds{};
    fds[0] = {poll_data.fd, poll_data.events, 0};
    fds[1] = {wake_fd_.get(), POLLIN, 0};
    ::poll(fds.data(), fds.size(), poll_data.getPollTimeout());
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wake_fd_.get(), &count, sizeof count);
    }
  }
}

void Bus::close_queues() {
  for (auto& weak : loop_.queues) {
    if (auto queue = weak.lock()) queue->push(BusSignal{BusSignal::Kind::Closed});
  }
  loop_.queues.clear();
}

void Bus::dispatch(sdbus::Message& message) {
  const std::string member = message.getMemberName();
  if (member == "NameOwnerChanged") {
    std::string name, old_owner, new_owner;
    message >> name >> old_owner >> new_owner;
    // An empty new_owner means BlueZ has gone, and its signals are ignored until a new owner
    // appears.
    if (name == BLUEZ_SERVICE) loop_.bluez_owner = new_owner;
    return;
  }
  // Only BlueZ speaks for its objects.
  if (loop_.bluez_owner.empty() || message.getSender() != loop_.bluez_owner) return;

  BusSignal signal;
  if (member == "PropertiesChanged") {
    signal.kind = BusSignal::Kind::PropertiesChanged;
    signal.path = message.getPath();
    Properties changed;
    std::vector<std::string> invalidated;
    message >> signal.interface >> changed >> invalidated;
    if (signal.interface == GATT_CHARACTERISTIC_IFACE) {
      auto value = changed.find("Value");
      if (value == changed.end() ||
          !value->second.containsValueOfType<std::vector<std::uint8_t>>()) {
        return;
      }
      const auto bytes = value->second.get<std::vector<std::uint8_t>>();
      signal.value = std::string(bytes.begin(), bytes.end());
    } else if (signal.interface == DEVICE_IFACE) {
      if (auto it = changed.find("Connected");
          it != changed.end() && it->second.containsValueOfType<bool>()) {
        signal.connected = it->second.get<bool>();
      }
      if (auto it = changed.find("ServicesResolved");
          it != changed.end() && it->second.containsValueOfType<bool>()) {
        signal.services_resolved = it->second.get<bool>();
      }
      if (!signal.connected && !signal.services_resolved) return;
    } else {
      return;
    }
  } else if (member == "InterfacesRemoved") {
    signal.kind = BusSignal::Kind::InterfacesRemoved;
    sdbus::ObjectPath path;
    message >> path >> signal.removed_interfaces;
    signal.path = path;
  } else {
    return;
  }

  std::erase_if(loop_.queues, [](const std::weak_ptr<SignalQueue>& w) { return w.expired(); });
  for (auto& weak : loop_.queues) {
    auto queue = weak.lock();
    if (queue && queue->concerns(signal.path)) queue->push(signal);
  }
}

}  // namespace orvik::provisioning::bluez
