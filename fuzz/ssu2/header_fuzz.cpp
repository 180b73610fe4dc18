// Any datagram through the header reader: destination id, parse with one key, reset to another
// key and parse again, then the Data packet opener. Nothing may read outside the input.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvalen-core/transport/ssu2/message/data_packet.hpp"
#include "korvalen-core/transport/ssu2/message/header.hpp"

using namespace korvalen_core::transport::ssu2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, 32> local{}, remote{};
  for (std::size_t i = 0; i < 32; ++i) {
    local[i] = static_cast<std::uint8_t>(i);
    remote[i] = static_cast<std::uint8_t>(0xa0 ^ i);
  }
  std::vector<std::uint8_t> datagram(data, data + size);
  auto reader = HeaderReader::create(datagram, local);
  if (reader) {
    (void)reader->dst_id();
    if (!reader->parse(local)) {
      reader->reset_key(remote);
      (void)reader->dst_id();
      (void)reader->parse(remote);
    }
  }
  std::vector<std::uint8_t> again(data, data + size);
  const DataKeys keys{korvalen_core::crypto::SecretBytes<32>(remote), korvalen_core::crypto::SecretBytes<32>(local)};
  (void)open_data_packet(again, local, keys);
  return 0;
}
