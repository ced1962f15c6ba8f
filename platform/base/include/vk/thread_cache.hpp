// A per-thread object kept from call to call (scan buffers, spare blocks), one per call site.
//
// On Windows it is made on first use and never destroyed: mingw-w64's run time can free a thread's
// thread-local storage before it runs that thread's thread_local destructors, so a destructor there
// reads freed memory as the thread ends (seen: a pool of buffers and a COM pointer crashing a program
// at exit). What it holds is the thread's to the end, and the process's after. Elsewhere it is a plain
// thread_local, destroyed with its thread.
//
//   auto& scanner = vk::thread_cache<vk::json::Scanner, struct PageMessageScanner>();
#pragma once

namespace vk {

template <class T, class Site>
T& thread_cache() {
#ifdef _WIN32
  thread_local T* object = nullptr;
  if (object == nullptr) object = new T();
  return *object;
#else
  thread_local T object;
  return object;
#endif
}

}  // namespace vk
