// The state registry: at most one shared value per type, fetched by type from any thread.
//
// Before the application is built, registering a type twice is a programming error and stops the
// program; after the build (from the setup hook or later) a second registration is ignored and the
// first value stays. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <typeindex>
#include <typeinfo>

#include <vk/thread_annotations.hpp>

namespace webshell {

class StateRegistry {
 public:
  // Registers `value` under T. Before seal(): a second T aborts the process. After: answers false
  // and keeps the first value. A null pointer is a programming error (aborts).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return put(typeid(T), std::static_pointer_cast<void>(std::move(value)), typeid(T).name());
  }

  // The value registered under T, or null.
  template <class T>
  std::shared_ptr<T> try_get() const {
    return std::static_pointer_cast<T>(find(typeid(T)));
  }

  // The value registered under T; a missing T is a programming error and aborts with the type's name.
  template <class T>
  std::shared_ptr<T> get() const {
    auto v = find(typeid(T));
    if (!v) missing(typeid(T).name());
    return std::static_pointer_cast<T>(std::move(v));
  }

  // Marks the end of the build: from now on duplicates are ignored instead of fatal.
  void seal();
  bool sealed() const;

 private:
  bool put(std::type_index key, std::shared_ptr<void> value, const char* type_name);
  std::shared_ptr<void> find(std::type_index key) const;
  [[noreturn]] static void missing(const char* type_name);

  mutable vk::Mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> values_ TS_GUARDED_BY(mu_);
  bool sealed_ TS_GUARDED_BY(mu_) = false;
};

}  // namespace webshell
