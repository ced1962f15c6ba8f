/*
 * Holds one shared value per type key under a mutex. Before seal() is called, putting a second
 * value for the same key aborts the program; after it, put returns false and the first value
 * stays. A null value aborts too, and so does missing; find gives null for a key that has no
 * value.
 */
#include <webshell/state.hpp>

#include <cstdio>
#include <cstdlib>

namespace webshell {

void StateRegistry::seal() {
  vk::MutexLock lock(mu_);
  sealed_ = true;
}

bool StateRegistry::sealed() const {
  vk::MutexLock lock(mu_);
  return sealed_;
}

bool StateRegistry::put(std::type_index key, std::shared_ptr<void> value, const char* type_name) {
  if (!value) {
    std::fprintf(stderr, "state of type %s managed as a null pointer\n", type_name);
    std::abort();
  }
  vk::MutexLock lock(mu_);
  auto [it, inserted] = values_.try_emplace(key, std::move(value));
  if (inserted) return true;
  if (!sealed_) {
    // A duplicate during assembly is a wiring bug: stop before anything runs on a half-built app.
    std::fprintf(stderr, "state of type %s is already managed\n", type_name);
    std::abort();
  }
  return false;
}

std::shared_ptr<void> StateRegistry::find(std::type_index key) const {
  vk::MutexLock lock(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : it->second;
}

void StateRegistry::missing(const char* type_name) {
  std::fprintf(stderr, "state of type %s is not managed\n", type_name);
  std::abort();
}

}  // namespace webshell
