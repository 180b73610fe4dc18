#pragma once
// A destination's map from every session tag it expects to the remote destination that will use
// it. The sessions register the tags of their receive tag sets and remove them again: a tag
// leaves the map when an authenticated message consumed it, when its tag set expires, or when
// its session is dropped. Cloning the handle shares the map.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "korvalen-core/primitives/destination_id.hpp"

namespace korvalen_core::destination::session {

class GarlicTagMap {
 public:
  GarlicTagMap() : shared_(std::make_shared<Shared>()) {}

  // One lock hold over a batch of changes: a lookup sees all of the batch or none of it.
  class Locked {
   public:
    // Replaces the remote of a tag already present.
    void insert(std::uint64_t tag, const primitives::DestinationId& remote) { tags_.insert_or_assign(tag, remote); }
    // Removes `tag` only while it still names `remote`.
    void remove(std::uint64_t tag, const primitives::DestinationId& remote) {
      const auto found = tags_.find(tag);
      if (found != tags_.end() && found->second == remote) tags_.erase(found);
    }

   private:
    friend class GarlicTagMap;
    Locked(std::mutex& mutex, std::unordered_map<std::uint64_t, primitives::DestinationId>& tags)
        : guard_(mutex), tags_(tags) {}
    std::unique_lock<std::mutex> guard_;
    std::unordered_map<std::uint64_t, primitives::DestinationId>& tags_;
  };

  Locked lock() const { return Locked(shared_->mutex, shared_->tags); }

  // The remote a tag belongs to. The tag stays: the session removes it once the message under
  // it has authenticated, so a forged message cannot spend a genuine one's tag.
  std::optional<primitives::DestinationId> lookup(std::uint64_t tag) const {
    std::lock_guard guard(shared_->mutex);
    const auto found = shared_->tags.find(tag);
    if (found == shared_->tags.end()) return std::nullopt;
    return found->second;
  }

  std::size_t size() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->tags.size();
  }
  std::size_t count(const primitives::DestinationId& remote) const {
    std::lock_guard guard(shared_->mutex);
    std::size_t n = 0;
    for (const auto& [tag, owner] : shared_->tags) n += owner == remote ? 1 : 0;
    return n;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, primitives::DestinationId> tags;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace korvalen_core::destination::session
