/*
 * Lets tests exchange whole messages between in-memory destinations without a network. The bytes
 * returned by send() on one TestDestination are passed to receive() on another, which finds the
 * session by tag or opens a new one. A session starts in the pending map and moves to the active
 * map when an encrypt or decrypt call reports it established. The tag map is handed to the pending
 * sessions, and receive() depends on the tags registered in it.
 */
#pragma once
// Two or more destinations that route garlic bodies through their garlic tag maps the way the
// session manager does: a known tag goes to that remote's pending or established session, an
// unknown one is tried as a NewSession.

#include <map>
#include <memory>
#include <optional>

#include "korvalen-core/destination/session/pending.hpp"
#include "korvalen-core/destination/session/session.hpp"
#include "korvalen-core/i2np/garlic.hpp"

namespace korvalen_core::destination::session::testing {

// Prepends the length as four big-endian bytes: a message of 300 bytes starts with 00 00 01 2c.
// receive() expects bodies in this form.
inline std::vector<std::uint8_t> with_length(std::span<const std::uint8_t> message) {
  std::vector<std::uint8_t> out(4 + message.size());
  const auto n = static_cast<std::uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::copy(message.begin(), message.end(), out.begin() + 4);
  return out;
}

// Fills all 32 bytes with one value, so destinations in a test are distinct exactly when their
// bytes differ.
inline DestinationId destination_id(std::uint8_t byte) {
  std::array<std::uint8_t, 32> hash;
  hash.fill(byte);
  return DestinationId::from(hash);
}

// The payload of the first Data clove, without its length prefix.
inline std::optional<std::vector<std::uint8_t>> data_of(std::span<const std::uint8_t> payload) {
  auto parsed = i2np::garlic::GarlicMessage::parse(payload);
  if (!parsed) return std::nullopt;
  for (const auto& block : parsed->blocks) {
    const auto* clove = std::get_if<i2np::garlic::block::GarlicClove>(&block);
    // A Data body starts with its own four-byte length. Shorter bodies are passed over, which
    // keeps the iterator arithmetic below within range.
    if (clove && clove->message_type == i2np::MessageType::Data && clove->message_body.size() >= 4) {
      return std::vector<std::uint8_t>(clove->message_body.begin() + 4, clove->message_body.end());
    }
  }
  return std::nullopt;
}

// The sender of a NewSession: the key of the DatabaseStore clove that carries its lease set.
inline std::optional<DestinationId> sender_of(std::span<const std::uint8_t> payload) {
  auto parsed = i2np::garlic::GarlicMessage::parse(payload);
  if (!parsed) return std::nullopt;
  for (const auto& block : parsed->blocks) {
    const auto* clove = std::get_if<i2np::garlic::block::GarlicClove>(&block);
    // The first 32 bytes of the store body are taken as the sender's id, so a shorter body cannot
    // name one and is skipped.
    if (clove && clove->message_type == i2np::MessageType::DatabaseStore && clove->message_body.size() >= 32) {
      return DestinationId::from(clove->message_body.subspan(0, 32));
    }
  }
  return std::nullopt;
}

// One endpoint with its keys, tags and sessions. R supplies the randomness through fill_random and
// the clock through time_since_epoch, both called without an object.
template <class R>
struct TestDestination {
  DestinationId id;
  std::shared_ptr<const RatchetKeyContext> context;
  GarlicTagMap tags;
  // Passed on to each pending session; a small value brings the first DH ratchet after a few
  // messages instead of about 20,000.
  std::uint16_t next_key_start;
  std::map<DestinationId, PendingRatchetSession<R>> pending;
  std::map<DestinationId, RatchetSession<R>> active;

  TestDestination(std::uint8_t byte, std::uint16_t start = kDefaultNextKeyStart)
      : id(destination_id(byte)),
        context(std::make_shared<RatchetKeyContext>(crypto::StaticPrivateKey::random(&R::fill_random))),
        next_key_start(start) {}

  // A garlic body with a Data clove carrying `payload` to `remote`.
  Result<std::vector<std::uint8_t>, SessionError> send(const TestDestination& remote,
                                                       std::span<const std::uint8_t> payload) {
    // An active session comes first, then a pending one; a new handshake starts only when neither
    // exists.
    if (auto found = active.find(remote.id); found != active.end()) {
      auto message = found->second.encrypt(data_builder(remote.id, payload));
      if (!message) return err(message.error());
      return with_length(message->message);
    }
    const std::vector<std::uint8_t> lease_set(64, 0x4c);
    if (auto found = pending.find(remote.id); found != pending.end()) {
      auto message = found->second.encrypt(lease_set, payload);
      if (!message) return err(message.error());
      if (message->established) {
        // The established session is held by message, not by the map entry, so the entry can be
        // erased before the move. found is invalid from here on.
        pending.erase(found);
        active.insert_or_assign(remote.id, std::move(*message->established));
      }
      return with_length(message->message);
    }
    auto created = context->create_new_session(id, remote.id, remote.context->public_key(), lease_set, payload,
                                               R::time_since_epoch(), &R::fill_random);
    if (!created) return err(created.error());
    auto message = with_length(created->message);
    // Keeps the handshake state of the message just created, which is needed to open the replies
    // to it.
    pending.insert_or_assign(remote.id,
                             PendingRatchetSession<R>::outbound(id, remote.id, remote.context->public_key(), context,
                                                                std::move(created->state), tags, next_key_start));
    return message;
  }

  struct Received {
    DestinationId from;
    std::vector<std::uint8_t> payload;  // garlic blocks
  };

  Result<Received, SessionError> receive(std::span<const std::uint8_t> body) {
    const auto tag = i2np::garlic::GarlicMessage::garlic_tag(body);
    const auto remote = tag ? tags.lookup(*tag) : std::nullopt;
    // A body without a tag and one whose tag is unknown are treated alike: both are tried as a
    // NewSession.
    if (!remote) {
      auto opened = context->decrypt_new_session(body);
      if (!opened) return err(opened.error());
      auto from = sender_of(opened->payload);
      if (!from) return err(SessionError::Malformed);
      // Copied before opened is moved into the pending session on the next statement.
      auto payload = opened->payload;
      // A further NewSession from the same sender replaces the pending session that was there.
      pending.insert_or_assign(*from, PendingRatchetSession<R>::inbound(id, *from, std::move(opened).value(), tags,
                                                                        next_key_start));
      return Received{*from, std::move(payload)};
    }
    if (auto found = active.find(*remote); found != active.end()) {
      auto message = found->second.decrypt(*tag, body);
      if (!message) return err(message.error());
      return Received{*remote, std::move(message->payload)};
    }
    if (auto found = pending.find(*remote); found != pending.end()) {
      auto message = found->second.decrypt(*tag, body);
      if (!message) return err(message.error());
      if (message->established) {
        pending.erase(found);
        active.insert_or_assign(*remote, std::move(*message->established));
      }
      return Received{*remote, std::move(message->payload)};
    }
    // The tag map still names a remote for which neither map holds a session.
    return err(SessionError::InvalidState);
  }

  // The builder borrows the body and the hash, so both are stored in this object. The last four
  // pairs are kept: a builder must be used before the fourth later call, which drops its data.
  i2np::garlic::GarlicMessageBuilder data_builder(const DestinationId& remote, std::span<const std::uint8_t> payload) {
    bodies_.emplace_back(4 + payload.size());
    auto& body = bodies_.back();
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) body[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    std::copy(payload.begin(), payload.end(), body.begin() + 4);
    hashes_.push_back(remote.to_bytes());
    // Removing the front of a deque leaves references to the other elements valid, so body can
    // still be used below.
    if (bodies_.size() > 4) {
      bodies_.pop_front();
      hashes_.pop_front();
    }
    return i2np::garlic::GarlicMessageBuilder{}.with_garlic_clove(
        i2np::MessageType::Data, primitives::MessageId(7), std::chrono::seconds(1700000008),
        i2np::garlic::DeliveryInstructions::destination(hashes_.back()), body);
  }

 private:
  // Bodies the builders borrow until they are built.
  std::deque<std::vector<std::uint8_t>> bodies_;
  // Pushed and popped together with bodies_, so the entries at one position belong to the same
  // builder.
  std::deque<std::array<std::uint8_t, 32>> hashes_;
};

}  // namespace korvalen_core::destination::session::testing
