#pragma once
// Registration of one-shot listeners by message id, shared by the router's routing table and
// every pool's context: random 32-bit ids are drawn until one is not yet a key. The caller holds
// the map's exclusive lock.

#include <cstdint>
#include <utility>

#include "korvalen-core/ids/message_id.hpp"

namespace korvalen_core::tunnel::pool {

using RandomU64 = std::uint64_t (*)();

template <class Map, class Value>
ids::MessageId insert_under_unused_id(Map& map, RandomU64 random, Value&& value) {
  ids::MessageId id(static_cast<std::uint32_t>(random()));
  while (map.contains(id)) id = ids::MessageId(static_cast<std::uint32_t>(random()));
  map.emplace(id, std::forward<Value>(value));
  return id;
}

}  // namespace korvalen_core::tunnel::pool
