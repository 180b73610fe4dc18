/*
 * Turns method calls into NetDbAction commands on a bounded channel. An answering method creates a
 * one-shot pair, puts the sending end into the command and returns the receiving end, so the
 * caller waits on the reply and not on the queue. Nothing here blocks: a full or closed channel
 * comes back as a ChannelError, except for publications, whose refusal is only logged.
 */
#include "korvalen-core/netdb/handle/handle.hpp"

#include "korvalen-base/log/log.hpp"

namespace korvalen_core::netdb {

namespace {

using korvalen_base::task::oneshot;
using korvalen_base::task::SendErrorKind;

// Any kind other than Full is reported as Closed.
error::ChannelError to_channel_error(SendErrorKind kind) {
  return kind == SendErrorKind::Full ? error::ChannelError::Full : error::ChannelError::Closed;
}

// Command must have a tx member that accepts a OneshotSender<T>; whatever it held is replaced
// here. On refusal the receiver is dropped too, and the caller gets just the error.
template <class T, class Command>
Result<Reply<T>, error::ChannelError> send_with_reply(korvalen_base::task::Sender<NetDbAction>& tx,
                                                      Command command, korvalen_base::task::OneshotSender<T> reply_tx,
                                                      Reply<T> reply_rx) {
  command.tx = std::move(reply_tx);
  // A refused command, and the reply sender inside it, is dropped on return.
  if (auto refused = tx.try_send(NetDbAction{std::move(command)})) return err(to_channel_error(refused->kind));
  return reply_rx;
}

}  // namespace

std::pair<NetDbHandle, NetDbCommandReceiver> NetDbHandle::channel() {
  // The capacity bounds commands that are queued but not yet received; it does not limit lookups
  // the task has already taken.
  auto [tx, rx] = korvalen_base::task::channel<NetDbAction>(kNetDbCommandCapacity);
  return {NetDbHandle(std::move(tx)), std::move(rx)};
}

Result<Reply<LeaseSetResult>, error::ChannelError> NetDbHandle::query_lease_set(std::vector<std::uint8_t> key) const {
  auto [reply_tx, reply_rx] = oneshot<LeaseSetResult>();
  // The empty braces only fill the tx slot until send_with_reply moves the real sender in.
  return send_with_reply(tx_, NetDbAction::QueryLeaseSet{std::move(key), {}}, std::move(reply_tx), std::move(reply_rx));
}

Result<Reply<RouterInfoResult>, error::ChannelError> NetDbHandle::query_router_info(
    const primitives::RouterId& router_id) const {
  auto [reply_tx, reply_rx] = oneshot<RouterInfoResult>();
  return send_with_reply(tx_, NetDbAction::QueryRouterInfo{router_id, {}}, std::move(reply_tx), std::move(reply_rx));
}

Result<Reply<Floodfills>, error::ChannelError> NetDbHandle::get_closest_floodfills(std::vector<std::uint8_t> key) const {
  auto [reply_tx, reply_rx] = oneshot<Floodfills>();
  return send_with_reply(tx_, NetDbAction::GetClosestFloodfills{std::move(key), {}}, std::move(reply_tx),
                         std::move(reply_rx));
}

void NetDbHandle::publish_router_info(const primitives::RouterId& router_id,
                                      std::vector<std::uint8_t> router_info) const {
  // There is no reply channel to report through, so this warning is the only trace of a lost
  // publication.
  if (auto refused = tx_.try_send(NetDbAction{NetDbAction::PublishRouterInfo{router_id, std::move(router_info)}})) {
    KLOG_WARN("korvalen::netdb", "failed to send router info for publication to netdb",
              KV("error", error::debug(to_channel_error(refused->kind))));
  }
}

Result<Reply<korvalen_base::task::Unit>, error::ChannelError> NetDbHandle::wait_until_ready() const {
  auto [reply_tx, reply_rx] = oneshot<korvalen_base::task::Unit>();
  return send_with_reply(tx_, NetDbAction::WaitUntilReady{}, std::move(reply_tx), std::move(reply_rx));
}

}  // namespace korvalen_core::netdb
