/*
 * Turns the blocking Client::get into an awaitable task. async_initiate hands the handler, a fresh
 * CancelToken and the moved client and request to an initiator that links the awaiting coroutine's
 * cancellation slot to the token. It then posts the transfer to `where` and posts the result or
 * exception back to the handler's executor. The token is shared by the slot handler and the posted
 * work, so the raw pointer stored in the request outlives the transfer.
 */
#include <vk/http_task.hpp>

#include <exception>
#include <memory>
#include <utility>

namespace vk::http {

vk::runtime::Task<Outcome> fetch(Client client, Request request) {
  return fetch(std::move(client), std::move(request), vk::runtime::blocking_executor());
}

vk::runtime::Task<Outcome> fetch(Client client, Request request, vk::runtime::Executor where) {
  namespace asio = boost::asio;
  auto token = std::make_shared<CancelToken>();
  request.cancel = token.get();
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Outcome)>(
      [](auto handler, Client c, Request r, std::shared_ptr<CancelToken> t, vk::runtime::Executor where) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([t](asio::cancellation_type_t type) {
            // Every cancellation type (terminal, partial, total) sets the token, and the transfer
            // then ends with kind cancelled.
            if (type != asio::cancellation_type::none) t->cancel();
          });
        }
        asio::post(where,
                   [h = std::move(handler), c = std::move(c), r = std::move(r), t]() mutable {
                     std::exception_ptr error;
                     Outcome outcome;
                     try {
                       outcome = c.get(r);
                     } catch (...) {
                       error = std::current_exception();
                     }
                     auto ex = asio::get_associated_executor(h);
                     // The result is posted back rather than passed to the handler here, so the
                     // awaiting coroutine resumes on its own executor and not on the blocking
                     // thread.
                     asio::post(ex, [h = std::move(h), error, o = std::move(outcome)]() mutable {
                       std::move(h)(error, std::move(o));
                     });
                   });
      },
      asio::use_awaitable, std::move(client), std::move(request), std::move(token), std::move(where));
}

}  // namespace vk::http
