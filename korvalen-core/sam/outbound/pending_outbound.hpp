#pragma once
// The work of one SAM session that waits for a remote's lease set, by remote destination: STREAM
// CONNECTs parked until the lookup ends, the ids of outbound streams whose SYN went out, and the
// datagrams parked meanwhile (all sent with the destination of the first). Arrival order is kept
// within each list.
//
// When an outbound stream to a remote opens or is refused, only that stream's entry goes; what
// else waits for the remote stays until the lookup that is running for it ends. Parked datagrams
// are bounded per remote and across the table; past either bound a datagram is refused, and the
// caller counts it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/primitives/destination_id.hpp"
#include "korvalen-core/sam/parser/command.hpp"

namespace korvalen_core::sam::outbound {

template <class Socket>
struct PendingOutboundStream {
  // A STREAM CONNECT waiting for the remote's lease set.
  struct AwaitingLeaseSet {
    Socket socket;
    parser::Options options;
  };
  // An outbound stream whose SYN went out, by the id the stream manager gave it.
  struct AwaitingSession {
    std::uint32_t stream_id = 0;
  };
  std::variant<AwaitingLeaseSet, AwaitingSession> value;
};

struct PendingDatagrams {
  primitives::Destination destination;  // of the first parked datagram
  std::vector<std::vector<std::uint8_t>> payloads;
};

template <class Socket>
struct PendingOutbound {
  std::vector<PendingOutboundStream<Socket>> streams;
  std::optional<PendingDatagrams> datagrams;

  bool empty() const noexcept { return streams.empty() && !datagrams; }
};

template <class Socket>
class PendingOutboundTable {
 public:
  using Entry = PendingOutbound<Socket>;
  using Stream = PendingOutboundStream<Socket>;

  // As many as the destination queues for one remote whose lease set it lacks.
  static constexpr std::size_t kMaxDatagramsPerRemote = 64;
  // All parked datagram payloads of one session together.
  static constexpr std::size_t kMaxDatagramBytes = 4 * 1024 * 1024;

  void park_stream(const primitives::DestinationId& remote, Socket socket, parser::Options options) {
    entries_[remote].streams.push_back(
        Stream{typename Stream::AwaitingLeaseSet{std::move(socket), std::move(options)}});
  }

  void add_awaiting_session(const primitives::DestinationId& remote, std::uint32_t stream_id) {
    entries_[remote].streams.push_back(Stream{typename Stream::AwaitingSession{stream_id}});
  }

  // False, and nothing kept, past the bounds. The entry is keyed by the destination's id.
  bool park_datagram(const primitives::Destination& remote, std::vector<std::uint8_t> payload) {
    if (datagram_bytes_ + payload.size() > kMaxDatagramBytes) return false;
    auto& entry = entries_[remote.id()];
    if (!entry.datagrams) entry.datagrams.emplace(PendingDatagrams{remote, {}});
    if (entry.datagrams->payloads.size() >= kMaxDatagramsPerRemote) return false;
    datagram_bytes_ += payload.size();
    entry.datagrams->payloads.push_back(std::move(payload));
    return true;
  }

  // The remote's whole entry, taken out (its lease-set lookup ended).
  std::optional<Entry> take(const primitives::DestinationId& remote) {
    auto it = entries_.find(remote);
    if (it == entries_.end()) return std::nullopt;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    if (entry.datagrams) datagram_bytes_ -= payload_bytes(*entry.datagrams);
    return entry;
  }

  // An outbound stream to `remote` opened or was refused: its own entry goes, and the remote's
  // entry once nothing else waits in it.
  void settle_stream(const primitives::DestinationId& remote, std::uint32_t stream_id) {
    auto it = entries_.find(remote);
    if (it == entries_.end()) return;
    auto& streams = it->second.streams;
    for (auto s = streams.begin(); s != streams.end(); ++s) {
      const auto* awaiting = std::get_if<typename Stream::AwaitingSession>(&s->value);
      if (awaiting != nullptr && awaiting->stream_id == stream_id) {
        streams.erase(s);
        break;
      }
    }
    if (it->second.empty()) entries_.erase(it);
  }

  const Entry* find(const primitives::DestinationId& remote) const {
    auto it = entries_.find(remote);
    return it == entries_.end() ? nullptr : &it->second;
  }
  std::size_t size() const noexcept { return entries_.size(); }
  std::size_t datagram_bytes() const noexcept { return datagram_bytes_; }

 private:
  static std::size_t payload_bytes(const PendingDatagrams& datagrams) {
    std::size_t total = 0;
    for (const auto& payload : datagrams.payloads) total += payload.size();
    return total;
  }

  std::map<primitives::DestinationId, Entry> entries_;
  std::size_t datagram_bytes_ = 0;
};

// A failed lookup's streams, split: the clients still waiting for an answer (each to read
// CANT_REACH_PEER), and the ids of streams whose SYN went out (each to be dropped alone, so
// established streams to the same remote are not touched).
template <class Socket>
struct FailedStreams {
  std::vector<Socket> sockets;
  std::vector<std::uint32_t> stream_ids;
};

template <class Socket>
FailedStreams<Socket> split_failed(std::vector<PendingOutboundStream<Socket>> streams) {
  FailedStreams<Socket> out;
  for (auto& stream : streams) {
    if (auto* waiting = std::get_if<typename PendingOutboundStream<Socket>::AwaitingLeaseSet>(&stream.value)) {
      out.sockets.push_back(std::move(waiting->socket));
    } else {
      out.stream_ids.push_back(std::get<typename PendingOutboundStream<Socket>::AwaitingSession>(stream.value).stream_id);
    }
  }
  return out;
}

}  // namespace korvalen_core::sam::outbound
