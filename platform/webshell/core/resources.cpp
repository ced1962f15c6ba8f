#include <webshell/resources.hpp>

namespace webshell {

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
  vk::MutexLock lock(mu_);
  return add_locked(std::move(resource));
}

ResourceId ResourceTable::add_locked(std::shared_ptr<Resource> resource) {
  const ResourceId id = next_++;
  ids_[resource.get()] = id;
  by_id_.emplace(id, std::move(resource));
  return id;
}

ResourceId ResourceTable::id_of(const std::shared_ptr<Resource>& resource) {
  vk::MutexLock lock(mu_);
  if (auto it = ids_.find(resource.get()); it != ids_.end()) return it->second;
  return add_locked(resource);
}

std::shared_ptr<Resource> ResourceTable::get(ResourceId id) const {
  vk::MutexLock lock(mu_);
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

bool ResourceTable::close(ResourceId id) {
  std::shared_ptr<Resource> dropped;  // told and released after the lock: either may do anything
  {
    vk::MutexLock lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return false;
    ids_.erase(it->second.get());
    dropped = std::move(it->second);
    by_id_.erase(it);
  }
  dropped->closed(id);
  return true;
}

}  // namespace webshell
