/*
 * Plays the client side of an I2CP connection. Free functions and ClientIdentity build outgoing
 * messages as byte vectors, and TestClient writes them and cuts the incoming bytes back into
 * frames. Outgoing messages pass through frame(), which adds the length and type header that
 * TestClient::next takes off again for incoming ones. open_session chains these in the order a
 * session needs: connect, create the session, wait for its status, wait for the offered leases,
 * then answer with a signed lease set. Failures come back as false or as nothing, so the calling
 * test decides what they mean.
 */
#pragma once
// A minimal I2CP client for tests, generic over the runtime: it frames the client messages
// itself (from the public message layouts) and reads the router's frames with a deadline.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvalen-base/task/async.hpp"
#include "korvalen-base/task/future.hpp"
#include "korvalen-base/task/net.hpp"
#include "korvalen-core/crypto/signing_private_key.hpp"
#include "korvalen-core/crypto/x25519.hpp"
#include "korvalen-core/primitives/destination.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/primitives/mapping.hpp"
#include "korvalen-core/primitives/wire.hpp"
#include "korvalen-core/util/socket.hpp"

namespace korvalen_core::i2cp::testing {

using Bytes = std::vector<std::uint8_t>;
namespace wire = primitives::wire;

// One message without its 5-byte header; the length field survives only as the size of `body`.
struct Frame {
  std::uint8_t type;
  Bytes body;
};

// The router's message types these helpers wait for.
namespace message_type {
inline constexpr std::uint8_t kSessionStatus = 20;
inline constexpr std::uint8_t kMessagePayload = 31;
inline constexpr std::uint8_t kRequestVariableLeaseSet = 37;
inline constexpr std::uint8_t kHostReply = 39;
}  // namespace message_type

// The length counts the body alone, not the type byte: a 2-byte body gives 00 00 00 02, the type,
// then the two bytes, 7 in all.
inline Bytes frame(std::uint8_t type, const Bytes& body) {
  Bytes out;
  wire::put_be32(out, static_cast<std::uint32_t>(body.size()));
  out.push_back(type);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// One client's keys and the messages it signs.
template <class R>
struct ClientIdentity {
  // Must stay declared before `destination`: members are initialised in declaration order, and the
  // destination is derived from this key's public half.
  crypto::SigningPrivateKey signing = crypto::SigningPrivateKey::random(&R::fill_random);
  crypto::StaticPrivateKey encryption = crypto::StaticPrivateKey::random(&R::fill_random);
  primitives::Destination destination = primitives::Destination::from_verifying_key(signing.public_key(), &R::fill_random);

  // The body is the destination, the options mapping and an 8-byte date, followed by a signature
  // over exactly those bytes. `extra_byte` adds a zero after signing, so the signature still
  // matches what precedes it and only the frame's length is off by one.
  Bytes create_session(const std::vector<std::pair<std::string, std::string>>& options, bool extra_byte = false) const {
    Bytes body(destination.serialized_bytes().begin(), destination.serialized_bytes().end());
    primitives::Mapping mapping;
    for (const auto& [k, v] : options) mapping.insert(primitives::Str::from(k), primitives::Str::from(v));
    (void)mapping.serialize_into(body);
    wire::put_be64(body, 1'700'000'000'000ULL);
    const auto signature = signing.sign(body);
    body.insert(body.end(), signature.begin(), signature.end());
    if (extra_byte) body.push_back(0);
    return frame(1, body);
  }

  Bytes lease_set(const std::vector<primitives::Lease>& leases) const {
    // The lease set is stamped with the runtime's clock in whole seconds, unlike the fixed date in
    // create_session.
    const auto now = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch()).count());
    primitives::LeaseSet2 lease_set{primitives::LeaseSet2Header{destination, now, 600, false, std::nullopt},
                                    {encryption.public_key()},
                                    leases};
    return primitives::LeaseSet2::serialize(std::move(lease_set), signing);
  }

  // The lease set and the private key come in separately, so a test can pair bytes that do not
  // belong together or send a damaged lease set.
  Bytes create_lease_set2(std::uint16_t session_id, const Bytes& lease_set, std::span<const std::uint8_t> key) const {
    Bytes body;
    wire::put_be16(body, session_id);
    body.push_back(3);
    body.insert(body.end(), lease_set.begin(), lease_set.end());
    // One private key follows the lease set. Its length field is always written as 32, so `key`
    // has to be 32 bytes for the body to be well formed.
    body.push_back(1);
    wire::put_be16(body, 4);
    wire::put_be16(body, 32);
    body.insert(body.end(), key.begin(), key.end());
    return frame(41, body);
  }
  // The matching case: the private key sent here is the other half of the public key that
  // lease_set() puts into the signed bytes.
  Bytes create_lease_set2(std::uint16_t session_id, const std::vector<primitives::Lease>& leases) const {
    return create_lease_set2(session_id, lease_set(leases), encryption.bytes());
  }
};

// The leases of a RequestVariableLeaseSet body.
inline std::vector<primitives::Lease> leases_of(const Bytes& body) {
  // The lease count sits at body[2], after the 2-byte session id, and the body must hold 3 + 44 *
  // count bytes, since nothing here checks its size.
  std::vector<primitives::Lease> leases;
  for (std::size_t i = 0; i < body[2]; ++i) {
    // A lease takes 44 bytes: a 32-byte router hash, a 4-byte tunnel id and an 8-byte expiry in
    // milliseconds. The second lease therefore starts at 3 + 44 = 47, and an expiry of
    // 1'700'000'000'999 is cut to 1'700'000'000 seconds.
    const auto* p = body.data() + 3 + 44 * i;
    leases.push_back(primitives::Lease{primitives::RouterId::from(std::span<const std::uint8_t>(p, 32)),
                                       primitives::TunnelId(wire::load_be32(p + 32)),
                                       std::chrono::seconds(wire::load_be64(p + 36) / 1000)});
  }
  return leases;
}

// The destination carries no length prefix because its own encoding delimits it; the payload does,
// with a 4-byte size in front.
inline Bytes send_message_expires(std::uint16_t session_id, const primitives::Destination& to, const Bytes& payload) {
  Bytes body;
  wire::put_be16(body, session_id);
  body.insert(body.end(), to.serialized_bytes().begin(), to.serialized_bytes().end());
  wire::put_be32(body, static_cast<std::uint32_t>(payload.size()));
  body.insert(body.end(), payload.begin(), payload.end());
  wire::put_be32(body, 1);           // nonce
  wire::put_be16(body, 0);           // flags
  // The 48-bit expiration is written as 16 high and 32 low bits. Together they are 0x018bcfe56800,
  // or 1'700'000'000'000 ms, the same instant as the date in create_session.
  wire::put_be16(body, 0x018b);      // expiration, high bytes
  wire::put_be32(body, 0xcfe56800);  // expiration, low bytes
  return frame(36, body);
}

inline Bytes destroy_session(std::uint16_t id) {
  Bytes body;
  wire::put_be16(body, id);
  return frame(3, body);
}

// The 0 byte marks a lookup by hash, whose bytes follow without a length; the caller passes all
// 32.
inline Bytes host_lookup_hash(std::uint16_t session_id, std::uint32_t request_id, std::uint32_t timeout_ms,
                              std::span<const std::uint8_t> hash) {
  Bytes body;
  wire::put_be16(body, session_id);
  wire::put_be32(body, request_id);
  wire::put_be32(body, timeout_ms);
  body.push_back(0);
  body.insert(body.end(), hash.begin(), hash.end());
  return frame(38, body);
}

// The 1 byte marks a lookup by name. The name has a one-byte length, so it may be at most 255
// bytes, and the timeout is fixed at 10 seconds.
inline Bytes host_lookup_name(std::uint16_t session_id, std::uint32_t request_id, const std::string& name) {
  Bytes body;
  wire::put_be16(body, session_id);
  wire::put_be32(body, request_id);
  wire::put_be32(body, 10'000);
  body.push_back(1);
  body.push_back(static_cast<std::uint8_t>(name.size()));
  body.insert(body.end(), name.begin(), name.end());
  return frame(38, body);
}

// A gzip-framed payload header with a given protocol byte, around arbitrary bytes.
inline Bytes payload(std::uint8_t protocol, const Bytes& data) {
  // The protocol lands in the last of the ten gzip header bytes. The data follows as it is,
  // neither deflated nor closed by a gzip trailer.
  Bytes out = {0x1f, 0x8b, 0x08, 0x00, 0x04, 0xd2, 0x00, 0x50, 0x00, protocol};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Owns the connection and the bytes of a frame still being received. Calls to next() must not
// overlap, as they share that buffer.
template <class R>
class TestClient {
 public:
  explicit TestClient(typename R::TcpStream stream) : stream_(std::move(stream)) {}

  // With `protocol_byte` false nothing is sent, which leaves the first byte on the wire to the
  // test.
  static korvalen_base::task::Async<std::optional<TestClient>> connect(korvalen_base::net::SocketAddr address,
                                                                       bool protocol_byte = true) {
    auto stream = co_await R::TcpStream::connect(address);
    if (!stream) co_return std::nullopt;
    TestClient client(std::move(*stream));
    if (protocol_byte) {
      Bytes marker(1, 0x2a);
      if (!co_await client.send(std::move(marker))) co_return std::nullopt;
    }
    co_return std::move(client);
  }

  // Taken by value so that the bytes live in this coroutine's frame for as long as the write is
  // suspended.
  korvalen_base::task::Async<bool> send(Bytes bytes) {
    auto written = co_await util::WriteAll<R>(stream_, bytes);
    co_return written.ok();
  }

  // The next frame within `limit`; nothing on a timeout, or when the connection ended (`closed`).
  korvalen_base::task::Async<std::optional<Frame>> next(korvalen_base::task::Duration limit = std::chrono::seconds(5)) {
    // One timer covers header and body together, so a slow body does not get a fresh limit.
    auto timer = R::timer(limit);
    auto read = [&](std::size_t want) {
      // `want` is captured by value because `read` has already returned when the poll runs; a
      // reference to its parameter would dangle.
      return korvalen_base::task::poll_fn([&, want](korvalen_base::task::Context& cx) -> korvalen_base::task::Poll<bool> {
        // Checked before the stream, so once the limit has passed the result is false even if more
        // bytes are ready.
        if (timer.poll(cx).is_ready()) return false;
        while (buffer_.size() < want) {
          std::uint8_t chunk[4096];
          // Reads no more than the missing bytes, so the buffer never runs into the next frame. A
          // 10'000-byte body is fetched in pieces of at most 4096, 4096 and 1808 bytes.
          const std::size_t room = std::min(sizeof chunk, want - buffer_.size());
          auto polled = stream_.poll_read(cx, std::span<std::uint8_t>(chunk, room));
          if (polled.is_pending()) return korvalen_base::task::Pending;
          auto n = polled.take();
          if (!n.ok() || *n == 0) {
            // Set for a read error as well as for the end of the stream, but not for a timeout,
            // which is how callers tell the two apart.
            closed_ = true;
            return false;
          }
          buffer_.insert(buffer_.end(), chunk, chunk + *n);
        }
        return true;
      });
    };
    // Four length bytes and the type. After a timeout the bytes received so far stay in the
    // buffer, and the next call carries on from them.
    if (!co_await read(5)) co_return std::nullopt;
    const auto size = wire::load_be32(buffer_.data());
    if (!co_await read(5 + size)) co_return std::nullopt;
    Frame frame{buffer_[4], Bytes(buffer_.begin() + 5, buffer_.begin() + 5 + size)};
    buffer_.erase(buffer_.begin(), buffer_.begin() + 5 + size);
    co_return frame;
  }

  // The next frame of `type`, skipping others.
  korvalen_base::task::Async<std::optional<Frame>> next_of(std::uint8_t type,
                                                           korvalen_base::task::Duration limit = std::chrono::seconds(5)) {
    // The limit starts anew for each frame, so skipped frames lengthen the total wait. Skipped
    // frames are lost to later calls.
    for (;;) {
      auto frame = co_await next(limit);
      if (!frame || frame->type == type) co_return frame;
    }
  }

  // Whether the router closed the connection within `limit` (frames meanwhile are dropped).
  korvalen_base::task::Async<bool> closed_within(korvalen_base::task::Duration limit) {
    // A close is noticed only by reading, hence the loop over next(). Each round gets just the
    // time that remains, which keeps the whole wait near `limit`.
    const auto start = R::now();
    while (!closed_ && start.elapsed() < limit) (void)co_await next(limit - start.elapsed());
    co_return closed_;
  }

  bool closed() const noexcept { return closed_; }
  // Bytes read directly from here bypass the buffer, so do that only between whole frames.
  typename R::TcpStream& stream() noexcept { return stream_; }

 private:
  typename R::TcpStream stream_;
  Bytes buffer_;
  bool closed_ = false;
};

// A session through to its active form: its client, its id and the leases it was offered.
template <class R>
struct Opened {
  TestClient<R> client;
  std::uint16_t session_id;
  std::vector<primitives::Lease> leases;
};

// CreateSession, then the first RequestVariableLeaseSet answered with a lease set of its leases;
// nothing when the router refused or a reply did not come.
template <class R>
korvalen_base::task::Async<std::optional<Opened<R>>> open_session(
    korvalen_base::net::SocketAddr address, const ClientIdentity<R>& identity,
    std::vector<std::pair<std::string, std::string>> options = {}) {
  auto client = co_await TestClient<R>::connect(address);
  if (!client) co_return std::nullopt;
  if (!co_await client->send(identity.create_session(options))) co_return std::nullopt;
  auto status = co_await client->next_of(message_type::kSessionStatus);
  // The status byte follows the 2-byte session id; any value but 1 counts as a refusal.
  if (!status || status->body[2] != 1) co_return std::nullopt;
  auto request = co_await client->next_of(message_type::kRequestVariableLeaseSet);
  if (!request) co_return std::nullopt;
  const auto session_id = wire::load_be16(status->body.data());
  auto leases = leases_of(request->body);
  // The leases are only read here, so they can still be moved into the result below.
  if (!co_await client->send(identity.create_lease_set2(session_id, leases))) co_return std::nullopt;
  co_return Opened<R>{std::move(*client), session_id, std::move(leases)};
}

}  // namespace korvalen_core::i2cp::testing
