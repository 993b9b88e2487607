/*
 * Maps numeric ids to shared resources under one mutex. A lookup hands out a shared pointer, so a
 * resource fetched by one thread stays alive while another removes it. Ordinary removal takes
 * entries out under the lock and closes them afterwards; the Locked view works on the same map
 * inside with_lock.
 */
#include "framework/resources.hpp"

namespace orvik::framework {

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mu_);
  ResourceId id = next_++;
  items_.emplace(id, std::move(resource));
  return id;
}

std::shared_ptr<Resource> ResourceTable::get(ResourceId id) const {
  std::lock_guard lock(mu_);
  auto found = items_.find(id);
  return found == items_.end() ? nullptr : found->second;
}

bool ResourceTable::close(ResourceId id) {
  std::shared_ptr<Resource> taken;
  {
    std::lock_guard lock(mu_);
    auto found = items_.find(id);
    if (found == items_.end()) return false;
    taken = std::move(found->second);
    items_.erase(found);
  }
  // Runs after the lock is released, so a resource's close() may itself use the table.
  taken->close();
  return true;
}

std::vector<ResourceId> ResourceTable::ids() const {
  std::lock_guard lock(mu_);
  std::vector<ResourceId> list;
  for (const auto& [id, resource] : items_) list.push_back(id);
  return list;
}

void ResourceTable::clear() {
  std::map<ResourceId, std::shared_ptr<Resource>> taken;
  {
    std::lock_guard lock(mu_);
    // Swapping leaves the table empty at once, so a concurrent close cannot close a resource
    // twice.
    taken.swap(items_);
  }
  for (auto& [id, resource] : taken) resource->close();
}

std::vector<ResourceId> ResourceTable::Locked::ids() const {
  std::vector<ResourceId> list;
  for (const auto& [id, resource] : table_.items_) list.push_back(id);
  return list;
}

std::string_view ResourceTable::Locked::type_name(ResourceId id) const {
  auto found = table_.items_.find(id);
  return found == table_.items_.end() ? std::string_view() : found->second->type_name();
}

bool ResourceTable::Locked::close(ResourceId id) {
  auto found = table_.items_.find(id);
  if (found == table_.items_.end()) return false;
  std::shared_ptr<Resource> taken = std::move(found->second);
  table_.items_.erase(found);
  // The mutex is not recursive, so a close() reached from here must not call the table's own
  // locking methods.
  taken->close();
  return true;
}

}  // namespace orvik::framework
