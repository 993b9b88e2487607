#pragma once
// Events: named JSON payloads sent to the pages' listeners and to native listeners. An event
// emitted to all reaches every listener; one emitted to a label reaches the listeners of that
// label and those that listen to every target.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orvik::framework {

using EventId = std::uint32_t;

class Event {
 public:
  Event(EventId id, std::string_view name, std::string_view payload)
      : id_(id), name_(name), payload_(payload) {}
  EventId id() const { return id_; }  // the listener's id
  std::string_view name() const { return name_; }
  std::string_view payload() const { return payload_; }  // JSON text

 private:
  EventId id_;
  std::string_view name_;
  std::string_view payload_;
};

using EventHandler = std::function<void(const Event&)>;

}  // namespace orvik::framework
