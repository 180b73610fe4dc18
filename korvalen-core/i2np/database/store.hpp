#pragma once
// `DatabaseStore`: the payload of an I2NP DatabaseStore message (key, stored kind, optional reply
// token with reply tunnel and gateway, then a gzip-compressed router info or a LeaseSet2).
// Router infos are inflated through the runtime with an output limit.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "korvalen-core/error/error.hpp"
#include "korvalen-core/primitives/lease_set.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/primitives/router_info.hpp"
#include "korvalen-core/primitives/tunnel_id.hpp"

namespace korvalen_core::i2np::database {

using Key = std::array<std::uint8_t, 32>;

// The stored kind, from the type byte: bit 0 clear is a router info, otherwise bits 3..1 pick
// the lease-set family member.
enum class StoreKind : std::uint8_t { RouterInfo, LeaseSet, LeaseSet2, EncryptedLeaseSet, MetaLeaseSet };
std::optional<StoreKind> store_kind_from_u8(std::uint8_t type) noexcept;
std::string_view debug(StoreKind kind) noexcept;

struct ReplyType {
  struct Tunnel {
    std::uint32_t reply_token = 0;
    primitives::TunnelId tunnel_id;
    primitives::RouterId router_id;
    bool operator==(const Tunnel&) const = default;
  };
  struct Router {
    std::uint32_t reply_token = 0;
    primitives::RouterId router_id;
    bool operator==(const Router&) const = default;
  };
  struct None {
    bool operator==(const None&) const = default;
  };

  std::variant<None, Router, Tunnel> value;

  std::string debug() const;
  bool operator==(const ReplyType&) const = default;
};

struct DatabaseStorePayload {
  std::variant<primitives::RouterInfo, primitives::LeaseSet2> value;

  // "DatabaseStorePayload::RouterInfo (<id>)" or "DatabaseStorePayload::LeaseSet2 (<id>)".
  std::string to_string() const;
};

// Largest router info accepted after inflating; real ones are a few kilobytes.
inline constexpr std::size_t kMaxInflatedRouterInfoLen = 64 * 1024;

using GzipDecompress = std::optional<std::vector<std::uint8_t>> (*)(std::span<const std::uint8_t>, std::size_t);

struct DatabaseStore {
  Key key{};
  DatabaseStorePayload payload;
  ReplyType reply;

  template <class R>
  static std::optional<DatabaseStore> parse(std::span<const std::uint8_t> input) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(R::time_since_epoch()).count();
    return parse_with(input, &R::gzip_decompress, static_cast<std::uint64_t>(now));
  }
  // The same with the decompressor and the wall-clock time given directly.
  static std::optional<DatabaseStore> parse_with(std::span<const std::uint8_t> input, GzipDecompress decompress,
                                                 std::uint64_t now_seconds);

  // The payload bytes of an accepted store as they came: the compressed router info without its
  // length field, or the lease set after the header.
  static std::span<const std::uint8_t> extract_raw_payload(std::span<const std::uint8_t> input, bool is_router_info);

  std::string debug() const;
};

struct DatabaseStoreKind {
  struct RouterInfo {
    std::vector<std::uint8_t> compressed;
  };
  struct LeaseSet2 {
    std::vector<std::uint8_t> serialized;
  };
  std::variant<RouterInfo, LeaseSet2> value;
};

class DatabaseStoreBuilder {
 public:
  DatabaseStoreBuilder(std::span<const std::uint8_t, 32> key, DatabaseStoreKind kind);

  DatabaseStoreBuilder& with_reply_type(ReplyType reply) {
    reply_ = std::move(reply);
    return *this;
  }
  // InvalidData when a compressed router info is longer than its 16-bit length field allows.
  ErrorOr<std::vector<std::uint8_t>> build() const;

 private:
  Key key_;
  DatabaseStoreKind kind_;
  ReplyType reply_;
};

}  // namespace korvalen_core::i2np::database
