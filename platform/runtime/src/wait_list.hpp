// Waits parked in a list behind one lock: the shape AsyncMutex and Notifier share.
#pragma once

#include "vk/runtime/detail/parked.hpp"
#include "vk/thread_annotations.hpp"

#include <cstddef>
#include <list>
#include <memory>
#include <utility>
#include <vector>

namespace vk::runtime::detail {

// A node's own fields are guarded by the mutex of the list it is parked in.
template <class Node>
struct WaitList {
  vk::Mutex mutex;
  bool closed TS_GUARDED_BY(mutex) = false;  // takes no more waits
  std::list<std::shared_ptr<Node>> waits TS_GUARDED_BY(mutex);

  std::size_t size() TS_EXCLUDES(mutex) {
    vk::MutexLock lock(mutex);
    return waits.size();
  }
};

// Empties `waits` and answers the handlers parked in it, to be resumed once the lock is let go: a
// handler never runs under it. `unlist` tells each node that it left the list.
template <class Node, class Unlist>
auto take_parked(std::list<std::shared_ptr<Node>>& waits, Unlist unlist) {
  std::vector<typename decltype(Node::handler)::value_type> parked;
  for (auto& node : waits) {
    unlist(*node);
    if (node->handler) {
      parked.push_back(std::move(*node->handler));
      node->handler.reset();
    }
  }
  waits.clear();
  return parked;
}

// Closes `list` and wakes every wait parked in it with operation_aborted.
template <class Node, class Unlist>
void close_waits(WaitList<Node>& list, Unlist unlist) TS_EXCLUDES(list.mutex) {
  std::vector<typename decltype(Node::handler)::value_type> abandoned;
  {
    vk::MutexLock lock(list.mutex);
    list.closed = true;
    abandoned = take_parked(list.waits, unlist);
  }
  for (auto& h : abandoned) complete_aborted(std::move(h));
}

}  // namespace vk::runtime::detail
