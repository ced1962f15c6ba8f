/*
 * Runs a callable on a newly created pthread with a chosen stack size and name, and blocks until
 * it ends. The ThreadJob handed to thread_main only points at the caller's name and body.
 */
#include "context_thread.hpp"

#include <pthread.h>


namespace vorkel::lib {
namespace {

struct ThreadJob {
  const char* name;
  const std::function<void()>* body;
};

void* thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  pthread_setname_np(pthread_self(), job->name);
  (*job->body)();
  return nullptr;
}

}  // namespace

vk::Result<void> run_on_own_thread(std::size_t stack_bytes, const char* name, const std::function<void()>& body) {
  ThreadJob job{name, &body};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int err = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (err == 0) err = pthread_create(&thread, &attr, &thread_main, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) return vk::errno_error(err);
  // Joining before returning keeps job and body, which live in this frame and the caller's, valid
  // for the thread's whole run.
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace vorkel::lib
