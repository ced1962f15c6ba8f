// Native objects a page holds by number: images, menus and their items, tray icons.
//
// For each object the shell makes on a page's behalf it hands the page a resource id (a whole
// number from 1, never reused within a run); later calls name the object by it, and
// "plugin:resources|close" {rid} lets the page's hold go. An object lives while the table or anything
// else refers to it (a menu holding an item, a tray icon holding its menu), so closing an id never
// pulls an object out from under its other users. A page's tray icon is the exception: it is the
// page's alone, so closing its id takes it off the desktop. What a page made ends with that page: its
// ids are closed when it goes, and its images are capped in total pixels. A page (one document) finds
// only the ids held for it and for the program: another document's ids are as unknown to it as ids
// never handed out, whatever it knows of them.
//
// Thread-safe; the lock is held for the lookup only.
#pragma once

#include <vk/result.hpp>
#include <vk/thread_annotations.hpp>

#include <webshell/ipc.hpp>
#include <webshell/types.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace webshell {

using ResourceId = std::uint32_t;

// The pixels of the images one page holds at once (256 MiB of RGBA).
inline constexpr std::uint64_t kMaxPagePixels = std::uint64_t{1} << 26;

class Resource {
 public:
  virtual ~Resource() = default;
  // The table let go of the object held under `id`; called on the closing thread, no lock held.
  virtual void closed(ResourceId /*id*/) {}
};

// An image made by the image module ("plugin:image|new", "from_bytes", "from_path"). Immutable.
struct ImageResource : Resource {
  explicit ImageResource(RgbaImage pixels) : image(std::move(pixels)) {}
  const RgbaImage image;
};

class ResourceTable {
 public:
  // Held for the program: ended by close() only.
  ResourceId add(std::shared_ptr<Resource> resource);
  // Held for `page` (null: the program), closed when the page ends; `pixels` count against the
  // page's cap. An error past the cap, or when the page has already gone.
  vk::Result<ResourceId> add_for(std::shared_ptr<Resource> resource, const PageLife* page, std::uint64_t pixels = 0);
  // Closes every id held for `page`, which has gone.
  void end_page(const PageLife* page);
  // The id the table holds `resource` under; held anew for `page` under a fresh id once its old one
  // was closed.
  ResourceId id_of(const std::shared_ptr<Resource>& resource, const PageLife* page = nullptr);
  // Null when no object has that id, or `reader` (a page; null: the program) may not see it.
  std::shared_ptr<Resource> get(ResourceId id, const PageLife* reader = nullptr) const;
  // The object as a T. `kind` names T in the error: "resource 7 not found", "resource 7 is not <kind>".
  template <class T>
  vk::Result<std::shared_ptr<T>> get_as(ResourceId id, const char* kind, const PageLife* reader) const {
    auto any = get(id, reader);
    if (!any) return vk::error("resource " + std::to_string(id) + " not found");
    auto typed = std::dynamic_pointer_cast<T>(any);
    if (!typed) return vk::error("resource " + std::to_string(id) + " is not " + kind);
    return typed;
  }
  // Drops the table's hold; false when no object has that id that `reader` may see.
  bool close(ResourceId id, const PageLife* reader = nullptr);

 private:
  struct Held {
    std::shared_ptr<Resource> resource;
    const PageLife* page = nullptr;
    std::uint64_t pixels = 0;
    bool seen_by(const PageLife* reader) const { return !reader || !page || page == reader; }
  };
  ResourceId add_locked(std::shared_ptr<Resource> resource, const PageLife* page = nullptr,
                        std::uint64_t pixels = 0) TS_REQUIRES(mu_);
  void forget_locked(const Held& held) TS_REQUIRES(mu_);

  mutable vk::Mutex mu_;
  ResourceId next_ TS_GUARDED_BY(mu_) = 1;
  std::map<ResourceId, Held> by_id_ TS_GUARDED_BY(mu_);
  std::map<const Resource*, ResourceId> ids_ TS_GUARDED_BY(mu_);
  std::map<const PageLife*, std::uint64_t> page_pixels_ TS_GUARDED_BY(mu_);
};

}  // namespace webshell
