/*
 * Collects message fragments in per-message entries and hands back a whole message from the call
 * that supplies its final missing piece. Both entry points find or create the entry, store the
 * bytes and then test for completeness; an empty result means either still waiting or dropped, and
 * only the counters tell which. Entries are addressed by position in one vector, so a removal
 * shifts those behind it and an index or reference must not be reused across one.
 */
#include "korvalen-core/transport/ssu2/session/active/fragment.hpp"

#include <algorithm>
#include <iterator>

namespace korvalen_core::transport::ssu2 {

std::optional<std::size_t> FragmentHandler::find(std::uint32_t message_id) const noexcept {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].message_id == message_id) return i;
  }
  return std::nullopt;
}

// A known id is returned as it is, so `created` keeps the time of the first arrival and later
// fragments do not prolong an entry's life. For a new id, room is made before the push, so the new
// entry is never the one evicted.
std::size_t FragmentHandler::find_or_create(std::uint32_t message_id, Duration now) {
  if (auto found = find(message_id)) return *found;
  while (!entries_.empty() && entries_.size() >= limits_.max_partial_messages) {
    remove(0);
    ++stats_.evicted;
  }
  Entry entry;
  entry.message_id = message_id;
  entry.created = now;
  entries_.push_back(std::move(entry));
  return entries_.size() - 1;
}

void FragmentHandler::remove(std::size_t index) noexcept {
  // The total must drop before the erase, while the entry's byte count can still be read.
  total_bytes_ -= entries_[index].bytes;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
}

std::optional<std::size_t> FragmentHandler::store(std::size_t index, std::uint8_t fragment_num,
                                                  std::span<const std::uint8_t> fragment) {
  auto& entry = entries_[index];
  auto slot = entry.fragments.find(fragment_num);
  const std::size_t replaced = slot != entry.fragments.end() ? slot->second.size() : 0;
  // A repeated number replaces its earlier bytes instead of adding to them: with 3000 held,
  // swapping a 1200-byte fragment for 1000 bytes gives 2800.
  const std::size_t bytes = entry.bytes - replaced + fragment.size();
  if (bytes > limits_.max_message_len) {
    remove(index);
    ++stats_.refused;
    return std::nullopt;
  }
  total_bytes_ = total_bytes_ - entry.bytes + bytes;
  entry.bytes = bytes;
  entry.fragments[fragment_num].assign(fragment.begin(), fragment.end());
  // The oldest others go until the total fits; one entry alone never exceeds it.
  while (total_bytes_ > limits_.max_total_bytes && entries_.size() > 1) {
    // The entry just stored to is spared, so when it is the oldest, the second oldest goes
    // instead.
    const std::size_t victim = index == 0 ? 1 : 0;
    remove(victim);
    ++stats_.evicted;
    // Removing entry 0 moves an entry at index 2 to index 1.
    if (victim < index) --index;
  }
  return index;
}

std::optional<i2np::Message> FragmentHandler::complete_if_whole(std::size_t index) {
  auto& entry = entries_[index];
  // Every stored number is below num_fragments (checked as they arrive) and numbers are unique,
  // so the count alone means 0..n-1 are all there; the type means 0 is.
  if (!entry.message_type || !entry.num_fragments || entry.fragments.size() != *entry.num_fragments) {
    return std::nullopt;
  }
  i2np::Message message;
  message.message_type = *entry.message_type;
  message.message_id = entry.message_id;
  message.expiration = std::chrono::seconds(entry.expiration);
  message.payload.reserve(entry.bytes);
  // The map iterates in ascending fragment number, so the payload comes out in order whatever the
  // arrival order.
  for (const auto& [num, bytes] : entry.fragments) {
    message.payload.insert(message.payload.end(), bytes.begin(), bytes.end());
  }
  remove(index);
  ++stats_.completed;
  return message;
}

std::optional<i2np::Message> FragmentHandler::first_fragment(i2np::MessageType message_type, std::uint32_t message_id,
                                                             std::uint32_t expiration,
                                                             std::span<const std::uint8_t> fragment, Duration now) {
  auto index = store(find_or_create(message_id, now), 0, fragment);
  if (!index) return std::nullopt;
  // Looked up by the returned index, since evictions in `store` may have moved the entry.
  auto& entry = entries_[*index];
  entry.message_type = message_type;
  entry.expiration = expiration;
  return complete_if_whole(*index);
}

std::optional<i2np::Message> FragmentHandler::follow_on_fragment(std::uint32_t message_id, std::uint8_t fragment_num,
                                                                 bool last, std::span<const std::uint8_t> fragment,
                                                                 Duration now) {
  if (fragment_num == 0) {
    // Number 0 is the first fragment's; a follow-on claiming it cannot be part of a message.
    if (auto found = find(message_id)) {
      remove(*found);
      ++stats_.refused;
    }
    return std::nullopt;
  }
  const std::size_t index = find_or_create(message_id, now);
  auto& entry = entries_[index];
  bool consistent = true;
  if (last) {
    const std::size_t count = std::size_t{fragment_num} + 1;
    if (entry.num_fragments && *entry.num_fragments != count) consistent = false;
    // A marked last of 3 contradicts an already stored 5.
    if (!entry.fragments.empty() && std::prev(entry.fragments.end())->first > fragment_num) consistent = false;
    entry.num_fragments = count;
  } else if (entry.num_fragments && std::size_t{fragment_num} + 1 >= *entry.num_fragments) {
    // With four fragments known, an unmarked 3 is refused too, because that number must carry the
    // mark.
    consistent = false;
  }
  if (!consistent) {
    remove(index);
    ++stats_.refused;
    return std::nullopt;
  }
  auto stored = store(index, fragment_num, fragment);
  if (!stored) return std::nullopt;
  return complete_if_whole(*stored);
}

std::size_t FragmentHandler::expire(Duration now, Duration max_age) {
  std::size_t removed = 0;
  // Walking backwards keeps the indices still to be visited valid after a removal.
  for (std::size_t i = entries_.size(); i-- > 0;) {
    if (now - entries_[i].created >= max_age) {
      remove(i);
      ++removed;
    }
  }
  stats_.expired += removed;
  return removed;
}

}  // namespace korvalen_core::transport::ssu2
