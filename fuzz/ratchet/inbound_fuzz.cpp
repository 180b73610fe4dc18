// Inbound garlic bodies of a destination. The first input byte picks the mode:
// - even: the rest is a garlic body from the network, tried as a NewSession, as a
//   NewSessionReply under a live reply tag of a pending outbound session, and as an
//   ExistingSession under a live tag of an established session. None of them may change any
//   state, read out of bounds or throw.
// - odd: the harness holds the keys of an established pair: the rest is the plaintext of an
//   ExistingSession that it seals under the sender's next tag, so the receiver's block parsing
//   and NextKey handling run on it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvalen-core/destination/session/tests/driver.hpp"

using namespace korvalen_core;
using namespace korvalen_core::destination::session;

namespace {

// Time stands still and randomness repeats, so a crash replays from its input alone.
struct FuzzRuntime {
  struct Instant {
    korvalen_base::task::Duration elapsed() const { return korvalen_base::task::Duration{0}; }
  };
  static Instant now() { return {}; }
  static korvalen_base::task::Duration time_since_epoch() { return std::chrono::seconds(1700000000); }
  static void fill_random(std::span<std::uint8_t> out) {
    static std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (auto& b : out) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<std::uint8_t>(state >> 56);
    }
  }
};

using Destination = testing::TestDestination<FuzzRuntime>;

std::vector<std::uint8_t> text(const char* s) { return {s, s + std::char_traits<char>::length(s)}; }

struct World {
  Destination alice{1};
  Destination bob{2};
  Destination carol{3};
  std::uint64_t carol_reply_tag = 0;
  World() {
    auto ns = alice.send(bob, text("ns"));
    (void)bob.receive(*ns);
    (void)alice.receive(*bob.send(alice, text("nsr")));
    (void)bob.receive(*alice.send(bob, text("es")));
    // Carol waits for a reply from Bob; the responder derives the same reply tags.
    auto carol_ns = *carol.send(bob, text("to bob"));
    auto opened = bob.context->decrypt_new_session(carol_ns);
    auto reply_tags = create_nsr_tag_set(opened->chaining_key.span());
    carol_reply_tag = reply_tags.next_entry()->tag;
  }
};

std::optional<World>& world() {
  static std::optional<World> w;
  if (!w) w.emplace();
  return w;
}

void put_tag(std::vector<std::uint8_t>& message, std::uint64_t tag) {
  for (int i = 0; i < 8; ++i) message[4 + i] = static_cast<std::uint8_t>(tag >> (8 * i));
}

void raw(std::span<const std::uint8_t> body) {
  auto& w = *world();
  (void)w.bob.context->decrypt_new_session(body);
  if (body.size() < 12) return;
  std::vector<std::uint8_t> message(body.begin(), body.end());
  put_tag(message, w.carol_reply_tag);
  if (w.carol.receive(message).ok()) __builtin_trap();
  // Under the tag Alice would use next.
  TagSet next = w.alice.active.at(w.bob.id).send_tag_set();
  put_tag(message, next.next_entry()->tag);
  if (w.bob.receive(message).ok()) __builtin_trap();
}

void sealed(std::span<const std::uint8_t> plaintext) {
  auto& w = *world();
  auto& sender = w.alice.active.at(w.bob.id);
  // Alice's next entry; her own encrypt then moves her tag set past it.
  TagSet copy = sender.send_tag_set();
  auto entry = copy.next_entry();
  if (!entry || !sender.encrypt(i2np::garlic::GarlicMessageBuilder{}).ok()) {
    world().emplace();
    return;
  }
  auto result = w.bob.receive(testing::with_length(seal_existing_session(*entry, plaintext)));
  if (!result.ok() && result.error() != SessionError::Malformed) world().emplace();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 70000) return 0;
  std::span<const std::uint8_t> input(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    raw(input);
  } else {
    sealed(input);
  }
  return 0;
}
