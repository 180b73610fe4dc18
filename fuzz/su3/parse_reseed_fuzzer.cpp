// Feeds arbitrary bytes to the SU3 reader, once as a whole bundle and once as the zip content of
// a well-formed header, so that both the header checks and the archive reading get exercised.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvalen-runtime/su3/central_directory.hpp"
#include "korvalen-runtime/su3/header.hpp"
#include "korvalen-runtime/su3/su3.hpp"

namespace {

std::vector<std::uint8_t> wrap_as_content(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> out = {'I', '2', 'P', 's', 'u', '3', 0, 0, 0, 6, 0, 0, 0, 0, 0, 0};
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(std::uint64_t{size} >> shift));
  out.insert(out.end(), {0, 0, 0, 3});
  out.resize(40, 0);
  out.insert(out.end(), data, data + size);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvalen_runtime::su3;
  const std::span<const std::uint8_t> input(data, size);
  (void)parse_header(input);
  (void)central_directory_names(input);
  (void)Su3::parse_reseed(input, false);
  const auto wrapped = wrap_as_content(data, size);
  (void)Su3::parse_reseed(wrapped, false);
  return 0;
}
