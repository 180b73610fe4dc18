/*
 * Compresses and expands single gzip members in memory, using zlib for the raw deflate stream and
 * the checksum while handling the header and trailer by hand. Compression lays out the fixed
 * header, the deflate data and then the CRC-32 and size, growing the buffer as needed.
 * Decompression walks the header to find the data, inflates under an output cap and accepts the
 * result only if the trailer matches. Both directions take their zlib state from a per-thread
 * object, so calls on different threads share none.
 */
#include "korvalen-runtime/runtime/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace korvalen_runtime::runtime {

namespace {

constexpr std::array<std::uint8_t, 10> kHeader = {31, 139, 8, 0, 0, 0, 0, 0, 0, 255};
constexpr std::size_t kTrailerSize = 8;
constexpr int kLevel = 6;
// A negative value makes zlib leave out its own header and checksum, giving bare deflate data with
// a 32 KiB window.
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;

constexpr std::uint8_t kFlagHeaderCrc = 1u << 1;
constexpr std::uint8_t kFlagExtra = 1u << 2;
constexpr std::uint8_t kFlagName = 1u << 3;
constexpr std::uint8_t kFlagComment = 1u << 4;
constexpr std::uint8_t kReservedFlags = 0xe0;

// zlib counts in uInt; feed larger buffers in pieces of this size.
constexpr std::size_t kChunk = std::numeric_limits<uInt>::max();

void put_le32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v >> 16);
  out[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t get_le32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// Chains zlib's checksum over pieces by passing each result into the next call, so the value
// equals one computed in a single pass; empty data gives 0.
std::uint32_t crc32_of(std::span<const std::uint8_t> data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kChunk);
    crc = crc32(crc, data.data(), static_cast<uInt>(n));
    data = data.subspan(n);
  }
  return static_cast<std::uint32_t>(crc);
}

// Offset of the deflate data after a valid header, or nothing.
std::optional<std::size_t> parse_header(std::span<const std::uint8_t> in) {
  // Requiring the fixed 10 bytes first keeps the later `in.size() - pos` from wrapping, since pos
  // never passes the end.
  if (in.size() < kHeader.size() || in[0] != 31 || in[1] != 139 || in[2] != 8) return std::nullopt;
  const std::uint8_t flags = in[3];
  if (flags & kReservedFlags) return std::nullopt;
  std::size_t pos = kHeader.size();
  if (flags & kFlagExtra) {
    if (in.size() - pos < 2) return std::nullopt;
    // Little-endian length: bytes 5 and 1 give 5 + 256 = 261 bytes to skip.
    const std::size_t xlen = static_cast<std::size_t>(in[pos]) | static_cast<std::size_t>(in[pos + 1]) << 8;
    pos += 2;
    if (in.size() - pos < xlen) return std::nullopt;
    pos += xlen;
  }
  // The name comes before the comment in the header, so this order matters; each ends with a zero
  // byte, and pos moves just past it.
  for (std::uint8_t flag : {kFlagName, kFlagComment}) {
    if (!(flags & flag)) continue;
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(in.data() + pos, 0, in.size() - pos));
    if (end == nullptr) return std::nullopt;
    pos = static_cast<std::size_t>(end - in.data()) + 1;
  }
  if (flags & kFlagHeaderCrc) {
    if (in.size() - pos < 2) return std::nullopt;
    const std::uint32_t expected = static_cast<std::uint32_t>(in[pos]) | static_cast<std::uint32_t>(in[pos + 1]) << 8;
    // The field holds the low 16 bits of the CRC-32 over the header bytes before it.
    if ((crc32_of(in.first(pos)) & 0xffff) != expected) return std::nullopt;
    pos += 2;
  }
  return pos;
}

// One encoder and one decoder per thread, reset between uses: setting up zlib's state costs more
// than compressing a small message.
struct Deflater {
  z_stream z{};
  bool ready = false;
  Deflater() { ready = deflateInit2(&z, kLevel, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
  // The returned state belongs to the calling thread and is reset by the next call there, so
  // finish with it before acquiring again. If the constructor's setup failed, each call on that
  // thread returns null.
  static z_stream* acquire() {
    thread_local Deflater deflater;
    if (!deflater.ready || deflateReset(&deflater.z) != Z_OK) return nullptr;
    return &deflater.z;
  }
};

struct Inflater {
  z_stream z{};
  bool ready = false;
  Inflater() { ready = inflateInit2(&z, kRawWindowBits) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
  static z_stream* acquire() {
    thread_local Inflater inflater;
    if (!inflater.ready || inflateReset(&inflater.z) != Z_OK) return nullptr;
    return &inflater.z;
  }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> gzip_compress(std::span<const std::uint8_t> input) {
  z_stream* z = Deflater::acquire();
  if (z == nullptr) return std::nullopt;
  const uLong bound = deflateBound(z, static_cast<uLong>(std::min<std::size_t>(input.size(), kChunk)));
  std::vector<std::uint8_t> out(kHeader.size() + static_cast<std::size_t>(bound) + kTrailerSize);
  std::memcpy(out.data(), kHeader.data(), kHeader.size());
  std::size_t written = kHeader.size();

  std::span<const std::uint8_t> rest = input;
  for (;;) {
    const std::size_t in_now = std::min(rest.size(), kChunk);
    z->next_in = const_cast<Bytef*>(rest.data());
    z->avail_in = static_cast<uInt>(in_now);
    // Empty input makes the first piece the last one too, so the stream is still finished
    // properly.
    const bool last = in_now == rest.size();
    int rc = Z_OK;
    do {
      // Keeps 8 bytes reserved for the trailer and leaves deflate space to write to; the initial
      // bound covers only the first piece, so longer input may need growth.
      if (out.size() - written < kTrailerSize + 64) out.resize(out.size() * 2);
      const std::size_t room = std::min(out.size() - kTrailerSize - written, kChunk);
      z->next_out = out.data() + written;
      z->avail_out = static_cast<uInt>(room);
      rc = deflate(z, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return std::nullopt;
      written += room - z->avail_out;
    } while (last ? rc != Z_STREAM_END : z->avail_in != 0);
    rest = rest.subspan(in_now);
    if (last) break;
  }
  out.resize(written + kTrailerSize);
  put_le32(out.data() + written, crc32_of(input));
  // The size is stored modulo 2^32, so 4294967301 bytes are recorded as 5.
  put_le32(out.data() + written + 4, static_cast<std::uint32_t>(input.size()));
  return out;
}

std::optional<std::vector<std::uint8_t>> gzip_decompress(std::span<const std::uint8_t> input, std::size_t max_output) {
  auto offset = parse_header(input);
  if (!offset || input.size() - *offset < kTrailerSize) return std::nullopt;
  z_stream* z = Inflater::acquire();
  if (z == nullptr) return std::nullopt;

  // The trailer's size field is only a hint for the first allocation; it is checked at the end.
  const std::size_t hinted = get_le32(input.data() + input.size() - 4);
  // One byte beyond the cap shows that the output would exceed it; saturated, so that a cap of
  // SIZE_MAX ("no limit") does not wrap to zero.
  const std::size_t cap_plus_one = max_output == std::numeric_limits<std::size_t>::max() ? max_output : max_output + 1;
  // A false hint cannot claim more than about 16 MiB up front, and the extra byte keeps the buffer
  // non-empty when the hint or the cap is 0.
  std::vector<std::uint8_t> out(std::min({hinted, max_output, std::size_t{1} << 24}) + 1);
  std::size_t produced = 0;

  std::span<const std::uint8_t> rest = input.subspan(*offset);
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (produced == out.size()) {
      if (out.size() > max_output) return std::nullopt;
      // Doubles until the cap is near: with max_output 100 and 11 bytes allocated, the sizes go
      // 22, 44, 88, 101, and producing a 101st byte gets the input refused.
      out.resize(out.size() > cap_plus_one / 2 ? cap_plus_one : out.size() * 2);
    }
    const std::size_t in_now = std::min(rest.size(), kChunk);
    const std::size_t room = std::min(out.size() - produced, kChunk);
    z->next_in = const_cast<Bytef*>(rest.data());
    z->avail_in = static_cast<uInt>(in_now);
    z->next_out = out.data() + produced;
    z->avail_out = static_cast<uInt>(room);
    rc = inflate(z, Z_NO_FLUSH);
    const std::size_t consumed = in_now - z->avail_in;
    const std::size_t made = room - z->avail_out;
    rest = rest.subspan(consumed);
    produced += made;
    if (produced > max_output) return std::nullopt;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;
    // No progress with input left means the deflate data is cut short.
    if (consumed == 0 && made == 0 && z->avail_out != 0) return std::nullopt;
  }
  // Inflate stops at the end of the deflate data, so exactly the trailer must remain; a second
  // member or stray bytes are refused.
  if (rest.size() != kTrailerSize) return std::nullopt;
  out.resize(produced);
  if (get_le32(rest.data()) != crc32_of(out)) return std::nullopt;
  if (get_le32(rest.data() + 4) != static_cast<std::uint32_t>(produced)) return std::nullopt;
  return out;
}

}  // namespace korvalen_runtime::runtime
