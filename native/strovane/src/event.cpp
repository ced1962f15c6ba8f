/*
 * Builds events and runs the JavaScript thread's checks on frame events. A frame is dispatched
 * only while its ledger is delivering and before its expiry, and it is handed over by marking it
 * delivered in the ledger; an expired frame fails its connection instead. A frame event destroyed
 * before hand-over gives its frame back to the ledger.
 */
#include "event.hpp"

#include "connection.hpp"

namespace zyr_strovane {

Event::~Event() {
  // only_delivered is false, so the frame is removed whether or not JavaScript ever got it, and no
  // frame id is asked for.
  if (ledger && !handed_over) ledger->release(delivery_id, false, nullptr);
}

std::unique_ptr<Event> make_event(EventType type, uint64_t connection_id, const std::string& text) {
  auto event = std::make_unique<Event>();
  event->type = type;
  event->connection_id = connection_id;
  event->text = text;
  return event;
}

void undeliverable(const Event& event, const std::string& reason) {
  auto connection = event.connection.lock();
  // The connection may already be gone, and then there is nothing left to fail.
  if (!connection) return;
  connection->fail_connection(reason);
}

bool frame_dispatchable(Event& event) {
  if (!event.ledger || !event.ledger->delivering) return false;
  if (Clock::now() >= event.expiry) {
    undeliverable(event, "Strovane frame expired in the JavaScript delivery queue");
    return false;
  }
  return true;
}

bool hand_over(Event& event) {
  switch (event.ledger->hand_over(event.delivery_id, event.expiry)) {
    case FrameLedger::HandOver::delivered:
      event.handed_over = true;
      return true;
    case FrameLedger::HandOver::expired:
      // Outside the ledger's lock: failing takes GrantWake.
      undeliverable(event, "Strovane frame expired during JavaScript delivery");
      return false;
    default:
      return false;
  }
}

}  // namespace zyr_strovane
