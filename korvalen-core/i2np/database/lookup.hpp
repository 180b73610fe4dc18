#pragma once
// `DatabaseLookup`: the payload of an I2NP DatabaseLookup message (key, reply router or reply
// tunnel gateway, flags, optional reply tunnel id, ignore list of at most 512 routers).
// Lookups that ask for encrypted replies are refused.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "korvalen-core/i2np/database/store.hpp"
#include "korvalen-core/primitives/router_id.hpp"
#include "korvalen-core/primitives/tunnel_id.hpp"

namespace korvalen_core::i2np::database {

enum class LookupType : std::uint8_t { Normal, LeaseSet, Router, Exploration };
std::string_view debug(LookupType type) noexcept;

struct LookupReplyType {
  struct Router {
    primitives::RouterId router_id;
    bool operator==(const Router&) const = default;
  };
  struct Tunnel {
    primitives::TunnelId tunnel_id;
    primitives::RouterId router_id;  // the reply tunnel's gateway
    bool operator==(const Tunnel&) const = default;
  };
  std::variant<Router, Tunnel> value;

  const primitives::RouterId& router_id() const noexcept;
  bool operator==(const LookupReplyType&) const = default;
};

struct DatabaseLookup {
  static constexpr std::size_t kMaxIgnored = 512;

  Key key{};
  LookupReplyType reply;
  std::set<primitives::RouterId> ignore;
  LookupType lookup = LookupType::Normal;

  // Bytes after the ignore list are not examined.
  static std::optional<DatabaseLookup> parse(std::span<const std::uint8_t> input);
};

class DatabaseLookupBuilder {
 public:
  DatabaseLookupBuilder(std::span<const std::uint8_t, 32> key, LookupType lookup);

  DatabaseLookupBuilder& with_reply_type(LookupReplyType reply) {
    reply_ = std::move(reply);
    return *this;
  }
  // The reply must have been set.
  std::vector<std::uint8_t> build() const;

 private:
  Key key_;
  LookupType lookup_;
  std::optional<LookupReplyType> reply_;
  std::vector<primitives::RouterId> ignore_;
};

}  // namespace korvalen_core::i2np::database
