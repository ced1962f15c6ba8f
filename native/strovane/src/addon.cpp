// The Node-API module: budgets and receivers for JavaScript. Every function here runs on the
// JavaScript thread unless it says otherwise. Arguments are copied into plain C++ first; the
// receiver works off the JavaScript thread and its events come back through one thread-safe
// function, converted to objects in `dispatch`. No exception leaves this file.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "event_names.hpp"
#include "node_values.hpp"
#include "platform.hpp"
#include "producer_node.hpp"
#include "receiver.hpp"

namespace zyr_strovane {
namespace {

// Distinct tags so that one kind of external is never taken for another.
constexpr napi_type_tag budget_tag = {0x7a79725f62756467ULL, 0x65745f7374726f76ULL};
// Checked by receiver_argument, so a budget external passed where a receiver is expected fails the
// check.
constexpr napi_type_tag receiver_tag = {0x7a79725f72656365ULL, 0x697665725f737472ULL};

// The deferred settles the promise returned by close(). The strong reference on the owner external
// keeps the receiver alive until settle_close deletes it.
struct CloseOperation {
  napi_deferred deferred = nullptr;
  napi_ref reference = nullptr;
};

// JavaScript-side state of one receiver; shared by the owner external and the completion.
struct NodeReceiver {
  std::shared_ptr<Receiver> receiver;
  napi_env env = nullptr;
  // Set by napi_add_async_cleanup_hook and used by receiver_done_finalized to remove the hook. It
  // stays null when registration failed, so no removal is attempted.
  napi_async_cleanup_hook_handle cleanup_handle = nullptr;
  // Called once by the listener's end callback; completion_call then finishes the receiver on the
  // JavaScript thread.
  napi_threadsafe_function completion = nullptr;
  napi_threadsafe_function events = nullptr;
  napi_ref on_event = nullptr;  // for the final overflow report
  // Set by the clean-up hook or by an abandoned setup. From then on, close failures go to standard
  // error instead of to a promise.
  bool teardown = false;
  // Makes receiver_finish_on_main run its work only once, whether close() or the completion gets
  // there first.
  bool finished = false;
  bool close_requested = false;
  bool hook_left = false;  // finished, but its clean-up hook could not be removed
  // Why an event could not be queued (any thread): a full queue or another status.
  std::atomic<napi_status> queue_failure{napi_ok};
  std::unique_ptr<CloseOperation> close_operation;
};

// Queues events without blocking, so a full queue makes the caller's thread see failed instead of
// stalling. The status is stored in the shared queue_failure for the final overflow report.
class NodeDispatcher final : public EventDispatcher {
 public:
  NodeDispatcher(napi_threadsafe_function f, std::atomic<napi_status>& failed_with) : function(f), failure(failed_with) {}
  // Any thread.
  Status call(Event* event) override {
    napi_status status = napi_call_threadsafe_function(function, event, napi_tsfn_nonblocking);
    if (status == napi_ok) return Status::ok;
    if (status == napi_closing) return Status::closing;
    failure = status;
    return Status::failed;
  }
  // Aborting makes later calls on the function return napi_closing, which call maps to
  // Status::closing.
  void release(bool abort) override {
    unowned(napi_release_threadsafe_function(function, abort ? napi_tsfn_abort : napi_tsfn_release),
            "Cannot release strovane event dispatcher");
  }

 private:
  napi_threadsafe_function function;
  std::atomic<napi_status>& failure;
};

void throw_error(napi_env env, const char* text) { napi_throw_error(env, nullptr, text); }

// Returns null with a TypeError pending for a value that is not a receiver external, and also for
// one whose shared pointer is empty.
std::shared_ptr<NodeReceiver>* receiver_argument(napi_env env, napi_value value) {
  auto* owner = tagged_external<std::shared_ptr<NodeReceiver>>(env, value, receiver_tag);
  if (owner == nullptr || !*owner) {
    napi_throw_type_error(env, nullptr, "Invalid native receiver");
    return nullptr;
  }
  return owner;
}

// An event that JavaScript will not see is not lost silently: a frame fails its connection (and
// goes back to its ledger, so the connection still drains); another event fails its connection
// while that is live, else the receiver; a lost "failed" goes to standard error.
void event_lost(Receiver& receiver, std::unique_ptr<Event> event, const std::string& text) {
  // handed_over is cleared because the frame may already have passed hand_over before the handler
  // call failed.
  if (event->type == EventType::frame) {
    event->handed_over = false;
    undeliverable(*event, text);
    return;
  }
  // A lost failed event is never routed back to the receiver. Any other event goes to
  // receiver.event_lost, and when that returns false the text goes to standard error, with the
  // event's own text in parentheses.
  if (event->type == EventType::failed || !receiver.event_lost(event->connection_id, text)) {
    report_unowned(text + (event->text.empty() ? "" : " (" + event->text + ")"));
  }
}

// The dispatcher's call-back: owns the event.
void dispatch_event(napi_env env, napi_value on_event, Receiver& receiver, std::unique_ptr<Event> event) {
  // With no environment or handler nothing is reported; the event is only freed when its
  // unique_ptr goes out of scope.
  if (env == nullptr || on_event == nullptr) return;
  bool frame = event->type == EventType::frame;
  // A frame that frame_dispatchable refuses is dropped before any JavaScript value is made.
  if (frame && !frame_dispatchable(*event)) return;
  ObjectBuilder object(env);
  object.string("type", event_name(event->type));
  if (event->connection_id != 0) object.number("connectionId", static_cast<double>(event->connection_id));
  if (frame) {
    object.number("frameId", static_cast<double>(event->packet.frame_id))
        .number("deliveryId", static_cast<double>(event->delivery_id))
        .number("width", event->packet.width)
        .number("height", event->packet.height)
        .number("stride", event->packet.stride)
        .string("metadata", packet_text(event->packet))
        .string("transport", "shared-texture")
        .boolean("sourceKeyedMutex", event->source_keyed_mutex);
    uint64_t handle = event->handle;  // little-endian on every supported processor
    napi_value buffer;
    // The handle is copied into an eight-byte Buffer, the only form get_adapter accepts. On
    // failure the pending exception is cleared before the frame is reported lost.
    if (napi_status made = napi_create_buffer_copy(env, sizeof handle, &handle, nullptr, &buffer); made != napi_ok) {
      clear_pending(env);
      event_lost(receiver, std::move(event), failure_text("Cannot allocate strovane handle buffer", made));
      return;
    }
    object.value("handle", buffer);
    // An empty presentation adapter ID reaches JavaScript as null, not as an empty string.
    if (event->presentation_adapter_id.empty()) {
      object.null("presentationAdapterId");
    } else {
      object.string("presentationAdapterId", event->presentation_adapter_id);
    }
    object.string("adapterId", event->adapter_id);
  } else if (event->type == EventType::connected) {
    object.number("pid", event->pid);
  } else if (!event->text.empty() || event->type == EventType::message) {
    object.string("text", event->text);
  }
  // Frames use "Cannot create" and other events "Cannot deliver", followed by the event's name and
  // "event".
  const std::string what = std::string(frame ? "Cannot create strovane " : "Cannot deliver strovane ") +
                          event_name(event->type) + " event";
  // ObjectBuilder keeps the failing status; the pending exception is cleared, and the event is
  // lost instead of delivered half-built.
  if (!object.ok) {
    clear_pending(env);
    event_lost(receiver, std::move(event), failure_text(what.c_str(), object.status));
    return;
  }
  // hand_over is tried only once the object is complete. When it refuses, the frame is dropped
  // without calling the handler.
  if (frame && !hand_over(*event)) return;
  napi_value global;
  napi_value ignored;
  // The handler is called with the global object as its receiver and the event object as its one
  // argument.
  napi_status called = napi_get_global(env, &global);
  if (called == napi_ok) called = napi_call_function(env, global, on_event, 1, &object.object, &ignored);
  // A throw from the handler stays pending: Node.js reports it as uncaught, and the handler had
  // the event. Otherwise JavaScript never saw it.
  if (called != napi_ok && !exception_pending(env)) {
    event_lost(receiver, std::move(event),
               failure_text(frame ? "Cannot call the strovane event handler" : what.c_str(), called));
  }
}

void dispatch(napi_env env, napi_value on_event, void* context, void* data) {
  // The event is owned from entry, so it is freed on every path, including a null context.
  // dropping keeps any exception inside the callback.
  std::unique_ptr<Event> event(static_cast<Event*>(data));
  if (context == nullptr) return;
  Receiver& receiver = *static_cast<NodeReceiver*>(context)->receiver;
  dropping([&] { dispatch_event(env, on_event, receiver, std::move(event)); });
}

// Settles a pending close(): resolved, or rejected with `failure` (the receiver's own clean-up
// failed) or with the failure to release the close's reference. A failure with no close to
// reject, or at teardown, whose promises go with the environment, is reported unowned.
void settle_close(NodeReceiver& node, std::string failure = {}) {
  if (!node.close_operation) {
    if (!failure.empty()) report_unowned(failure);
    return;
  }
  // The reference is deleted whatever the outcome. Its failure becomes the rejection only when no
  // earlier failure was given.
  napi_status released = napi_delete_reference(node.env, node.close_operation->reference);
  if (failure.empty() && released != napi_ok) {
    failure = failure_text("Cannot release native receiver close operation", released);
  }
  if (node.teardown) {
    if (!failure.empty()) report_unowned(failure);
  } else {
    napi_handle_scope scope;
    // The handle scope bounds the values made while resolving or rejecting, because this can run
    // from callbacks and finalizers as well as from close().
    napi_status opened = napi_open_handle_scope(node.env, &scope);
    if (opened == napi_ok) {
      napi_deferred deferred = node.close_operation->deferred;
      unowned(failure.empty() ? resolve_undefined(node.env, deferred) : reject_with(node.env, deferred, failure),
              "Cannot settle native receiver close");
      unowned(napi_close_handle_scope(node.env, scope), "Cannot close strovane handle scope");
    } else {
      unowned(opened, "Cannot settle native receiver close");
    }
  }
  // Cleared on every path, so a later call finds no close and can only report.
  node.close_operation.reset();
}

void receiver_finish_on_main(NodeReceiver& node) {
  Receiver& receiver = *node.receiver;
  // Nothing happens until the listener is done. The listener thread is joined before the
  // completion is released, then the close is settled and the owner share dropped.
  if (!receiver.listener_done() || node.finished) return;
  node.finished = true;
  receiver.join_listener();
  napi_status released = napi_release_threadsafe_function(node.completion, napi_tsfn_release);
  settle_close(node, released == napi_ok ? "" : failure_text("Cannot release native receiver completion", released));
  receiver.release_owner_share();
}

// Completion finalizer: the receiver has finished; Node.js may now end the environment.
void receiver_done_finalized(napi_env, void* data, void*) {
  auto* held = static_cast<std::shared_ptr<NodeReceiver>*>(data);
  if ((*held)->cleanup_handle != nullptr) {
    napi_status removed = napi_remove_async_cleanup_hook((*held)->cleanup_handle);
    // A hook still registered runs at teardown on what it was given: that stays.
    if (removed != napi_ok) {
      (*held)->hook_left = true;
      return unowned(removed, "Cannot remove native receiver cleanup");
    }
  }
  // Dropping this share may destroy the NodeReceiver once the owner and events shares are gone
  // too.
  delete held;
}

// Dispatcher finalizer: every queued event has been handled. An overflow is reported last.
void events_finalized(napi_env env, void* data, void*) {
  auto* held = static_cast<std::shared_ptr<NodeReceiver>*>(data);
  NodeReceiver& node = **held;
  // The report is made only after an overflow, outside teardown, and with a live environment.
  if (node.receiver->event_overflow() && !node.teardown && env != nullptr) dropping([&] {
    napi_handle_scope scope;
    napi_value on_event;
    if (napi_open_handle_scope(env, &scope) == napi_ok) {
      if (napi_get_reference_value(env, node.on_event, &on_event) == napi_ok && on_event != nullptr) {
        ObjectBuilder object(env);
        // napi_queue_full gives the overflow text; any other status stored by NodeDispatcher::call
        // is named through failure_text.
        napi_status refused = node.queue_failure;
        object.string("type", event_name(EventType::failed))
            .string("text", refused == napi_queue_full ? std::string("Strovane event queue overflowed")
                                                       : failure_text("Cannot queue strovane event", refused));
        napi_value global, ignored;
        // Nothing is left to tell when the report cannot be made; a throw from the handler stays
        // pending for Node.js to report.
        if (!object.ok || napi_get_global(env, &global) != napi_ok ||
            napi_call_function(env, global, on_event, 1, &object.object, &ignored) != napi_ok) {
          // Only an exception left by building the object is cleared; one thrown by the handler
          // stays pending.
          if (!object.ok) clear_pending(env);
        }
      }
      unowned(napi_close_handle_scope(env, scope), "Cannot close strovane handle scope");
    }
  });
  // The handler reference is deleted only after the report, which needs it.
  if (node.on_event != nullptr && env != nullptr) {
    unowned(napi_delete_reference(env, node.on_event), "Cannot release strovane event handler");
  }
  node.on_event = nullptr;
  delete held;
}

void completion_call(napi_env env, napi_value, void* context, void*) {
  if (env == nullptr) return;
  // context is the NodeReceiver pointer given at creation. A null env means the function is being
  // torn down, and nothing is done.
  dropping([&] { receiver_finish_on_main(*static_cast<NodeReceiver*>(context)); });
}

void cleanup_hook(napi_async_cleanup_hook_handle handle, void* arg) {
  auto& node = *static_cast<NodeReceiver*>(arg);
  // The environment waits for the hook's removal: tried once more.
  if (node.hook_left) return unowned(napi_remove_async_cleanup_hook(handle), "Cannot remove native receiver cleanup");
  // teardown is set first, so any close failure goes to standard error. The receiver is stopped
  // and its dispatcher released before the listener is joined, and only then is it finished.
  node.teardown = true;
  dropping([&] {
    node.receiver->stop();
    node.receiver->release_event_dispatcher();
    node.receiver->join_listener();
    receiver_finish_on_main(node);
  });
}

void owner_finalized(napi_env, void* data, void*) {
  auto* owner = static_cast<std::shared_ptr<NodeReceiver>*>(data);
  // Collecting the owner only stops the receiver and gives back its dispatcher; joining and
  // finishing are left to the completion or the clean-up hook.
  dropping([&] {
    (*owner)->receiver->stop();
    (*owner)->receiver->release_event_dispatcher();
  });
  delete owner;
}

// Undoes a partial create. teardown and finished are set so that no later finish or settle acts on
// it. Aborting the completion lets its finalizer delete completion_data; a completion never made
// leaves that pointer to be deleted here.
void receiver_abandon_setup(NodeReceiver& node, std::shared_ptr<NodeReceiver>* completion_data) {
  node.receiver->stop();
  node.teardown = true;
  node.finished = true;
  node.receiver->release_event_dispatcher();
  if (node.completion != nullptr) {
    unowned(napi_release_threadsafe_function(node.completion, napi_tsfn_abort), "Cannot release native receiver completion");
  } else {
    delete completion_data;
  }
}

napi_value create_budget(napi_env env, napi_callback_info info) {
  const char* invalid = "Invalid shared strovane byte budget";
  auto argv = open_call<1>(env, info, invalid);
  uint64_t bytes = 0;
  if (!read_safe_integer(env, argv[0], bytes)) {
    throw_error(env, invalid);
    return nullptr;
  }
  // Receivers made with this external share one Budget. The external's finalizer deletes only the
  // heap shared_ptr, so the Budget lives while any receiver still holds it.
  auto* held = new std::shared_ptr<Budget>(std::make_shared<Budget>(bytes));
  napi_value external;
  if (napi_create_external(env, held, [](napi_env, void* data, void*) { delete static_cast<std::shared_ptr<Budget>*>(data); },
                           nullptr, &external) != napi_ok) {
    delete held;
    throw_error(env, invalid);
    return nullptr;
  }
  check(napi_type_tag_object(env, external, &budget_tag), invalid);
  return external;
}

napi_value get_adapter(napi_env env, napi_callback_info info) {
  const char* invalid = "Expected an eight-byte native texture handle";
  auto argv = open_call<1>(env, info, invalid);
  void* data = nullptr;
  size_t length = 0;
  bool is_buffer = false;
  // Only an exactly eight-byte Buffer, like the handle field of a frame event, is accepted. memcpy
  // reads it without an alignment requirement and in the host's byte order, the order in which it
  // was written.
  if (napi_is_buffer(env, argv[0], &is_buffer) != napi_ok || !is_buffer ||
      napi_get_buffer_info(env, argv[0], &data, &length) != napi_ok || length != 8) {
    throw_error(env, invalid);
    return nullptr;
  }
  uint64_t handle;
  std::memcpy(&handle, data, sizeof handle);
  std::string adapter = resource_adapter(static_cast<uintptr_t>(handle));
  napi_value result = nullptr;
  check(napi_create_string_utf8(env, adapter.data(), adapter.size(), &result), "Cannot return strovane adapter");
  return result;
}

napi_value create(napi_env env, napi_callback_info info) {
  const char* options_error = "Invalid native receiver options";
  // Arguments: 0 max frames (at most 1024), 1 channel budget, 2 the event handler function, 3 the
  // budget external, 4 the adapter ID, 5 the frame time-out in milliseconds (must fit 32 bits), 6
  // relay_latest_only.
  auto argv = open_call<7>(env, info, options_error);
  ReceiverOptions options;
  napi_valuetype type;
  uint64_t max_frames = 0, channel_budget = 0, timeout = 0;
  // The 32-byte buffer takes at most 31 bytes plus a terminator. A 40-byte ID comes back truncated
  // with length 31, so any length above 30 is refused instead of kept cut short.
  char adapter[32] = {};
  size_t adapter_length = 0;
  if (napi_get_value_bool(env, argv[6], &options.relay_latest_only) != napi_ok ||
      !read_safe_integer(env, argv[0], max_frames) || max_frames > 1024 || !read_safe_integer(env, argv[1], channel_budget) ||
      !read_safe_integer(env, argv[5], timeout) || timeout > 4294967295ULL ||
      napi_get_value_string_utf8(env, argv[4], adapter, sizeof adapter, &adapter_length) != napi_ok ||
      adapter_length > 30 || napi_typeof(env, argv[2], &type) != napi_ok || type != napi_function) {
    throw_error(env, options_error);
    return nullptr;
  }
  // gpu_paths() is false on this build, so an empty adapter ID is accepted here.
  if (gpu_paths() && adapter_length == 0) {
    throw_error(env, "Strovane unavailable: Windows requires a display adapter");
    return nullptr;
  }
  options.max_frames = static_cast<uint32_t>(max_frames);
  options.channel_budget = channel_budget;
  options.frame_timeout_ms = static_cast<uint32_t>(timeout);
  options.presentation_adapter_id.assign(adapter, adapter_length);
  auto* budget = tagged_external<std::shared_ptr<Budget>>(env, argv[3], budget_tag);
  if (budget == nullptr || !*budget) {
    throw_error(env, "Invalid strovane budget");
    return nullptr;
  }
  options.budget = *budget;
  // A single channel may not be granted more than the whole shared budget.
  if (channel_budget > options.budget->limit) {
    throw_error(env, "Channel budget exceeds shared strovane budget");
    return nullptr;
  }

  auto node = std::make_shared<NodeReceiver>();
  node->env = env;
  std::shared_ptr<NodeReceiver>* completion_data = nullptr;
  bool dispatching = false;  // from here on a failure gives the dispatcher back
  try {
    vk::Result<std::shared_ptr<Receiver>> made = Receiver::create(options);
    if (!made.ok()) {
      throw_error(env, made.error().c_str());
      return nullptr;
    }
    node->receiver = std::move(made).value();
    Receiver& receiver = *node->receiver;
    napi_value name;
    // events_finalized deletes events_data. The function has a queue of 256 and a starting thread
    // count of 2, so under Node-API it ends after two releases or one abort.
    auto* events_data = new std::shared_ptr<NodeReceiver>(node);
    if (napi_create_string_utf8(env, "ZYR strovane receiver", NAPI_AUTO_LENGTH, &name) != napi_ok ||
        napi_create_reference(env, argv[2], 1, &node->on_event) != napi_ok ||
        napi_create_threadsafe_function(env, argv[2], nullptr, name, 256, 2, events_data, events_finalized,
                                        node.get(), dispatch, &node->events) != napi_ok) {
      // The function was not made, so no finalizer will run: the reference and events_data are
      // freed here.
      if (node->on_event != nullptr) {
        unowned(napi_delete_reference(env, node->on_event), "Cannot release strovane event handler");
      }
      delete events_data;
      throw_error(env, "Cannot create strovane event dispatcher");
      return nullptr;
    }
    receiver.set_dispatcher(std::make_unique<NodeDispatcher>(node->events, node->queue_failure));
    dispatching = true;

    // The completion has no JavaScript function, an unlimited queue and one thread.
    // receiver_done_finalized deletes completion_data.
    completion_data = new std::shared_ptr<NodeReceiver>(node);
    if (napi_create_string_utf8(env, "ZYR strovane receiver completion", NAPI_AUTO_LENGTH, &name) != napi_ok ||
        napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, completion_data, receiver_done_finalized,
                                        node.get(), completion_call, &node->completion) != napi_ok) {
      receiver_abandon_setup(*node, completion_data);
      throw_error(env, "Cannot create native receiver completion handle");
      return nullptr;
    }
    // The handle is nulled so that receiver_done_finalized does not try to remove a hook that was
    // never added.
    if (napi_add_async_cleanup_hook(env, cleanup_hook, node.get(), &node->cleanup_handle) != napi_ok) {
      node->cleanup_handle = nullptr;
      receiver_abandon_setup(*node, completion_data);
      throw_error(env, "Cannot register native receiver cleanup");
      return nullptr;
    }
    auto* owner = new std::shared_ptr<NodeReceiver>(node);
    napi_value external;
    if (napi_create_external(env, owner, owner_finalized, nullptr, &external) != napi_ok) {
      delete owner;
      receiver_abandon_setup(*node, completion_data);
      throw_error(env, "Cannot create native receiver owner");
      return nullptr;
    }
    // From here the owner's finalizer stops the receiver too; stopping twice is harmless.
    ObjectBuilder result(env);
    result.value("native", external).string("tx", receiver.endpoint_text());
    // A builder failure may already have left an exception pending; a second one is thrown only
    // when none is.
    if (napi_type_tag_object(env, external, &receiver_tag) != napi_ok || !result.ok) {
      receiver_abandon_setup(*node, completion_data);
      if (!exception_pending(env)) throw_error(env, "Cannot create native receiver owner");
      return nullptr;
    }
    // Only the function handle is captured; Node-API allows napi_call_threadsafe_function from any
    // thread.
    napi_threadsafe_function completion = node->completion;
    // A completion that cannot be queued leaves the receiver to the environment's clean-up hook,
    // and a pending close() with it: said on standard error.
    receiver.start_listener([completion] {
      unowned(napi_call_threadsafe_function(completion, nullptr, napi_tsfn_nonblocking),
              "Cannot queue native receiver completion");
    });
    return result.object;
  } catch (const std::exception& e) {
    // Before the dispatcher is set there is nothing to give back, so the error is only thrown.
    if (dispatching) receiver_abandon_setup(*node, completion_data);
    throw_error(env, e.what());
    return nullptr;
  }
}

napi_value send(napi_env env, napi_callback_info info) {
  auto argv = open_call<3>(env, info, "Expected receiver, connection ID and control JSON");
  auto* owner = receiver_argument(env, argv[0]);
  if (owner == nullptr) return nullptr;
  uint64_t connection_id = 0;
  if (!read_safe_integer(env, argv[1], connection_id)) {
    throw_error(env, "Invalid strovane connection ID");
    return nullptr;
  }
  size_t length = 0;
  // The first call measures the string without copying. length + 1 bytes are then copied with the
  // terminator, so a 16383-byte string copies 16384 bytes and 16384 is refused.
  if (napi_get_value_string_utf8(env, argv[2], nullptr, 0, &length) != napi_ok || length >= 16384) {
    throw_error(env, "Control message exceeds strovane limit");
    return nullptr;
  }
  auto message = std::make_unique<Packet>();
  message->kind = MESSAGE;
  size_t copied = 0;
  check(napi_get_value_string_utf8(env, argv[2], message->text, length + 1, &copied),
        "Control message exceeds strovane limit");
  // A false result, an inactive connection, becomes a JavaScript error; success returns undefined.
  if (!(*owner)->receiver->send_control(connection_id, *message)) {
    throw_error(env, "Strovane connection is not active");
    return nullptr;
  }
  return nullptr;
}

napi_value release(napi_env env, napi_callback_info info) {
  auto argv = open_call<2>(env, info, "Expected receiver and delivery ID");
  auto* owner = receiver_argument(env, argv[0]);
  if (owner == nullptr) return nullptr;
  uint64_t delivery_id = 0;
  if (!read_safe_integer(env, argv[1], delivery_id)) {
    throw_error(env, "Invalid delivery ID");
    return nullptr;
  }
  napi_value result;
  // release_delivery's boolean is returned to JavaScript unchanged.
  check(napi_get_boolean(env, (*owner)->receiver->release_delivery(delivery_id), &result),
        "Cannot return strovane release result");
  return result;
}

napi_value close(napi_env env, napi_callback_info info) {
  auto argv = open_call<1>(env, info, "Expected receiver");
  auto* owner = receiver_argument(env, argv[0]);
  if (owner == nullptr) return nullptr;
  NodeReceiver& node = **owner;
  if (node.close_requested) {
    throw_error(env, "Native receiver close already requested");
    return nullptr;
  }
  auto operation = std::make_unique<CloseOperation>();
  napi_value promise;
  // The promise and the reference are made before any state changes, so a failure here leaves
  // close_requested unset and close() can be called again.
  if (napi_create_promise(env, &operation->deferred, &promise) != napi_ok ||
      napi_create_reference(env, argv[0], 1, &operation->reference) != napi_ok) {
    throw_error(env, "Cannot retain native receiver close operation");
    return nullptr;
  }
  node.close_operation = std::move(operation);
  node.close_requested = true;
  node.receiver->stop();
  // An already finished receiver settles at once. Otherwise the receiver is finished here if its
  // listener is done, or later by the completion, which then settles the promise.
  if (node.finished) {
    settle_close(node);
  } else {
    receiver_finish_on_main(node);
  }
  return promise;
}

}  // namespace
}  // namespace zyr_strovane

extern "C" {

// Declares Node-API version 8 as the version this module is built against.
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1() { return 8; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  using namespace zyr_strovane;
  const napi_property_descriptor methods[] = {
      {"createBudget", nullptr, guarded_method<create_budget>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"getAdapter", nullptr, guarded_method<get_adapter>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"create", nullptr, guarded_method<create>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"send", nullptr, guarded_method<send>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"release", nullptr, guarded_method<release>, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"close", nullptr, guarded_method<close>, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  // A module without its methods is no module: loading it fails.
  if (napi_define_properties(env, exports, sizeof methods / sizeof methods[0], methods) != napi_ok ||
      !register_node_producer(env, exports)) {
    if (!exception_pending(env)) napi_throw_error(env, nullptr, "Cannot register strovane methods");
    return nullptr;
  }
  return exports;
}

}  // extern "C"
