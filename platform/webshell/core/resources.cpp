/*
 * Keeps resources in a table keyed by numeric id under one mutex, with a reverse map from resource
 * to id and a running pixel total for each page. add_for refuses a resource for a page that has
 * ended, or one whose pixels would pass kMaxPagePixels. close and end_page remove entries under
 * the lock, then call each removed resource's closed() after releasing it. get and close only see
 * entries that seen_by accepts for the reader.
 */
#include <webshell/resources.hpp>

#include <utility>
#include <vector>

namespace webshell {

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
  vk::MutexLock lock(mu_);
  return add_locked(std::move(resource));
}

vk::Result<ResourceId> ResourceTable::add_for(std::shared_ptr<Resource> resource, const PageLife* page,
                                              std::uint64_t pixels) {
  vk::MutexLock lock(mu_);
  if (!page) return add_locked(std::move(resource));
  // Checked under the lock that end_page() takes: nothing is added for a page after it ended.
  if (!page->alive()) return vk::error(page_gone_text());
  // operator[] inserts a zero total for a page that holds nothing yet.
  const std::uint64_t held = page_pixels_[page];
  // Comparing against the room left under the cap, rather than adding to held, avoids overflow:
  // with 30 pixels of room, 30 more pass and 31 are refused.
  if (pixels > kMaxPagePixels - held)
    return vk::error("the page's images hold " + std::to_string(held) + " pixels: " + std::to_string(pixels) +
                     " more pass the cap of " + std::to_string(kMaxPagePixels) + " pixels");
  return add_locked(std::move(resource), page, pixels);
}

// The caller holds mu_. Each add takes the next counter value as its id, and a null page leaves
// the pixel totals alone.
ResourceId ResourceTable::add_locked(std::shared_ptr<Resource> resource, const PageLife* page, std::uint64_t pixels) {
  const ResourceId id = next_++;
  ids_[resource.get()] = id;
  if (page) page_pixels_[page] += pixels;
  by_id_.emplace(id, Held{std::move(resource), page, pixels});
  return id;
}

void ResourceTable::forget_locked(const Held& held) {
  ids_.erase(held.resource.get());
  if (!held.page) return;
  auto it = page_pixels_.find(held.page);
  // The page's slot is removed once its total falls to zero.
  if (it != page_pixels_.end() && (it->second -= held.pixels) == 0) page_pixels_.erase(it);
}

ResourceId ResourceTable::id_of(const std::shared_ptr<Resource>& resource, const PageLife* page) {
  vk::MutexLock lock(mu_);
  // A resource already in the table keeps its first id and owner, so page only matters the first
  // time a resource is seen.
  if (auto it = ids_.find(resource.get()); it != ids_.end()) return it->second;
  // A page that has gone holds nothing new.
  return add_locked(resource, page && page->alive() ? page : nullptr);
}

std::shared_ptr<Resource> ResourceTable::get(ResourceId id, const PageLife* reader) const {
  vk::MutexLock lock(mu_);
  auto it = by_id_.find(id);
  // An unknown id and an id the reader may not see both give null, so the caller cannot tell them
  // apart.
  return it == by_id_.end() || !it->second.seen_by(reader) ? nullptr : it->second.resource;
}

bool ResourceTable::close(ResourceId id, const PageLife* reader) {
  std::shared_ptr<Resource> dropped;  // told and released after the lock: either may do anything
  {
    vk::MutexLock lock(mu_);
    auto it = by_id_.find(id);
    // False both for an unknown id and for an entry that seen_by rejects for this reader.
    if (it == by_id_.end() || !it->second.seen_by(reader)) return false;
    forget_locked(it->second);
    dropped = std::move(it->second.resource);
    by_id_.erase(it);
  }
  dropped->closed(id);
  return true;
}

// Removes every entry the page owns without any seen_by check, then erases the page's whole pixel
// total at once instead of subtracting entry by entry.
void ResourceTable::end_page(const PageLife* page) {
  std::vector<std::pair<ResourceId, std::shared_ptr<Resource>>> dropped;
  {
    vk::MutexLock lock(mu_);
    for (auto it = by_id_.begin(); it != by_id_.end();) {
      if (it->second.page != page) {
        ++it;
        continue;
      }
      ids_.erase(it->second.resource.get());
      dropped.emplace_back(it->first, std::move(it->second.resource));
      it = by_id_.erase(it);
    }
    page_pixels_.erase(page);
  }
  for (auto& [id, resource] : dropped) resource->closed(id);
}

}  // namespace webshell
