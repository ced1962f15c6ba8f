// The JavaScript producer's methods, its events and its end, on the JavaScript thread. A write is the
// one piece of work done here: its pixels go into the surface while its Buffer is certainly alive and
// unchanged, and its job only keeps its place in the order. When nothing is ahead of it, its
// completion goes straight into the same thread-safe function.
#include "producer_state.hpp"

#include <uv.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "dropping.hpp"
#include "node_values.hpp"

namespace zyr_strovane::node_producer {
namespace {

// Separate tags for the producer and surface externals made here. tagged_external is given the
// matching tag, so a surface cannot pass for a producer or the other way round.
constexpr napi_type_tag producer_tag = {0x7a79725f70726f64ULL, 0x756365725f737472ULL};
constexpr napi_type_tag surface_tag = {0x7a79725f73757266ULL, 0x6163655f73747276ULL};

// The uv_close callback, run after finish_on_main. If the cleanup hook cannot be removed, the
// handle's shared_ptr is kept, so the Producer stays alive for the hook that still runs at
// teardown. Otherwise the handle's reference is dropped here. The async context is destroyed only
// outside teardown.
void completion_closed(uv_handle_t* handle) {
  auto* held = static_cast<std::shared_ptr<Producer>*>(handle->data);
  Producer& producer = **held;
  bool hooked = false;  // a hook still registered runs at teardown on the producer: that stays
  if (producer.cleanup_handle != nullptr) {
    napi_status removed = napi_remove_async_cleanup_hook(producer.cleanup_handle);
    unowned(removed, "Cannot remove native producer cleanup");
    hooked = producer.hook_left = removed != napi_ok;
  }
  producer.cleanup_handle = nullptr;
  if (producer.async_context != nullptr && !producer.teardown) {
    unowned(napi_async_destroy(producer.env, producer.async_context), "Cannot destroy native producer async context");
  }
  producer.async_context = nullptr;
  delete reinterpret_cast<uv_async_t*>(handle);
  if (!hooked) delete held;
}

}  // namespace

// Runs once, and only after the worker is done and either "closed" was delivered or the
// environment is being torn down. finished is set before the join, so a nested call returns at
// once. The join ends the worker thread before the dispatcher is released and the completion
// handle closed.
void Producer::finish_on_main() {
  if (!done || !(closed_delivered || teardown) || finished) return;
  finished = true;
  if (worker.joinable()) worker.join();
  if (!teardown) {
    // The `closed` promise is never rejected: a failure to settle it can only be told unowned.
    napi_handle_scope scope;
    napi_status opened = napi_open_handle_scope(env, &scope);
    if (opened == napi_ok) {
      unowned(resolve_undefined(env, closed_deferred), "Cannot resolve native producer closed");
      unowned(napi_close_handle_scope(env, scope), "Cannot close native producer handle scope");
    } else {
      unowned(opened, "Cannot resolve native producer closed");
    }
  }
  {
    // The cleanup hook may already have released the main thread's reference. The flag, kept under
    // dispatch_mutex, makes the release happen once.
    vk::MutexLock lock(dispatch_mutex);
    if (!main_released) {
      main_released = true;
      unowned(napi_release_threadsafe_function(dispatcher, napi_tsfn_release), "Cannot release native producer dispatcher");
    }
  }
  // The handle is freed in completion_closed, on a later turn of the loop.
  uv_close(reinterpret_cast<uv_handle_t*>(completion), completion_closed);
}

namespace {

// The completion wake, on the JavaScript thread. A callback scope lets the promise reactions run.
void completion_woken_body(uv_async_t* handle) {
  Producer& producer = **static_cast<std::shared_ptr<Producer>*>(handle->data);
  napi_env env = producer.env;
  napi_handle_scope scope;
  // Teardown, a missing async context or a failed handle scope still finishes the producer, just
  // without scopes.
  if (producer.teardown || producer.async_context == nullptr || napi_open_handle_scope(env, &scope) != napi_ok) {
    producer.finish_on_main();
    return;
  }
  // Without a callback scope the promise reactions wait for the next turn of the loop.
  napi_value resource;
  napi_callback_scope callback_scope = nullptr;
  if (napi_create_object(env, &resource) != napi_ok ||
      napi_open_callback_scope(env, resource, producer.async_context, &callback_scope) != napi_ok) {
    // Failing to open a callback scope does not stop the finish. Any pending exception from the
    // failed call is cleared first.
    clear_pending(env);
    callback_scope = nullptr;
  }
  producer.finish_on_main();
  if (callback_scope != nullptr) {
    unowned(napi_close_callback_scope(env, callback_scope), "Cannot close native producer callback scope");
  }
  unowned(napi_close_handle_scope(env, scope), "Cannot close native producer handle scope");
}

void completion_woken(uv_async_t* handle) {
  dropping([&] { completion_woken_body(handle); });
}

// Called by the environment at teardown. A hook left registered after a failed removal only tries
// the removal again. Otherwise the producer is closed, and the dispatcher references are given up
// once each under dispatch_mutex: the worker's released, the main thread's aborted. finish_on_main
// then no longer needs the "closed" event.
void producer_cleanup_hook(napi_async_cleanup_hook_handle handle, void* data) noexcept {
  Producer& producer = *static_cast<Producer*>(data);
  // The environment waits for the hook's removal: tried once more.
  if (producer.hook_left) return unowned(napi_remove_async_cleanup_hook(handle), "Cannot remove native producer cleanup");
  producer.teardown = true;
  producer.request_close();
  {
    vk::MutexLock lock(producer.dispatch_mutex);
    producer.dispatcher_closed = true;
    if (!producer.worker_released) {
      producer.worker_released = true;
      unowned(napi_release_threadsafe_function(producer.dispatcher, napi_tsfn_release),
              "Cannot release native producer dispatcher");
    }
    if (!producer.main_released) {
      producer.main_released = true;
      unowned(napi_release_threadsafe_function(producer.dispatcher, napi_tsfn_abort),
              "Cannot release native producer dispatcher");
    }
  }
  dropping([&] { producer.finish_on_main(); });
}

void throw_type(napi_env env, const char* text) { napi_throw_type_error(env, nullptr, text); }

// Settles a job's promise. One whose error cannot be made is rejected without it, so that no
// caller waits for ever, and the text goes to standard error; a promise that cannot be settled at
// all is reported there too. No deferred: the producer's own job, which no caller waits for.
void settle(napi_env env, napi_deferred deferred, const std::string& text, napi_value value = nullptr) {
  if (deferred == nullptr) return;
  // Empty text means success: the promise is resolved with the value, or with undefined when there
  // is none.
  if (text.empty()) {
    unowned(value != nullptr ? napi_resolve_deferred(env, deferred, value) : resolve_undefined(env, deferred),
            "Cannot settle native producer operation");
    return;
  }
  napi_status rejected = reject_with(env, deferred, text);
  if (rejected == napi_ok) return;
  clear_pending(env);
  report_unowned(failure_text(("Cannot reject native producer operation with \"" + text + "\"").c_str(), rejected));
  napi_value undefined;
  napi_status bare = napi_get_undefined(env, &undefined);
  unowned(bare == napi_ok ? napi_reject_deferred(env, deferred, undefined) : bare, "Cannot settle native producer operation");
}

// READY settles the ready promise. COMPLETION settles a job's promise and frees its surface. Every
// other kind becomes a call to the JavaScript event handler.
void dispatch_delivery(napi_env env, napi_value on_event, Producer& producer, std::unique_ptr<Delivery> delivery) {
  switch (delivery->kind) {
    case READY:
      settle(env, producer.ready_deferred, delivery->text);
      return;
    case COMPLETION: {
      Job& job = *delivery->job;
      // admit_job never counts DISCARD jobs, so they are not uncounted here.
      if (job.op != DISCARD) {
        vk::MutexLock lock(producer.queue_mutex);
        producer.queued -= 1;
      }
      // The compare-exchange moves a surface only out of the expected state. A surface already
      // freed or in another use is left alone.
      if (job.op == WRITE && job.surface) {
        SurfaceUse writing = SurfaceUse::Writing;
        job.surface->use.compare_exchange_strong(writing, SurfaceUse::Free);
      }
      // A restore makes a consumed surface usable again, but not once the producer has closed.
      if (job.restore && !producer.closed && job.surface) {
        SurfaceUse consumed = SurfaceUse::Consumed;
        job.surface->use.compare_exchange_strong(consumed, SurfaceUse::Free);
      }
      napi_value value = nullptr;
      if (delivery->text.empty() && job.op == ACQUIRE) {
        // The external owns its own shared_ptr to the surface, which its finalizer frees when
        // JavaScript drops it.
        auto* held = new std::shared_ptr<Surface>(job.surface);
        napi_status made = napi_create_external(
            env, held, [](napi_env, void* d, void*) { delete static_cast<std::shared_ptr<Surface>*>(d); }, nullptr,
            &value);
        if (made != napi_ok) {
          delete held;
        } else {
          made = napi_type_tag_object(env, value, &surface_tag);  // the external's finalizer owns `held`
        }
        if (made != napi_ok) {
          clear_pending(env);
          // JavaScript never gets this surface: it goes back for the next acquisition.
          producer.give_back(job.surface);
          settle(env, job.deferred, failure_text("Cannot create native surface", made));
          return;
        }
      }
      settle(env, job.deferred, delivery->text, value);
      return;
    }
    default: {
      static const char* const types[] = {"message", "error", "closed"};
      const char* type = types[delivery->kind - MESSAGE_EVENT];
      ObjectBuilder object(env);
      object.string("type", type);
      if (!delivery->text.empty()) object.string("text", delivery->text);
      napi_status status = object.status;
      if (!object.ok) {
        clear_pending(env);
      } else if (on_event != nullptr) {
        napi_value undefined, ignored;
        status = napi_get_undefined(env, &undefined);
        if (status == napi_ok) status = napi_call_function(env, undefined, on_event, 1, &object.object, &ignored);
        if (status != napi_ok && exception_pending(env)) {
          status = napi_ok;  // the handler had the event and threw
          clear_pending(env);
          // A throwing handler is reported on standard error only when ZYR_STROVANE_DIAGNOSTICS is
          // exactly "1".
          const char* diagnostics = std::getenv("ZYR_STROVANE_DIAGNOSTICS");
          if (diagnostics != nullptr && std::strcmp(diagnostics, "1") == 0) {
            std::fputs("ZYR native producer event callback threw; delivery continues\n", stderr);
          }
        }
      }
      // An event that cannot be built or delivered ends the producer with that text; "closed"
      // still ends it below.
      if (status != napi_ok) {
        producer.delivery_lost(failure_text((std::string("Cannot deliver native producer ") + type + " event").c_str(),
                                            status) +
                               (delivery->text.empty() ? "" : " (" + delivery->text + ")"));
      }
      // Reaching "closed", even when its delivery failed, lets finish_on_main proceed once the
      // worker is done.
      if (delivery->kind == CLOSED_EVENT) {
        producer.closed_delivered = true;
        producer.finish_on_main();
      }
      return;
    }
  }
}

// The dispatcher's call. The Delivery is owned from here, so it is freed on every path. N-API
// passes a null env while the function is being torn down with items still queued; the item is
// then only freed.
void dispatch_producer_event(napi_env env, napi_value on_event, void* context, void* data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  if (env == nullptr) return;
  dropping([&] { dispatch_delivery(env, on_event, *static_cast<Producer*>(context), std::move(delivery)); });
}

// Argument readers.
bool string(napi_env env, napi_value value, size_t limit, std::string& out) {
  napi_valuetype type;
  size_t length = 0;
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_string ||
      napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok || length >= limit) {
    return false;
  }
  size_t copied = 0;
  std::string buffer(length + 1, '\0');
  if (napi_get_value_string_utf8(env, value, buffer.data(), buffer.size(), &copied) != napi_ok || copied != length) {
    return false;
  }
  out.assign(buffer.data(), length);
  return out.find('\0') == std::string::npos;
}

// A written job with nothing queued or running ahead of it, on an open producer, completes here
// instead of waiting for a turn of the worker: completions still reach JavaScript in order, through
// the one thread-safe function. The end of the producer waits for the caller's pixels_mutex, so it
// cannot emit "closed" before this completion. False: queue the job.
bool complete_write_now(Producer& producer, std::unique_ptr<Job>& job) {
  // dispatch_mutex is taken before queue_mutex. The job is left for the worker in any of these
  // cases: something is queued or running, the producer is closed, the dispatcher is closed or
  // released, or the deadline has passed. This keeps completions in order.
  vk::MutexLock dispatch_lock(producer.dispatch_mutex);
  vk::MutexLock lock(producer.queue_mutex);
  if (producer.closed || producer.batch_running || !producer.jobs.empty() ||
      producer.dispatcher_closed || producer.worker_released || Clock::now() >= job->deadline) {
    return false;
  }
  auto delivery = std::make_unique<Delivery>();
  delivery->kind = COMPLETION;
  delivery->job = std::move(job);
  // Non-blocking, so the JavaScript thread never waits on its own dispatcher's queue.
  if (napi_call_threadsafe_function(producer.dispatcher, delivery.get(), napi_tsfn_nonblocking) == napi_ok) {
    delivery.release();
    return true;
  }
  job = std::move(delivery->job);  // the queue is full: the worker completes it in its turn
  return false;
}

// Takes a job into the queue's count and its surface out of use: its promise, or null after
// throwing for a closed producer, a full queue or a busy surface.
napi_value admit_job(napi_env env, Producer& producer, Job& job) TS_REQUIRES(producer.queue_mutex) {
  if (producer.closed) {
    throw_type(env, "Native producer closed");
    return nullptr;
  }
  if (job.op != DISCARD && producer.queued >= producer.max_queued) {
    throw_type(env, "Native producer operation queue is full");
    return nullptr;
  }
  if (job.surface) {
    SurfaceUse expected = SurfaceUse::Free;
    const SurfaceUse next = job.op == WRITE ? SurfaceUse::Writing : SurfaceUse::Consumed;
    if (!job.surface->use.compare_exchange_strong(expected, next)) {
      throw_type(env, "Native surface is busy or already consumed");
      return nullptr;
    }
  }
  napi_value promise;
  if (napi_create_promise(env, &job.deferred, &promise) != napi_ok) {
    if (job.surface) job.surface->use = SurfaceUse::Free;  // taken just above
    if (!exception_pending(env)) throw_type(env, "Cannot create native producer promise");
    return nullptr;
  }
  // The deadline starts at admission: a timeout_ms of 5000 gives now plus five seconds.
  job.deadline = Clock::now() + std::chrono::milliseconds(producer.timeout_ms);
  if (job.op != DISCARD) producer.queued += 1;
  return promise;
}

napi_value queue_job(napi_env env, Producer& producer, std::unique_ptr<Job> job) {
  vk::MutexLock lock(producer.queue_mutex);
  napi_value promise = admit_job(env, producer, *job);
  if (promise == nullptr) return nullptr;
  producer.jobs.push_back(std::move(job));
  lock.unlock();
  // The worker is woken after the lock is released, so it does not wake only to block on
  // queue_mutex.
  producer.changed.notify_all();
  return promise;
}

// A write puts the pixels into its surface here, before JavaScript can change, detach or drop its
// Buffer, and queues a job that keeps its place in the order of completions.
napi_value queue_write(napi_env env, Producer& producer, std::unique_ptr<Job> job, const uint8_t* pixels,
                       size_t stride) {
  // pixels_mutex is held across the upload and the direct completion, so the producer's end cannot
  // pass while the Buffer is read or the completion dispatched. queue_mutex is dropped during the
  // upload, which may wait up to timeout_ms.
  vk::MutexLock pixels_lock(producer.pixels_mutex);
  vk::MutexLock lock(producer.queue_mutex);
  napi_value promise = admit_job(env, producer, *job);
  if (promise == nullptr) return nullptr;
  lock.unlock();
  zyr_strovane_surface& surface = *job->surface->surface;
  job->uploaded = false;
  // Once the surfaces are gone, no upload is tried, and the job goes to the worker with uploaded
  // false.
  if (!producer.surfaces_gone) {
    vk::Result<void> uploaded = upload_bgra(surface, pixels, stride, producer.timeout_ms);
    job->uploaded = uploaded.ok();
    if (!uploaded.ok()) {
      // The failure is recorded where the client's polls report it, under the client mutex that
      // guards last_error.
      vk::MutexLock client_lock(surface.client->mutex);
      surface.client->last_error = uploaded.error();
    }
  }
  if (job->uploaded && complete_write_now(producer, job)) return promise;
  lock.lock();
  producer.jobs.push_back(std::move(job));
  lock.unlock();
  producer.changed.notify_all();
  return promise;
}

// Failure of createProducer after the dispatcher exists: nothing will run, nothing is waited for.
void abandon(Producer& producer) {
  producer.closed = true;
  producer.done = true;
  producer.teardown = true;
  producer.finished = true;
  {
    vk::MutexLock lock(producer.dispatch_mutex);
    producer.worker_released = producer.main_released = producer.dispatcher_closed = true;
  }
  unowned(napi_release_threadsafe_function(producer.dispatcher, napi_tsfn_release), "Cannot release native producer dispatcher");
  unowned(napi_release_threadsafe_function(producer.dispatcher, napi_tsfn_abort), "Cannot release native producer dispatcher");
}

// Reads the endpoint (under 4096 bytes), the queue limit (1 to 65536), the time-out in
// milliseconds (1 to 4294967295) and the event handler. It then makes, in order: the ready and
// closed promises, the tagged native external, the dispatcher, the completion handle, the async
// context and cleanup hook, and last the worker thread.
napi_value create_producer(napi_env env, napi_callback_info info) {
  const char* invalid = "Invalid native producer options";
  auto argv = open_call<4>(env, info, invalid);
  uint64_t max_queued = 0, timeout_ms = 0;
  std::string endpoint;
  napi_valuetype type;
  if (!string(env, argv[0], 4096, endpoint) || !read_integer(env, argv[1], 1, 65536, max_queued) ||
      !read_integer(env, argv[2], 1, 4294967295.0, timeout_ms) || napi_typeof(env, argv[3], &type) != napi_ok ||
      type != napi_function) {
    throw_type(env, invalid);
    return nullptr;
  }
  auto producer = std::make_shared<Producer>();
  producer->env = env;
  producer->endpoint = endpoint;
  producer->max_queued = static_cast<uint32_t>(max_queued);
  producer->timeout_ms = static_cast<uint32_t>(timeout_ms);

  const char* no_dispatcher = "Cannot create native producer dispatcher";
  napi_value native, ready, closed;
  if (napi_create_promise(env, &producer->ready_deferred, &ready) != napi_ok ||
      napi_create_promise(env, &producer->closed_deferred, &closed) != napi_ok) {
    if (!exception_pending(env)) throw_type(env, no_dispatcher);
    return nullptr;
  }
  // The external holds one shared_ptr to the producer, which its finalizer frees when JavaScript
  // drops the native object.
  auto* held = new std::shared_ptr<Producer>(producer);
  if (napi_create_external(
          env, held, [](napi_env, void* d, void*) { delete static_cast<std::shared_ptr<Producer>*>(d); }, nullptr,
          &native) != napi_ok) {
    delete held;
    throw_type(env, no_dispatcher);
    return nullptr;
  }
  ObjectBuilder result(env);
  result.value("native", native).value("ready", ready).value("closed", closed);
  if (napi_type_tag_object(env, native, &producer_tag) != napi_ok || !result.ok) {
    if (!exception_pending(env)) throw_type(env, no_dispatcher);
    return nullptr;
  }

  napi_value name;
  auto* finalize_data = new std::shared_ptr<Producer>(producer);
  // The queue holds max_queued + 4 items, so 8 gives 12. The initial thread count is 2: the
  // worker's reference and the main thread's, each released on its own. The raw producer context
  // stays valid because finalize_data keeps a reference until the dispatcher is finalized.
  if (napi_create_string_utf8(env, "ZYR native producer", NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_create_threadsafe_function(
          env, argv[3], nullptr, name, max_queued + 4, 2, finalize_data,
          [](napi_env, void* d, void*) { delete static_cast<std::shared_ptr<Producer>*>(d); }, producer.get(), dispatch_producer_event,
          &producer->dispatcher) != napi_ok) {
    delete finalize_data;
    // No dispatcher exists yet, so abandon, which releases it, is not used.
    producer->closed = producer->done = true;
    throw_type(env, no_dispatcher);
    return nullptr;
  }
  uv_loop_s* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || loop == nullptr) {
    abandon(*producer);
    throw_type(env, "Cannot find native producer event loop");
    return nullptr;
  }
  producer->completion = new uv_async_t;
  if (uv_async_init(loop, producer->completion, completion_woken) != 0) {
    delete producer->completion;
    producer->completion = nullptr;
    abandon(*producer);
    throw_type(env, "Cannot create native producer completion handle");
    return nullptr;
  }
  // A third shared_ptr, owned by the handle and dropped in completion_closed.
  producer->completion->data = new std::shared_ptr<Producer>(producer);
  // From here on the handle exists, so each failure also closes it, and completion_closed frees
  // it.
  auto close_completion = [&] {
    abandon(*producer);
    uv_close(reinterpret_cast<uv_handle_t*>(producer->completion), completion_closed);
  };
  if (napi_async_init(env, nullptr, name, &producer->async_context) != napi_ok) {
    producer->async_context = nullptr;
    close_completion();
    throw_type(env, "Cannot create native producer completion handle");
    return nullptr;
  }
  if (napi_add_async_cleanup_hook(env, producer_cleanup_hook, producer.get(), &producer->cleanup_handle) != napi_ok) {
    producer->cleanup_handle = nullptr;
    close_completion();
    throw_type(env, "Cannot register native producer cleanup");
    return nullptr;
  }
  try {
    // The thread holds its own reference, so the producer outlives every JavaScript handle until
    // run returns.
    producer->worker = std::thread([owner = producer] { owner->run(); });
  } catch (const std::system_error& e) {
    close_completion();
    throw_type(env, e.what());
    return nullptr;
  }
  return result.object;
}

// argv[0] is the producer and argv[1] the operation, from 0 to 5. SUBMIT_LATEST runs as SUBMIT
// with latest set. Surface operations need a surface whose owner is this producer.
napi_value producer_command(napi_env env, napi_callback_info info) {
  // Each command checks its own count further down.
  auto argv = open_call<5>(env, info, "Expected native producer command", 2, SIZE_MAX);
  const size_t argc = argv.count;
  auto* held = tagged_external<std::shared_ptr<Producer>>(env, argv[0], producer_tag);
  uint64_t op = 0;
  if (held == nullptr || !*held || !read_integer(env, argv[1], 0, 5, op)) {
    throw_type(env, "Invalid native producer command");
    return nullptr;
  }
  Producer& producer = **held;
  auto job = std::make_unique<Job>();
  job->op = op == SUBMIT_LATEST ? SUBMIT : static_cast<uint32_t>(op);
  job->latest = op == SUBMIT_LATEST;
  if (op == WRITE || op == SUBMIT || op == DISCARD || op == SUBMIT_LATEST) {
    auto* surface = argc < 3 ? nullptr : tagged_external<std::shared_ptr<Surface>>(env, argv[2], surface_tag);
    if (surface == nullptr || !*surface || (*surface)->owner.lock().get() != &producer) {
      throw_type(env, "Native surface does not belong to this producer");
      return nullptr;
    }
    job->surface = *surface;
  }
  switch (op) {
    case ACQUIRE: {
      uint64_t width = 0, height = 0;
      if (argc < 4 || !read_integer(env, argv[2], 1, 16384, width) || !read_integer(env, argv[3], 1, 16384, height)) {
        throw_type(env, "Invalid native surface dimensions");
        return nullptr;
      }
      job->width = static_cast<uint32_t>(width);
      job->height = static_cast<uint32_t>(height);
      break;
    }
    case WRITE: {
      bool is_buffer = false;
      void* data = nullptr;
      size_t length = 0;
      uint64_t stride = 0;
      const Surface& surface = *job->surface;
      // Every row but the last needs a full stride; the last needs only its pixels. Width 2,
      // height 3 and stride 16 need (3 - 1) × 16 + 8 = 40 bytes. The stride reader's minimum is
      // the row's byte count.
      uint64_t row_bytes = uint64_t{surface.width} * 4;
      if (argc != 5 || napi_is_buffer(env, argv[3], &is_buffer) != napi_ok || !is_buffer ||
          napi_get_buffer_info(env, argv[3], &data, &length) != napi_ok ||
          !read_integer(env, argv[4], static_cast<double>(row_bytes), 4294967295.0, stride) ||
          length < (uint64_t{surface.height} - 1) * stride + row_bytes) {
        throw_type(env, "CPU pixels require a Buffer with valid stride and byte length");
        return nullptr;
      }
      // Writes return here, with their pixels copied before JavaScript runs again.
      return queue_write(env, producer, std::move(job), static_cast<const uint8_t*>(data), stride);
    }
    case SUBMIT:
    case SUBMIT_LATEST:
      // Frame IDs run from 1 to 2^53 - 1, the largest integer a JavaScript number holds exactly.
      // Metadata must be under 16384 bytes.
      if (argc != 5 || !read_integer(env, argv[3], 1, 9007199254740991.0, job->frame_id) ||
          !string(env, argv[4], 16384, job->text)) {
        throw_type(env, "Invalid native frame ID or metadata");
        return nullptr;
      }
      break;
    case MESSAGE_OP:
      if (argc < 3 || !string(env, argv[2], 16384, job->text)) {
        throw_type(env, "Native control JSON exceeds the UTF-8 limit");
        return nullptr;
      }
      break;
    default:
      break;
  }
  return queue_job(env, producer, std::move(job));
}

napi_value close_producer(napi_env env, napi_callback_info info) {
  const char* invalid = "Expected native producer";
  auto argv = open_call<1>(env, info, invalid);
  auto* held = tagged_external<std::shared_ptr<Producer>>(env, argv[0], producer_tag);
  if (held == nullptr || !*held) {
    throw_type(env, invalid);
    return nullptr;
  }
  (*held)->request_close();
  // Returning null from the callback gives JavaScript undefined.
  return nullptr;
}

}  // namespace
}  // namespace zyr_strovane::node_producer

namespace zyr_strovane {

bool register_node_producer(napi_env env, napi_value exports) {
  const napi_property_descriptor methods[] = {
      {"createProducer", nullptr, guarded_method<node_producer::create_producer, true>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"producerCommand", nullptr, guarded_method<node_producer::producer_command, true>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"closeProducer", nullptr, guarded_method<node_producer::close_producer, true>, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  // False when the three methods cannot be defined on the exports.
  return napi_define_properties(env, exports, sizeof methods / sizeof methods[0], methods) == napi_ok;
}

}  // namespace zyr_strovane
