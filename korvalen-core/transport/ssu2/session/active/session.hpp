#pragma once
// `Ssu2Session`: the data phase of one SSU2 connection, as a task of its own. It meets the rest
// of the router only through channels: datagrams arrive in its inbox (routed by the socket by
// connection id), every datagram it sends goes into the socket's outgoing channel without
// waiting, received messages go to the subsystems and the subsystems queue messages for the
// peer on its message channel.
//
// Each poll handles every datagram that is ready, then every queued message, then its timers;
// the packets it built go to the socket's channel together, at its end or 64 at a time. The
// messages received go to the subsystems once the inbox runs dry, or sooner every 16 KiB of
// payload or 256 messages, so that a long run of datagrams does not hold them back.
// A datagram is handled only once it authenticates and its packet number is neither one already
// received nor below the acknowledgement window. Every packet sent carries an Ack block, trimmed
// so that no datagram exceeds the public IPv4 maximum; nothing is resent and the peer's Ack
// blocks change nothing. A message of up to 1,200 bytes is one I2NP block; a longer one is cut
// into fragments of at most 1,200 bytes, always a first and at least one marked follow-on, none
// empty. The session ends on the peer's Termination block, when its inbox closes, after the idle
// time with nothing received, or before its packet numbers would run out; `run` then hands on
// a `TerminationContext`.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "korvalen-core/crypto/chachapoly.hpp"
#include "korvalen-core/crypto/hash.hpp"
#include "korvalen-core/error/plain_errors.hpp"
#include "korvalen-core/error/termination_reason.hpp"
#include "korvalen-core/i2np/message.hpp"
#include "korvalen-core/subsystem/subsystem_handle.hpp"
#include "korvalen-core/transport/message_buffers.hpp"
#include "korvalen-core/transport/ssu2/message/block.hpp"
#include "korvalen-core/transport/ssu2/message/data_packet.hpp"
#include "korvalen-core/transport/ssu2/message/header.hpp"
#include "korvalen-core/transport/ssu2/message/termination_code.hpp"
#include "korvalen-core/transport/ssu2/session/active/ack.hpp"
#include "korvalen-core/transport/ssu2/session/active/duplicate.hpp"
#include "korvalen-core/transport/ssu2/session/active/fragment.hpp"
#include "korvalen-core/transport/ssu2/session/active/log_gate.hpp"
#include "korvalen-core/transport/ssu2/session/packet_buffers.hpp"
#include "korvalen-core/transport/ssu2/session/records.hpp"
#include "korvalen-base/log/limited.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/channel.hpp"
#include "korvalen-base/task/poll.hpp"

namespace korvalen_core::transport::ssu2 {

inline constexpr const char* kActiveTarget = "korvalen::ssu2::session::active";
inline constexpr std::size_t kMaxDatagramLen = 1472;
inline constexpr std::size_t kMaxMessageChunk = 1200;
// The last packet number is kept for the Termination packet, so no nonce is used twice.
inline constexpr std::uint32_t kTerminationPktNum = 0xffffffff;

struct Ssu2SessionOptions {
  korvalen_base::task::Duration idle_timeout = std::chrono::minutes(5);
};

// What the session dropped or refused, for counting.
struct Ssu2SessionStats {
  std::uint64_t valid_pkts = 0;
  std::uint64_t unauthenticated = 0;
  std::uint64_t malformed = 0;
  std::uint64_t replayed = 0;
  std::uint64_t other_errors = 0;
  std::uint64_t confirmed_repeats = 0;
  std::uint64_t expired_messages = 0;
  std::uint64_t duplicate_messages = 0;
  std::uint64_t unparsable_queued = 0;
  std::uint64_t send_refused = 0;
  std::uint64_t pkts_sent = 0;
};

// Cuts a payload longer than one chunk's room into fragment lengths: chunks of 1,200 bytes, the
// last one shorter; a payload that fits one chunk is split in two, so that the message still has
// its marked follow-on fragment. No length is 0 for a payload of two bytes or more.
inline std::vector<std::size_t> fragment_lengths(std::size_t payload_len) {
  std::vector<std::size_t> lengths;
  if (payload_len <= kMaxMessageChunk) {
    lengths.push_back(payload_len - payload_len / 2);
    lengths.push_back(payload_len / 2);
    return lengths;
  }
  for (std::size_t left = payload_len; left > 0;) {
    const std::size_t len = std::min(left, kMaxMessageChunk);
    lengths.push_back(len);
    left -= len;
  }
  return lengths;
}

// The most Ack ranges a packet whose message block is `message_block_len` bytes can carry.
inline std::size_t ack_ranges_room(std::size_t message_block_len) noexcept {
  constexpr std::size_t kFixed = kShortHeaderLen + crypto::chachapoly::kTagSize + kBlockHeaderLen + 5;
  if (kFixed + message_block_len >= kMaxDatagramLen) return 0;
  return std::min((kMaxDatagramLen - kFixed - message_block_len) / 2, AckManager::kMaxRanges);
}

// Whether `count` packets numbered from `next_pkt_num` on stay below the number kept for the
// Termination packet.
constexpr bool packet_numbers_left(std::uint32_t next_pkt_num, std::size_t count) noexcept {
  return std::uint64_t{next_pkt_num} + count <= std::uint64_t{kTerminationPktNum};
}

template <class R>
class Ssu2Session {
 public:
  using Output = error::TerminationReason;
  using Duration = korvalen_base::task::Duration;
  using Kind = error::TerminationReason::Kind;

  Ssu2Session(Ssu2SessionContext context, korvalen_base::task::Sender<Ssu2Packet> pkt_tx,
              subsystem::SubsystemHandle subsystems, Ssu2SessionOptions options = {})
      : subsystems_(std::move(subsystems)),
        address_(context.address),
        pkt_rx_(std::move(context.pkt_rx)),
        pkt_tx_(std::move(pkt_tx)),
        router_id_(context.router_id),
        dst_id_(context.dst_id),
        intro_key_(context.intro_key),
        recv_keys_{context.recv_k_data, context.recv_k_header_2},
        send_keys_{context.send_k_data, context.send_k_header_2},
        recv_cipher_(recv_keys_.cipher_key.span()),
        send_cipher_(send_keys_.cipher_key.span()),
        first_pkt_(std::move(context.first_pkt)),
        confirmed_digest_(context.session_confirmed_digest),
        // Only the initiator's side gets the responder's first Data packet from its handshake.
        ack_manager_(/*zero_taken=*/!first_pkt_.has_value()),
        duplicate_filter_(&R::fill_random),
        options_(options),
        start_(R::now()) {
    auto [tx, rx] = korvalen_base::task::channel<std::vector<std::uint8_t>>(subsystem::kSsu2SessionChannelCapacity);
    msg_tx_ = std::move(tx);
    msg_rx_ = std::move(rx);
    KLOG_DEBUG(kActiveTarget, "starting active session", KV("dst_id", dst_id_), KV("address", address_));
  }

  Ssu2Session(Ssu2Session&&) noexcept = default;
  Ssu2Session& operator=(Ssu2Session&&) noexcept = default;

  const primitives::RouterId& router_id() const noexcept { return router_id_; }
  subsystem::MessageSender sender() const { return msg_tx_; }
  std::uint32_t pkt_num() const noexcept { return pkt_num_; }
  const Ssu2SessionStats& stats() const noexcept { return stats_; }
  const FragmentHandler& fragments() const noexcept { return fragments_; }
  const DuplicateFilter& duplicate_filter() const noexcept { return duplicate_filter_; }

  // Announces the session, drives it to its end, announces the end, and hands on what closing
  // the connection towards the peer needs.
  static korvalen_base::task::Async<TerminationContext> run(Ssu2Session session) {
    const auto router_id = session.router_id_;
    co_await session.subsystems_.report_connection_established(router_id, session.msg_tx_, session.address_.ip());
    session.last_received_ = session.clock();
    const auto reason = co_await session;
    auto subsystems = session.subsystems_;
    auto context = session.into_termination_context(reason);
    co_await subsystems.report_connection_closed(router_id);
    co_return context;
  }

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    auto polled = poll_once(cx);
    hand_over();
    buffers_.flush();
    payloads_.buffers.flush();
    return polled;
  }

  // What the terminating session needs; the session is spent afterwards.
  TerminationContext into_termination_context(error::TerminationReason reason) {
    TerminationContext context{address_,
                               router_id_,
                               std::move(pkt_rx_),
                               pkt_tx_,
                               dst_id_,
                               intro_key_,
                               recv_keys_.cipher_key,
                               recv_keys_.header_key,
                               send_keys_.cipher_key,
                               send_keys_.header_key,
                               pkt_num_,
                               reason,
                               peer_terminated_,
                               stats_.valid_pkts,
                               std::exchange(unread_, {})};
    msg_rx_ = {};
    msg_tx_ = {};
    fragments_ = FragmentHandler();
    received_ = {};
    return context;
  }

 private:
  static constexpr std::size_t kBatchLimit = 256;
  // Datagrams taken from the inbox together.
  static constexpr std::size_t kTaken = crypto::chacha20::kLanes;
  // Payload bytes after which the messages received so far go to the subsystems without
  // waiting for the inbox to run dry, so that a steady stream reaches them as it arrives.
  static constexpr std::size_t kBatchBytes = 16 * 1024;
  static constexpr std::size_t kKeptBatch = 1024;
  // Packets handed to the socket together, and the room kept for them between polls.
  static constexpr std::size_t kHandOver = 64;
  static constexpr std::size_t kKeptHandOver = 16;
  // Queued messages taken from the channel at a time.
  static constexpr std::size_t kMessagesTaken = 64;
  // Room kept for the blocks of one packet.
  static constexpr std::size_t kKeptBlocks = 16;
  static constexpr Duration kFilterDecay = std::chrono::seconds(60);
  static constexpr Duration kFragmentSweep = std::chrono::seconds(300);

  korvalen_base::task::Poll<Output> poll_once(korvalen_base::task::Context& cx) {
    if (first_pkt_) {
      auto first = std::exchange(first_pkt_, std::nullopt);
      auto ended = handle_opened(first->pkt_num, first->payload);
      flush_received();
      if (ended) return *ended;
    }
    if (auto ended = poll_inbox(cx)) return *ended;
    if (auto ended = poll_messages(cx)) return *ended;
    poll_timers(cx);
    if (auto ended = poll_idle(cx)) return *ended;
    return korvalen_base::task::Pending;
  }

  Duration clock() const noexcept { return start_.elapsed(); }
  // The clock for the datagrams of one run (up to the next hand-over to the subsystems), read
  // once when first needed: the header log limit, the block log limit, the idle time and the
  // fragments' ages need no finer time than that, and a read per datagram costs several.
  Duration run_clock() noexcept {
    if (!run_clock_) run_clock_ = clock();
    return *run_clock_;
  }

  // Datagrams are taken from the inbox up to four at a time, so that their header masks are
  // computed together; those taken behind one that ends the session go to the closing exchange.
  std::optional<Output> poll_inbox(korvalen_base::task::Context& cx) {
    std::optional<Output> ended;
    bool closed = false;
    std::array<Ssu2Packet, kTaken> taken_packets;
    std::array<HeaderMask, kTaken> masks{};
    while (!ended && !closed) {
      std::size_t taken = 0;
      auto got = pkt_rx_.poll_recv_each(cx, kTaken, [&](Ssu2Packet&& packet) {
        taken_packets[taken++] = std::move(packet);
        return true;
      });
      if (got.is_pending()) break;
      if (taken == 0) {
        closed = true;
        break;
      }
      compute_masks(std::span(taken_packets).first(taken), masks);
      for (std::size_t i = 0; i < taken; ++i) {
        if (ended) {
          unread_.push_back(std::move(taken_packets[i]));
          continue;
        }
        ended = handle_datagram(taken_packets[i].pkt, masks[i]);
        buffers_.recycle(std::move(taken_packets[i].pkt));
        if (received_.size() >= kBatchLimit || received_bytes_ >= kBatchBytes) flush_received();
      }
    }
    if (closed && !ended) ended = Output(Kind::Unspecified);
    flush_received();
    return ended;
  }

  // The masks of bytes 8-15 of the datagrams just taken; too short ones get none (they are
  // refused before their header is read).
  void compute_masks(std::span<const Ssu2Packet> taken, std::array<HeaderMask, kTaken>& masks) noexcept {
    std::array<std::span<const std::uint8_t>, kTaken> datagrams;
    for (std::size_t i = 0; i < taken.size(); ++i) datagrams[i] = taken[i].pkt;
    second_header_masks(std::span(datagrams).first(taken.size()), recv_keys_.header_key.span(), masks);
  }

  // Authenticates one datagram, drops replays, then handles its blocks. Whatever fails drops
  // this datagram only. `second_mask` is the mask of its bytes 8-15 under our header key.
  std::optional<Output> handle_datagram(std::vector<std::uint8_t>& datagram, const HeaderMask& second_mask) {
    if (datagram.size() < kMinDatagramLen) return log_error(Error(error::Ssu2Error::NotEnoughBytes{}));
    std::array<std::uint8_t, 8> protected_header;
    std::copy_n(datagram.begin() + 8, 8, protected_header.begin());
    auto opened = open(datagram, second_mask);
    if (!opened) {
      // The initiator resends its SessionConfirmed until our acknowledgement reaches it; such a
      // copy fails as a Data packet, and is answered once it is the exact one we accepted.
      std::copy(protected_header.begin(), protected_header.end(), datagram.begin() + 8);
      if (confirmed_digest_ && crypto::sha256(datagram) == *confirmed_digest_) {
        ++stats_.confirmed_repeats;
        send_ack_only();
        return std::nullopt;
      }
      if (opened.error() == Error(error::Ssu2Error::Chacha{})) {
        ++stats_.unauthenticated;
        if (auto held = gate_.admit(SessionLogKind::Unauthenticated, clock())) {
          KLOG_WARN(kActiveTarget, "encryption/decryption failure, shutting down session", KV("router_id", router_id_),
                    KV("suppressed", *held));
        }
        return std::nullopt;
      }
      return log_error(std::move(opened).error());
    }
    return handle_opened(opened->pkt_num, opened->payload);
  }

  ErrorOr<OpenedDataPacket> open(std::vector<std::uint8_t>& datagram, const HeaderMask& second_mask) {
    auto reader = HeaderReader::create(datagram, HeaderKey(intro_key_));
    if (!reader) return err(std::move(reader).error());
    auto kind = reader->parse(recv_keys_.header_key.span(), second_mask, &unsupported_type_log_, run_clock());
    if (!kind) return err(std::move(kind).error());
    const auto* data = kind->template get<HeaderKind::Data>();
    if (data == nullptr) return err(Error(error::Ssu2Error::UnexpectedMessage{}));
    if (datagram.size() < kShortHeaderLen + crypto::chachapoly::kTagSize) {
      return err(Error(error::Ssu2Error::NotEnoughBytes{}));
    }
    recv_cipher_.set_counter(data->pkt_num);
    const auto bytes = std::span<std::uint8_t>(datagram);
    if (!recv_cipher_.decrypt_with_ad_in_place(bytes.first(kShortHeaderLen), bytes.subspan(kShortHeaderLen))) {
      return err(Error(error::Ssu2Error::Chacha{}));
    }
    return OpenedDataPacket{data->pkt_num,
                            bytes.subspan(kShortHeaderLen, bytes.size() - kShortHeaderLen - crypto::chachapoly::kTagSize)};
  }

  std::optional<Output> log_error(Error error) {
    ++stats_.other_errors;
    KLOG_DEBUG(kActiveTarget, "failed to process packet", KV("router_id", router_id_), KV("error", error));
    return std::nullopt;
  }

  // An authenticated packet: its number first, then its blocks in order up to a Termination.
  std::optional<Output> handle_opened(std::uint32_t pkt_num, std::span<const std::uint8_t> payload) {
    if (ack_manager_.is_duplicate(pkt_num)) {
      ++stats_.replayed;
      KLOG_DEBUG(kActiveTarget, "ignoring duplicate packet", KV("router_id", router_id_), KV("pkt_num", pkt_num));
      return std::nullopt;
    }
    const bool parsed = [&] {
      korvalen_base::log::LimitScope limited(block_lines_, run_clock());
      return Block::parse_multiple_into(payload, blocks_, &payloads_);
    }();
    // The blocks' own storage goes when this packet is done; the list's room stays, within reason.
    struct Release {
      std::vector<Block>& blocks;
      ~Release() {
        blocks.clear();
        if (blocks.capacity() > kKeptBlocks) blocks = {};
      }
    } release{blocks_};
    if (!parsed) {
      ++stats_.malformed;
      if (auto held = gate_.admit(SessionLogKind::Malformed, clock())) {
        KLOG_WARN(kActiveTarget, "failed to parse ssu2 message blocks", KV("suppressed", *held));
      }
      return std::nullopt;
    }
    ++stats_.valid_pkts;
    last_received_ = run_clock();
    ack_manager_.register_pkt(pkt_num);
    for (auto& block : blocks_) {
      if (auto* i2np_block = std::get_if<Block::I2NP>(&block.value)) {
        handle_i2np_message(std::move(i2np_block->message));
      } else if (auto* first = std::get_if<Block::FirstFragment>(&block.value)) {
        if (fragment_of_known_message(first->message_id, first->message_type)) continue;
        if (auto message = fragments_.first_fragment(first->message_type, first->message_id, first->expiration,
                                                     first->fragment, run_clock())) {
          handle_i2np_message(std::move(*message));
        }
      } else if (auto* follow = std::get_if<Block::FollowOnFragment>(&block.value)) {
        if (fragment_of_known_message(follow->message_id, std::nullopt)) continue;
        if (auto message = fragments_.follow_on_fragment(follow->message_id, follow->fragment_num, follow->last,
                                                         follow->fragment, run_clock())) {
          handle_i2np_message(std::move(*message));
        }
      } else if (const auto* termination = block.template get<Block::Termination>()) {
        KLOG_DEBUG(kActiveTarget, "session terminated by remote router", KV("router_id", router_id_),
                   KV("reason", termination->reason), KV("num_valid_pkts", termination->num_valid_pkts));
        peer_terminated_ = true;
        return termination_reason_from_wire(termination->reason);
      } else if (block.template is<Block::Ack>() || block.template is<Block::DateTime>() ||
                 block.template is<Block::Padding>()) {
        // Acknowledgements change nothing: nothing is ever resent.
      } else {
        KLOG_DEBUG(kActiveTarget, "ignoring block", KV("router_id", router_id_), KV("block", block.debug()));
      }
    }
    return std::nullopt;
  }

  // A fragment of a message the filter already holds is dropped before it is stored. The
  // fragments of one message come one after another, so the id last found missing is
  // remembered until it is inserted: rotations only ever drop ids.
  bool fragment_of_known_message(std::uint32_t message_id, std::optional<i2np::MessageType> type) {
    if (missing_id_ == message_id) return false;
    if (!duplicate_filter_.contains(message_id)) {
      missing_id_ = message_id;
      return false;
    }
    ++stats_.duplicate_messages;
    if (type) {
      KLOG_DEBUG(kActiveTarget, "ignoring duplicat message", KV("router_id", router_id_), KV("message_id", message_id),
                 KV("message_type", i2np::debug(*type)));
    } else {
      KLOG_DEBUG(kActiveTarget, "ignoring duplicat message", KV("router_id", router_id_), KV("message_id", message_id));
    }
    return true;
  }

  // Expiry, then the duplicate filter, then into the batch for the subsystems.
  void handle_i2np_message(i2np::Message message) {
    if (!now_since_epoch_) now_since_epoch_ = R::time_since_epoch();
    if (message.expiration < *now_since_epoch_) {
      ++stats_.expired_messages;
      KLOG_TRACE(kActiveTarget, "discarding expired message", KV("router_id", router_id_),
                 KV("message_type", i2np::debug(message.message_type)), KV("message_id", message.message_id),
                 KV("expiration", std::chrono::duration_cast<std::chrono::seconds>(message.expiration).count()));
      return;
    }
    if (missing_id_ == message.message_id) missing_id_.reset();
    if (!duplicate_filter_.insert(message.message_id)) {
      ++stats_.duplicate_messages;
      KLOG_DEBUG(kActiveTarget, "ignoring duplicat message", KV("router_id", router_id_),
                 KV("message_id", message.message_id), KV("message_type", i2np::debug(message.message_type)));
      return;
    }
    received_bytes_ += message.payload.size();
    received_.push_back(std::move(message));
  }

  void flush_received() {
    now_since_epoch_.reset();
    run_clock_.reset();
    received_bytes_ = 0;
    if (received_.empty()) return;
    if (auto dispatched = subsystems_.dispatch_batch(router_id_, received_); !dispatched) {
      if (auto held = gate_.admit(SessionLogKind::DispatchFailed, clock())) {
        KLOG_WARN(kActiveTarget, "failed to dispatch messages to subsystems", KV("router_id", router_id_),
                  KV("error", dispatched.error()), KV("suppressed", *held));
      }
    }
    received_.clear();
    if (received_.capacity() > kKeptBatch) received_ = {};
  }

  // Queued messages are taken a run at a time; their slots come free together after the run.
  std::optional<Output> poll_messages(korvalen_base::task::Context& cx) {
    std::optional<Output> ended;
    while (!ended) {
      auto taken = msg_rx_.poll_recv_each(cx, kMessagesTaken, [&](std::vector<std::uint8_t>&& message) {
        if (message.empty()) return true;
        ended = send_message(message);
        payloads_.buffers.recycle(std::move(message));
        return !ended;
      });
      if (taken.is_pending()) return std::nullopt;
      if (*taken == 0) return Output(Kind::Unspecified);
    }
    return ended;
  }

  // One queued message, as one packet or as fragments, each packet with the same Ack block.
  std::optional<Output> send_message(const std::vector<std::uint8_t>& serialized) {
    KLOG_TRACE(kActiveTarget, "send i2np message", KV("router_id", router_id_), KV("message_len", serialized.size()));
    const auto message = QueuedMessage::read(serialized);
    if (!message) {
      ++stats_.unparsable_queued;
      KLOG_DEBUG(kActiveTarget, "dropping queued message that does not parse", KV("router_id", router_id_),
                 KV("message_len", serialized.size()));
      return std::nullopt;
    }
    // Bytes behind the message's stated size are not part of it.
    const auto exact = std::span<const std::uint8_t>(serialized).first(i2np::kShortHeaderLen + message->payload.size());
    if (exact.size() <= kMaxMessageChunk) {
      if (!numbers_left(1)) return Output(Kind::AeadFailure);
      const auto ack = ack_manager_.ack_info(ack_ranges_room(1 + exact.size()));
      DataMessageBuilder builder;
      builder.with_i2np(exact);
      send_packet(builder, ack);
      return std::nullopt;
    }
    const auto lengths = fragment_lengths(message->payload.size());
    if (!numbers_left(lengths.size())) return Output(Kind::AeadFailure);
    // The first fragment's block is the longest of the message.
    const auto ack = ack_manager_.ack_info(ack_ranges_room(kBlockHeaderLen + 9 + lengths.front()));
    const auto expiration = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(message->expiration).count());
    const std::span<const std::uint8_t> payload = message->payload;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      const auto chunk = payload.subspan(offset, lengths[i]);
      offset += lengths[i];
      DataMessageBuilder builder;
      if (i == 0) {
        builder.with_first_fragment(message->message_type, message->message_id, expiration, chunk);
      } else {
        builder.with_follow_on_fragment(message->message_id, static_cast<std::uint8_t>(i), i + 1 == lengths.size(),
                                        chunk);
      }
      send_packet(builder, ack);
    }
    return std::nullopt;
  }

  // The header of a queued short-form message, its payload viewed where it lies: what
  // i2np::Message::parse_short checks, without copying the payload out.
  struct QueuedMessage {
    i2np::MessageType message_type;
    std::uint32_t message_id;
    Duration expiration;
    std::span<const std::uint8_t> payload;

    static std::optional<QueuedMessage> read(std::span<const std::uint8_t> serialized) {
      if (serialized.size() < i2np::kShortHeaderLen) return std::nullopt;
      const std::size_t size = (std::size_t{serialized[0]} << 8) | serialized[1];
      if (size <= 9 || serialized.size() - i2np::kShortHeaderLen < size - 9) return std::nullopt;
      const auto type = i2np::message_type_from_u8(serialized[2]);
      if (!type) return std::nullopt;
      return QueuedMessage{*type, get_u32_be(&serialized[3]), std::chrono::seconds(get_u32_be(&serialized[7])),
                           serialized.subspan(i2np::kShortHeaderLen, size - 9)};
    }
  };

  // Whether `count` packets still fit below the number kept for the Termination packet.
  bool numbers_left(std::size_t count) const noexcept { return packet_numbers_left(pkt_num_, count); }

  void send_ack_only() {
    if (!numbers_left(1)) return;
    const auto ack = ack_manager_.ack_info(ack_ranges_room(0));
    DataMessageBuilder builder;
    send_packet(builder, ack);
  }

  void send_packet(DataMessageBuilder& builder, const AckInfo& ack) {
    builder.with_dst_id(dst_id_).with_pkt_num(pkt_num_++).with_intro_key(HeaderKey(intro_key_)).with_keys(send_keys_);
    builder.with_cipher(send_cipher_);
    builder.with_ack(ack);
    ++stats_.pkts_sent;
    auto datagram = buffers_.next();
    // Masked in hand_over, together with the packets built beside it.
    builder.seal_into(datagram);
    outgoing_.push_back(Ssu2Packet{std::move(datagram), address_});
    if (outgoing_.size() >= kHandOver) hand_over();
  }

  // The packets built since the last hand-over go to the socket back to back, so that its task
  // takes them in one wake instead of racing the sealing of each one.
  // They go in under one lock of the channel; those it has no room for are dropped and counted.
  void hand_over() {
    if (outgoing_.empty()) return;
    mask_headers();
    auto reason = korvalen_base::task::SendErrorKind::Full;
    const std::size_t sent = pkt_tx_.try_send_many(std::span(outgoing_), &reason);
    if (const std::size_t refused = outgoing_.size() - sent; refused != 0) {
      stats_.send_refused += refused;
      if (auto held = gate_.admit(SessionLogKind::SendRefused, clock())) {
        KLOG_WARN(kActiveTarget, "failed to send packet", KV("router_id", router_id_),
                  KV("error", reason == korvalen_base::task::SendErrorKind::Full ? error::ChannelError::Full
                                                                                 : error::ChannelError::Closed),
                  KV("suppressed", *held));
      }
    }
    outgoing_.clear();
    if (outgoing_.capacity() > kKeptHandOver) outgoing_ = {};
  }

  // The header masks of the packets built since the last hand-over, two packets (four keystream
  // blocks) at a time.
  void mask_headers() noexcept {
    const HeaderKey intro_key(intro_key_);
    const HeaderKey header_key = send_keys_.header_key.span();
    std::size_t i = 0;
    for (; i + 1 < outgoing_.size(); i += 2) {
      apply_header_masks(outgoing_[i].pkt, outgoing_[i + 1].pkt, intro_key, header_key);
    }
    if (i < outgoing_.size()) apply_header_masks(outgoing_[i].pkt, intro_key, header_key);
  }

  // The duplicate filter rotates every minute; partial messages 30 s old or more go every five.
  void poll_timers(korvalen_base::task::Context& cx) {
    if (!decay_timer_) decay_timer_.emplace(R::timer(kFilterDecay));
    while (decay_timer_->poll(cx).is_ready()) {
      KLOG_TRACE(kDuplicateFilterTarget, "decaying ssu2 duplicate filter");
      duplicate_filter_.rotate();
      decay_timer_.emplace(R::timer(kFilterDecay));
    }
    if (!sweep_timer_) sweep_timer_.emplace(R::timer(kFragmentSweep));
    while (sweep_timer_->poll(cx).is_ready()) {
      fragments_.expire(clock());
      sweep_timer_.emplace(R::timer(kFragmentSweep));
    }
  }

  std::optional<Output> poll_idle(korvalen_base::task::Context& cx) {
    for (;;) {
      const auto idle = clock() - last_received_;
      if (idle >= options_.idle_timeout) {
        KLOG_DEBUG(kActiveTarget, "session idle, closing", KV("router_id", router_id_));
        return Output(Kind::IdleTimeout);
      }
      if (!idle_timer_) idle_timer_.emplace(R::timer(options_.idle_timeout - idle));
      if (idle_timer_->poll(cx).is_pending()) return std::nullopt;
      idle_timer_.reset();
    }
  }

  subsystem::SubsystemHandle subsystems_;
  korvalen_base::net::SocketAddr address_;
  korvalen_base::task::Receiver<Ssu2Packet> pkt_rx_;
  korvalen_base::task::Sender<Ssu2Packet> pkt_tx_;
  subsystem::MessageSender msg_tx_;
  korvalen_base::task::Receiver<std::vector<std::uint8_t>> msg_rx_;
  primitives::RouterId router_id_;
  std::uint64_t dst_id_;
  std::array<std::uint8_t, 32> intro_key_;
  DataKeys recv_keys_;
  DataKeys send_keys_;
  // The data keys' ciphers, kept for the session so that each packet only sets its nonce.
  crypto::chachapoly::ChaChaPoly recv_cipher_;
  crypto::chachapoly::ChaChaPoly send_cipher_;
  std::optional<ReceivedDataPacket> first_pkt_;
  std::optional<crypto::Sha256Digest> confirmed_digest_;
  AckManager ack_manager_;
  DuplicateFilter duplicate_filter_;
  // The message id the filter was last found not to hold, while that still stands.
  std::optional<std::uint32_t> missing_id_;
  FragmentHandler fragments_;
  Ssu2SessionOptions options_;
  std::uint32_t pkt_num_ = 1;
  bool peer_terminated_ = false;
  typename R::Instant start_;
  Duration last_received_{0};
  std::optional<typename R::Timer> decay_timer_;
  std::optional<typename R::Timer> sweep_timer_;
  std::optional<typename R::Timer> idle_timer_;
  std::vector<i2np::Message> received_;
  std::size_t received_bytes_ = 0;
  // The blocks of the packet being handled.
  std::vector<Block> blocks_;
  std::vector<Ssu2Packet> outgoing_;
  // Datagrams taken from the inbox and left unhandled behind one that ended the session.
  std::vector<Ssu2Packet> unread_;
  // Where received datagrams go back and packets to send come from.
  PacketBufferCache buffers_;
  // The buffers of the messages sent, kept for the payloads of those received, so that a
  // message's storage is not allocated on one thread and freed on another.
  struct Payloads final : Block::PayloadStorage {
    MessageBufferCache buffers;
    std::vector<std::uint8_t> next(std::size_t len) override { return buffers.next(len); }
  };
  Payloads payloads_;
  // The wall clock for the expiry checks of one run of datagrams, read once when first needed.
  std::optional<Duration> now_since_epoch_;
  std::optional<Duration> run_clock_;
  SessionLogGate gate_;
  korvalen_base::log::RateLimit unsupported_type_log_;
  // The limits of what the block parser logs about this peer's packets.
  korvalen_base::log::LineLimits block_lines_;
  Ssu2SessionStats stats_;
};

}  // namespace korvalen_core::transport::ssu2
