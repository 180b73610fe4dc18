#pragma once
// NAMING LOOKUP on an active session. "ME" is answered with the session's own destination; a
// `.b32.i2p` name (after an optional "http://" or "https://") from the destination's cache of
// lease sets, or once its lease-set query ends (one waiting lookup per destination, the later
// name replacing the earlier); any other `.i2p` name from the address book, in a task of its own
// since the book answers synchronously. NAME= echoes the name as received. An address-book entry
// is answered only when it is I2P base64 of a valid destination, and then with that destination
// re-encoded, so no text of the book reaches the reply unchecked.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvalen-core/crypto/base32.hpp"
#include "korvalen-core/crypto/base64.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/sam/session/session.hpp"

namespace korvalen_core::sam::session {

// The destination an address-book text names, in I2P base64; nothing unless it is one.
inline std::optional<std::string> checked_destination(std::string_view text) {
  auto bytes = crypto::base64_decode(text);
  if (!bytes || bytes->size() < primitives::Destination::kNullCertificateLen) return std::nullopt;
  auto parsed = primitives::Destination::parse(*bytes);
  if (!parsed) return std::nullopt;
  return crypto::base64_encode(parsed->value.serialized_bytes());
}

// The lookup task: asks the address book once and checks its answer.
class ResolveName {
 public:
  using Output = NameLookup;
  ResolveName(std::shared_ptr<address_book::AddressBook> book, std::string name)
      : book_(std::move(book)), name_(std::move(name)) {}

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context&) {
    std::optional<std::string> value;
    if (auto text = book_->resolve_base64(name_)) value = checked_destination(*text);
    return NameLookup{std::move(name_), std::move(value)};
  }

 private:
  std::shared_ptr<address_book::AddressBook> book_;
  std::string name_;
};

// The base32 part of a `.b32.i2p` name ending at `suffix`: after "http://" or "https://".
inline std::string_view b32_part(std::string_view name, std::size_t suffix) {
  std::size_t start = 0;
  if (name.starts_with("http://")) {
    start = 7;
  } else if (name.starts_with("https://")) {
    start = 8;
  }
  if (start > suffix) return {};
  return name.substr(start, suffix - start);
}

template <class R, class Streams>
  requires SessionStreams<Streams>
std::string SamSession<R, Streams>::own_destination_text() const {
  return crypto::base64_encode(own_destination_.serialized_bytes());
}

template <class R, class Streams>
  requires SessionStreams<Streams>
void SamSession<R, Streams>::on_naming_lookup(std::string name) {
  constexpr auto kDebug = korvalen_base::log::Level::Debug;
  constexpr auto kWarn = korvalen_base::log::Level::Warn;
  constexpr auto kTrace = korvalen_base::log::Level::Trace;
  auto* log = log_.get();
  if (name == "ME") {
    KORVALEN_SAM_LOG(log, kDebug, kTarget, "naming lookup for self", KV("session_id", session_id_));
    reply("NAMING REPLY RESULT=OK NAME=ME VALUE=" + own_destination_text() + "\n");
    return;
  }
  if (const auto suffix = name.find(".b32.i2p"); suffix != std::string::npos) {
    KORVALEN_SAM_LOG(log, kDebug, kTarget, "naming lookup for .b32.i2p address", KV("session_id", session_id_));
    // A hash of any other length names no destination.
    const auto decoded = crypto::base32_decode(b32_part(name, suffix));
    if (!decoded || decoded->size() != primitives::DestinationId::kHashLen) {
      KORVALEN_SAM_LOG(log, kWarn, kTarget, "invalid .b32.i2p address", KV("session_id", session_id_),
                       KV("name", name));
      reply("NAMING REPLY RESULT=INVALID_KEY NAME=" + name + "\n");
      return;
    }
    const auto id = primitives::DestinationId::from(*decoded);
    if (!pending_host_lookups_.contains(id) && pending_host_lookups_.size() >= kMaxPendingHostLookups) {
      KORVALEN_SAM_LOG(log, kWarn, kTarget, "too many pending host lookups", KV("session_id", session_id_),
                       KV("name", name));
      reply("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=" + name + "\n");
      return;
    }
    const auto status = destination_->query_lease_set(id);
    if (status == destination::LeaseSetStatus::Found) {
      KORVALEN_SAM_LOG(log, kTrace, kTarget, "lease set found for host", KV("session_id", session_id_),
                       KV("destination_id", id), KV("name", name));
      const auto& remote = destination_->lease_set(id).header.destination;
      reply("NAMING REPLY RESULT=OK NAME=" + name + " VALUE=" + crypto::base64_encode(remote.serialized_bytes()) +
            "\n");
      return;
    }
    KORVALEN_SAM_LOG(log, kTrace, kTarget, "lease set not found for host, query started",
                     KV("session_id", session_id_), KV("destination_id", id), KV("name", name),
                     KV("status", destination::debug(status)));
    pending_host_lookups_.insert_or_assign(id, std::move(name));
    return;
  }
  if (name.find(".i2p") != std::string::npos) {
    if (!address_book_) {
      KORVALEN_SAM_LOG(log, kWarn, kTarget, "address book doesn't exist", KV("session_id", session_id_),
                       KV("name", name));
      reply("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=" + name + "\n");
      return;
    }
    KORVALEN_SAM_LOG(log, kDebug, kTarget, "lookup name from address book", KV("name", name));
    naming_lookups_.push(ResolveName(address_book_, std::move(name)));
    return;
  }
  KORVALEN_SAM_LOG(log, kWarn, kTarget, "invalid host name", KV("session_id", session_id_), KV("name", name));
  reply("NAMING REPLY RESULT=INVALID_KEY NAME=" + name + "\n");
}

template <class R, class Streams>
  requires SessionStreams<Streams>
void SamSession<R, Streams>::on_name_resolved(NameLookup lookup) {
  auto* log = log_.get();
  if (lookup.value) {
    KORVALEN_SAM_LOG(log, korvalen_base::log::Level::Trace, kTarget, "naming lookup succeeded",
                     KV("session_id", session_id_), KV("name", lookup.name));
    reply("NAMING REPLY RESULT=OK NAME=" + lookup.name + " VALUE=" + *lookup.value + "\n");
    return;
  }
  KORVALEN_SAM_LOG(log, korvalen_base::log::Level::Warn, kTarget, "naming lookup failed", KV("session_id", session_id_),
                   KV("name", lookup.name));
  reply("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=" + lookup.name + "\n");
}

template <class R, class Streams>
  requires SessionStreams<Streams>
void SamSession<R, Streams>::answer_host_lookup(const primitives::DestinationId& id, const error::QueryError* error) {
  auto waiting = pending_host_lookups_.extract(id);
  if (waiting.empty()) return;
  const auto& name = waiting.mapped();
  if (error == nullptr) {
    KLOG_TRACE(kTarget, "lease set query succeeded for pending host lookup", KV("session_id", session_id_),
               KV("destination_id", id), KV("name", name));
    const auto& remote = destination_->lease_set(id).header.destination;
    reply("NAMING REPLY RESULT=OK NAME=" + name + " VALUE=" + crypto::base64_encode(remote.serialized_bytes()) + "\n");
    return;
  }
  KLOG_DEBUG(kTarget, "lease set query failed for pending host lookup", KV("session_id", session_id_),
             KV("destination_id", id), KV("name", name), KV("error", *error));
  reply("NAMING REPLY RESULT=KEY_NOT_FOUND NAME=" + name + "\n");
}

}  // namespace korvalen_core::sam::session
