#pragma once
// NetDbHandle: the network database's cloneable command handle over a 64-slot channel. A
// command is queued at once or refused at once (Full or Closed); the answering commands hand
// back the receiving end of a one-shot reply, which completes empty when the task drops it.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/error/plain_errors.hpp"
#include "korvalen-core/error/result.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/oneshot.hpp"

namespace korvalen_core::netdb {

inline constexpr std::size_t kNetDbCommandCapacity = 64;

using LeaseSetResult = Result<primitives::LeaseSet2, error::QueryError>;
using RouterInfoResult = Result<void, error::QueryError>;
using Floodfills = std::vector<std::pair<primitives::RouterId, crypto::StaticPublicKey>>;

struct NetDbAction {
  struct QueryLeaseSet {
    std::vector<std::uint8_t> key;
    korvalen_base::task::OneshotSender<LeaseSetResult> tx;
  };
  struct QueryRouterInfo {
    primitives::RouterId router_id;
    korvalen_base::task::OneshotSender<RouterInfoResult> tx;
  };
  struct GetClosestFloodfills {
    std::vector<std::uint8_t> key;
    korvalen_base::task::OneshotSender<Floodfills> tx;
  };
  struct PublishRouterInfo {
    primitives::RouterId router_id;
    std::vector<std::uint8_t> router_info;
  };
  struct WaitUntilReady {
    korvalen_base::task::OneshotSender<korvalen_base::task::Unit> tx;
  };
  // Never sent.
  struct Dummy {};

  std::variant<QueryLeaseSet, QueryRouterInfo, GetClosestFloodfills, PublishRouterInfo, WaitUntilReady, Dummy> value;
};

using NetDbCommandReceiver = korvalen_base::task::Receiver<NetDbAction>;

template <class T>
using Reply = korvalen_base::task::OneshotReceiver<T>;

class NetDbHandle {
 public:
  explicit NetDbHandle(korvalen_base::task::Sender<NetDbAction> tx) : tx_(std::move(tx)) {}

  // The command channel: the handle and the receiver the network-database task reads.
  static std::pair<NetDbHandle, NetDbCommandReceiver> channel();

  Result<Reply<LeaseSetResult>, error::ChannelError> query_lease_set(std::vector<std::uint8_t> key) const;
  Result<Reply<RouterInfoResult>, error::ChannelError> query_router_info(const primitives::RouterId& router_id) const;
  Result<Reply<Floodfills>, error::ChannelError> get_closest_floodfills(std::vector<std::uint8_t> key) const;
  // Fire and forget: a refusal is logged here.
  void publish_router_info(const primitives::RouterId& router_id, std::vector<std::uint8_t> router_info) const;
  Result<Reply<korvalen_base::task::Unit>, error::ChannelError> wait_until_ready() const;

 private:
  // Sending only needs shared access to the channel; the sender itself is never changed.
  mutable korvalen_base::task::Sender<NetDbAction> tx_;
};

}  // namespace korvalen_core::netdb
