/*
 * Builds a zip archive in memory. For the members, in order, write_zip appends a local header, the
 * name and the stored bytes to one buffer while collecting the matching central directory records
 * in a second one; that directory and the end record then follow the members. Names, modes and
 * checksum overrides are taken as given, which lets tests write malformed archives.
 */
#include "korvalen-runtime/su3/testing/zip_writer.hpp"

#include <stdexcept>

#include <zlib.h>

namespace korvalen_runtime::su3::testing {
namespace {

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low half first, as zip numbers are little-endian: 0x04034b50 comes out as 50 4b 03 04.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

std::vector<std::uint8_t> raw_deflate(const std::vector<std::uint8_t>& data) {
  z_stream stream{};
  // Negative window bits give a bare deflate stream without zlib header or trailer, as zip method
  // 8 requires.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound leaves room for the worst case, so the single Z_FINISH call below can reach the
  // end of the stream.
  std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(data.size())));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

std::vector<std::uint8_t> write_zip(const std::vector<ZipMember>& members) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> directory;
  for (const auto& member : members) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    // An override goes into both headers, so the two agree with each other but not with the data.
    const std::uint32_t crc = member.crc.value_or(
        static_cast<std::uint32_t>(crc32(0, member.data.data(), static_cast<uInt>(member.data.size()))));
    const std::vector<std::uint8_t> stored = member.deflate ? raw_deflate(member.data) : member.data;
    const std::uint32_t method = member.deflate ? 8 : 0;
    const auto write_common = [&](std::vector<std::uint8_t>& to) {
      put16(to, 20);      // version needed
      put16(to, 0);       // flags
      put16(to, method);
      put16(to, 0);       // time
      put16(to, 0x21);    // date: 1980-01-01
      put32(to, crc);
      put32(to, static_cast<std::uint32_t>(stored.size()));
      put32(to, static_cast<std::uint32_t>(member.data.size()));
      put16(to, static_cast<std::uint32_t>(member.name.size()));
      put16(to, 0);       // extra length
    };
    put32(out, 0x04034b50);
    write_common(out);
    out.insert(out.end(), member.name.begin(), member.name.end());
    out.insert(out.end(), stored.begin(), stored.end());

    put32(directory, 0x02014b50);
    put16(directory, member.unix_mode ? (3u << 8) | 20 : 20);  // made by: Unix or MS-DOS
    write_common(directory);
    put16(directory, 0);  // comment length
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    // The mode belongs in the upper 16 bits: 0120777, a symbolic link, is 0xa1ff and becomes
    // 0xa1ff0000.
    put32(directory, member.unix_mode ? *member.unix_mode << 16 : 0);
    put32(directory, offset);
    directory.insert(directory.end(), member.name.begin(), member.name.end());
  }
  // Taken before the directory is appended, since the end record must point at its first byte.
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), directory.begin(), directory.end());
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(members.size()));
  put16(out, static_cast<std::uint32_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

}  // namespace korvalen_runtime::su3::testing
