// HTTP transfers as tasks of the run time: the transfer runs on the blocking pool, and cancelling
// the awaiting task (a time-out, the losing side of a race) stops the transfer within milliseconds.
#pragma once

#include <vk/http.hpp>
#include <vk/runtime.hpp>

namespace vk::http {

// Runs client.get(request) on the blocking pool. The request's own cancel token is replaced by one
// that the task's cancellation sets; the callbacks run on the blocking thread. The task completes
// only once the transfer has stopped, so callbacks may use the caller's frame.
// A caller that races it against other operations (so that cancellations come from other handlers)
// runs the race on a strand.
vk::runtime::Task<Outcome> fetch(Client client, Request request);
// The same on `where` in place of the blocking pool: transfers that must never take its threads.
vk::runtime::Task<Outcome> fetch(Client client, Request request, vk::runtime::Executor where);

}  // namespace vk::http
