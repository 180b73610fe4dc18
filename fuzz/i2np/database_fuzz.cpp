// DatabaseStore, DatabaseLookup and DatabaseSearchReply from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "korvalen-core/i2np/database/lookup.hpp"
#include "korvalen-core/i2np/database/search_reply.hpp"
#include "korvalen-core/i2np/database/store.hpp"
#include "korvalen-core/i2np/tests/gzip_runtime.hpp"

using namespace korvalen_core::i2np::database;

// Gives the same bytes to all three parsers, whatever the others make of them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  // Raw payload extraction runs only on input that parsed, and is told whether the parsed payload
  // was a RouterInfo.
  if (auto store = DatabaseStore::parse<korvalen_core::i2np::testing::GzipRuntime>(input)) {
    (void)DatabaseStore::extract_raw_payload(
        input, std::holds_alternative<korvalen_core::primitives::RouterInfo>(store->payload.value));
  }
  (void)DatabaseLookup::parse(input);
  // The serialized reply is discarded, not compared with the input.
  if (auto reply = DatabaseSearchReply::parse(input)) (void)DatabaseSearchReply::serialize(*reply);
  return 0;
}
