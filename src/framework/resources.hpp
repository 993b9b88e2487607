#pragma once
// The per-webview resource table: objects that a page refers to by number (open fetches, update
// handles). Ids ascend from 1 and are never reused within a table.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::framework {

using ResourceId = std::uint32_t;

class Resource {
 public:
  virtual ~Resource() = default;
  // Names the resource's kind; plugins prefix theirs with their own module path and "::".
  virtual std::string_view type_name() const = 0;
  // Releases what the resource holds; called once, when it leaves the table.
  virtual void close() {}
};

class ResourceTable {
 public:
  ResourceId add(std::shared_ptr<Resource> resource);
  std::shared_ptr<Resource> get(ResourceId id) const;
  template <class T>
  std::shared_ptr<T> get_as(ResourceId id) const {
    return std::dynamic_pointer_cast<T>(get(id));
  }
  // Removes and closes the resource; false when no resource has that id.
  bool close(ResourceId id);
  std::vector<ResourceId> ids() const;
  // Closes every resource (the webview went away).
  void clear();

  // A view of the table while its lock is held: nothing else can add or close meanwhile.
  class Locked {
   public:
    std::vector<ResourceId> ids() const;  // ascending
    std::string_view type_name(ResourceId id) const;
    bool close(ResourceId id);  // the resource's close() runs under the lock

   private:
    friend class ResourceTable;
    explicit Locked(ResourceTable& table) : table_(table) {}
    ResourceTable& table_;
  };

  template <class F>
  decltype(auto) with_lock(F&& fn) {
    std::lock_guard lock(mu_);
    Locked view(*this);
    return fn(view);
  }

 private:
  mutable std::mutex mu_;
  ResourceId next_ = 1;
  std::map<ResourceId, std::shared_ptr<Resource>> items_;
};

}  // namespace orvik::framework
