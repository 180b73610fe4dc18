/*
 * Takes a reseed bundle from raw bytes to a list of unpacked entries. The header is parsed, the
 * signature checked if asked for, and the kinds compared, before the content is written to a
 * temporary file and opened as a zip. A failure at one of these stages gives no result at all,
 * whereas a single unusable entry is merely left out.
 */
#include "korvalen-runtime/su3/su3.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "korvalen-runtime/certificates/reseed_certificates.hpp"
#include "korvalen-base/log/log.hpp"
#include "korvalen-runtime/su3/header.hpp"
#include "korvalen-runtime/su3/temp_dir.hpp"
#include "korvalen-runtime/su3/utf8.hpp"

namespace korvalen_runtime::su3 {
namespace {

constexpr const char* kTarget = "korvalen::su3";

// The signer id in the header only selects a key from the table; an id that is not valid UTF-8 or
// has no key there fails before any signature arithmetic.
bool signature_verifies(const Su3Header& header, const certificates::SignerTable& signers) {
  auto signer_id = decode_utf8(header.signer_id);
  if (!signer_id) {
    KLOG_WARN(kTarget, "invalid signer id", KV("error", signer_id.error()));
    return false;
  }
  const certificates::RsaPublicKey* key = signers.find(*signer_id);
  if (key == nullptr) {
    KLOG_WARN(kTarget, "public key for signer id not found", KV("signer_id", *signer_id));
    return false;
  }
  auto verdict = key->verify_sha512(header.signed_data, header.signature);
  if (!verdict) {
    KLOG_WARN(kTarget, "failed to verify signature", KV("signer_id", *signer_id), KV("error", verdict.error()));
    return false;
  }
  return true;
}

// write() may take only part of the data, so the rest is offered again until none is left. An
// interrupted call wrote nothing and is repeated with the same bytes.
bool write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t written = write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

std::optional<std::vector<ReseedEntry>> unpack(std::span<const std::uint8_t> content, const Su3Limits& limits) {
  auto temp_dir = TempDir::create();
  if (!temp_dir) return std::nullopt;
  std::optional<std::vector<ReseedEntry>> entries;
  {
    const auto zip_path = temp_dir->path() / "routers.zip";
    // O_EXCL makes this fail if the name already exists, instead of writing into that file.
    const int fd = open(zip_path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return std::nullopt;
    const bool written = write_all(fd, content);
    // close() comes first in the condition, so the descriptor is released even after a failed
    // write. An error from closing also counts, as it can report a late write failure.
    if (close(fd) != 0 || !written) return std::nullopt;
    auto archive = ReseedArchive::open(zip_path.c_str(), content, limits);
    if (!archive) return std::nullopt;
    const std::uint64_t count = archive->num_entries();
    // Checked before any entry is inflated.
    if (count > limits.max_entries) {
      KLOG_WARN(kTarget, "reseed archive holds too many entries", KV("num_entries", count));
      return std::nullopt;
    }
    // From here the result is present, so an archive with no usable entry gives an empty list, not
    // an absent one.
    entries.emplace();
    for (std::uint64_t index = 0; index < count; ++index) {
      if (auto entry = Su3::read_zip_entry(*archive, index)) entries->push_back(std::move(*entry));
      // A skipped entry and a spent budget both come back as nothing from read_zip_entry; this
      // flag tells them apart. The entries collected so far are dropped with the archive.
      if (archive->over_budget()) {
        KLOG_WARN(kTarget, "reseed archive inflates beyond its size limit");
        return std::nullopt;
      }
    }
  }  // the archive closes its file here, before the directory goes
  // A directory that cannot be removed fails the whole call, even though the entries were read.
  if (!temp_dir->remove()) return std::nullopt;
  return entries;
}

}  // namespace

std::optional<std::vector<ReseedEntry>> Su3::parse_reseed(std::span<const std::uint8_t> bundle, bool verify) {
  // Without verification the table is never consulted, so an empty one stands in and the reseed
  // certificates are not fetched.
  if (!verify) return parse_reseed(bundle, verify, certificates::SignerTable{});
  return parse_reseed(bundle, verify, certificates::RESEED_CERTIFICATES.get());
}

std::optional<std::vector<ReseedEntry>> Su3::parse_reseed(std::span<const std::uint8_t> bundle, bool verify,
                                                          const certificates::SignerTable& signers,
                                                          const Su3Limits& limits) {
  auto header = parse_header(bundle);
  if (!header) return std::nullopt;
  // Comes before the kinds are judged and before unpack(), so with verification on, content whose
  // signature fails is neither written to disk nor inflated.
  if (verify && !signature_verifies(*header, signers)) return std::nullopt;
  if (header->file_kind != FileKind::Zip || header->content_kind != ContentKind::ReseedData) {
    KLOG_WARN(kTarget, "failed to parse reseed data, invalid file/content kind",
              KV("file_kind", to_string(header->file_kind)), KV("content_kind", to_string(header->content_kind)));
    return std::nullopt;
  }
  return unpack(header->content, limits);
}

}  // namespace korvalen_runtime::su3
