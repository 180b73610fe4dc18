/*
 * Produces the readable and diagnostic texts of streaming errors. The fixed texts of both forms
 * sit side by side in one visitor, and StreamIdMismatch is formatted apart because its text holds
 * two ids. Both public functions test for that case first and fall back to the fixed texts.
 */
#include "korvalen-core/error/streaming_error.hpp"

#include <fmt/format.h>

#include "korvalen-core/error/overloaded.hpp"

namespace korvalen_core::error {

namespace {

// Both pointers refer to string literals, which live as long as the program, so a Texts can be
// returned by value without owning anything.
struct Texts {
  const char* name;
  const char* display;
};

// The display text for StreamIdMismatch is empty because to_string answers that case before it
// gets here.
Texts texts_of(const StreamingError::Value& value) {
  using E = StreamingError;
  return std::visit(Overloaded{
                        [](const E::StreamIdMismatch&) { return Texts{"StreamIdMismatch", ""}; },
                        [](const E::SignatureMissing&) { return Texts{"SignatureMissing", "signature missing"}; },
                        [](const E::DestinationMissing&) { return Texts{"DestinationMissing", "destination missing"}; },
                        [](const E::VerifyingKeyMissing&) { return Texts{"VerifyingKeyMissing", "verifying key mssing"}; },
                        [](const E::ReplayProtectionCheckFailed&) {
                          return Texts{"ReplayProtectionCheckFailed", "nack field didn't contain correct destination id"};
                        },
                        [](const E::InvalidSignature&) { return Texts{"InvalidSignature", "invalid signature"}; },
                        [](const E::Malformed&) { return Texts{"Malformed", "malformed packet"}; },
                        [](const E::ListenerMismatch&) { return Texts{"ListenerMismatch", "listener kind mismatch"}; },
                        [](const E::Closed&) { return Texts{"Closed", "stream closed"}; },
                        [](const E::ReceiveWindowFull&) { return Texts{"ReceiveWindowFull", "receive window is full"}; },
                        [](const E::SequenceNumberTooHigh&) {
                          return Texts{"SequenceNumberTooHigh", "sequnce number for the packet is unexpectedly high"};
                        },
                    },
                    value);
}

}  // namespace

std::string StreamingError::to_string() const {
  // get yields null unless this alternative is active. For ids 1 and 2 the result is "stream
  // mismatch: 1 (send) vs 2 (recv)".
  if (const auto* m = get<StreamIdMismatch>()) {
    return fmt::format("stream mismatch: {} (send) vs {} (recv)", m->send_id, m->recv_id);
  }
  return texts_of(value_).display;
}

std::string StreamingError::debug() const {
  // Keeps the ids in the same order, send before receive: StreamIdMismatch(1, 2).
  if (const auto* m = get<StreamIdMismatch>()) return fmt::format("StreamIdMismatch({}, {})", m->send_id, m->recv_id);
  return texts_of(value_).name;
}

}  // namespace korvalen_core::error
