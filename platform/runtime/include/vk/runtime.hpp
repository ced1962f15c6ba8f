// The asynchronous run time: Asio thread pools driven by C++20 coroutines. This header brings in all
// of it; each part has its own under vk/runtime/:
//   task.hpp         the pools, Task, spawn and block_on
//   blocking.hpp     run_blocking: file and OS calls off the worker pool
//   timeout.hpp      sleep_for and with_timeout
//   async_mutex.hpp  AsyncMutex, a FIFO mutex for tasks
//   notifier.hpp     Notifier, wake-all for a changed condition
//   reply_slot.hpp   one-shot reply channels
//   one_permit.hpp   OnePermit, a guard that is only ever tried
//
// Every awaitable here honours Asio's per-operation cancellation, so with_timeout can abandon it and
// leaves nothing registered behind. A cancelled wait ends with boost::system::system_error
// (boost::asio::error::operation_aborted).
//
// Thread-safety: every function and type here is thread-safe unless it says otherwise.
#pragma once

#include "vk/runtime/async_mutex.hpp"
#include "vk/runtime/blocking.hpp"
#include "vk/runtime/notifier.hpp"
#include "vk/runtime/one_permit.hpp"
#include "vk/runtime/reply_slot.hpp"
#include "vk/runtime/task.hpp"
#include "vk/runtime/timeout.hpp"
