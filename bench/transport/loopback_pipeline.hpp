#pragma once
// The bare limit of a transport's data path on this machine, measured in the same run as the
// transport: messages sealed with ChaCha20-Poly1305 on one thread, written to a loopback socket,
// read and opened on a second thread, with no framing, no session and no task model, and the
// system calls batched as well as the kernel allows (the limit, not a naive loop). Over TCP each
// message is one sealed record, written 256 KiB at a time and read as it comes (a record over
// 32 KiB straight into place); over UDP a message
// is cut into datagrams of the transport's chunk size, each sealed on its own, sent with sendmmsg
// and UDP segmentation offload and received with recvmmsg, and the sender keeps the same window
// of messages in flight as the transport's benchmark does (the receiver's count, shared through
// memory, is the only feedback). Traffic goes to 127.0.0.1 only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "korvalen-core/crypto/chachapoly.hpp"

namespace korvalen_bench {

// Message bytes per second delivered and opened (0 when loopback sockets are not available), and
// for UDP the messages written off after a pause (a datagram the kernel dropped).
struct BarePipelineRate {
  double bytes_per_second = 0;
  std::uint64_t lost = 0;
};

namespace bare_detail {

using Clock = std::chrono::steady_clock;
constexpr std::array<std::uint8_t, 32> kKey{7};
constexpr std::array<std::uint8_t, 16> kAd{};

inline sockaddr_in loopback_any_port() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

inline bool bound_address(int fd, sockaddr_in& out) {
  socklen_t len = sizeof out;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&out), &len) == 0;
}

inline bool write_all(int fd, const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// What the two threads share: messages delivered so far, and the end of the run.
struct Window {
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<bool> stop{false};
};

}  // namespace bare_detail

// A TCP connection over 127.0.0.1: `message_len` bytes sealed per message, written in batches of
// whole records, read in as large pieces as are there and opened record by record.
inline BarePipelineRate bare_tcp_pipeline(std::size_t message_len, double seconds = 0.3) {
  using namespace bare_detail;
  constexpr std::size_t kWriteBatch = 256 * 1024;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback_any_port();
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 || !bound_address(listener, address)) {
    if (listener >= 0) ::close(listener);
    return {};
  }
  const int sender = ::socket(AF_INET, SOCK_STREAM, 0);
  if (sender < 0 || ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (sender >= 0) ::close(sender);
    ::close(listener);
    return {};
  }
  const int receiver = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  if (receiver < 0) {
    ::close(sender);
    return {};
  }
  const int one = 1;
  ::setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  Window window;
  const std::size_t record = message_len + korvalen_core::crypto::chachapoly::kTagSize;
  const std::size_t per_write = std::max<std::size_t>(1, kWriteBatch / record);
  std::thread writer([&] {
    korvalen_core::crypto::chachapoly::ChaChaPoly cipher(kKey);
    std::vector<std::uint8_t> plain(message_len, 0x5a), out(record * per_write);
    while (!window.stop.load(std::memory_order_relaxed)) {
      for (std::size_t i = 0; i < per_write; ++i) {
        std::uint8_t* at = out.data() + i * record;
        std::memcpy(at, plain.data(), message_len);
        auto tag = cipher.encrypt_with_ad_detached(kAd, std::span(at, message_len));
        if (!tag) return;
        std::memcpy(at + message_len, tag->data(), tag->size());
      }
      if (!write_all(sender, out.data(), out.size())) break;
    }
    ::shutdown(sender, SHUT_WR);
  });

  korvalen_core::crypto::chachapoly::ChaChaPoly cipher(kKey);
  std::vector<std::uint8_t> in(std::max<std::size_t>(4 * kWriteBatch, 2 * record));
  std::size_t have = 0;
  std::uint64_t opened = 0;
  // Reads what is there and opens every whole record in it; false at the end of the stream or
  // when a record does not open.
  auto receive_some = [&] {
    if (record > 32 * 1024) {
      // A record this long is read straight into place, whole, instead of being moved to the
      // front of the buffer piece by piece.
      for (std::size_t got = 0; got < record;) {
        const ssize_t n = ::recv(receiver, in.data() + got, record - got, MSG_WAITALL);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
      }
      if (!cipher.decrypt_with_ad_in_place(kAd, std::span(in.data(), record))) return false;
      ++opened;
      return true;
    }
    const ssize_t n = ::recv(receiver, in.data() + have, in.size() - have, 0);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
    std::size_t at = 0;
    for (; have - at >= record; at += record) {
      if (!cipher.decrypt_with_ad_in_place(kAd, std::span(in.data() + at, record))) return false;
      ++opened;
    }
    if (at != 0 && have != at) std::memmove(in.data(), in.data() + at, have - at);
    have -= at;
    return true;
  };
  bool ok = true;
  while (ok && opened < 256) ok = receive_some();
  const std::uint64_t before = opened;
  const auto start = Clock::now();
  while (ok && Clock::now() - start < std::chrono::duration<double>(seconds)) ok = receive_some();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const std::uint64_t count = opened - before;
  window.stop.store(true);
  // Drain until the writer has seen the stop and closed its end.
  while (::recv(receiver, in.data(), in.size(), 0) > 0) {
  }
  writer.join();
  ::close(sender);
  ::close(receiver);
  if (!ok) return {};
  return {static_cast<double>(count) * static_cast<double>(message_len) / elapsed};
}

// UDP datagrams over 127.0.0.1: each message cut into chunks of at most `chunk` bytes, each chunk
// sealed under its own number (carried in a 16-byte header, the associated data) and sent as one
// datagram of header, chunk and tag; at most `window_messages` messages in flight. `counted_len` is what one message counts for
// in the figure (the same measure the transport's benchmark uses).
inline BarePipelineRate bare_udp_pipeline(std::size_t message_len, std::size_t counted_len, std::size_t chunk,
                                          std::size_t window_messages, double seconds = 0.3) {
  using namespace bare_detail;
  constexpr std::size_t kHeader = 16;
  constexpr std::size_t kTag = korvalen_core::crypto::chachapoly::kTagSize;
  constexpr std::size_t kBatch = 64;
  constexpr std::size_t kMaxSegmentedBytes = 65507;
  const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in rx_address = loopback_any_port(), tx_address = loopback_any_port();
  const bool ready = rx >= 0 && tx >= 0 &&
                     ::bind(rx, reinterpret_cast<sockaddr*>(&rx_address), sizeof rx_address) == 0 &&
                     ::bind(tx, reinterpret_cast<sockaddr*>(&tx_address), sizeof tx_address) == 0 &&
                     bound_address(rx, rx_address) &&
                     ::connect(tx, reinterpret_cast<sockaddr*>(&rx_address), sizeof rx_address) == 0;
  if (!ready) {
    if (rx >= 0) ::close(rx);
    if (tx >= 0) ::close(tx);
    return {};
  }
  // A pause on the receiving side writes off what is in flight, as the transport's benchmark does.
  timeval timeout{0, 20'000};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  const std::size_t datagrams_per_message = (message_len + chunk - 1) / chunk;
  const std::size_t slot_len = kHeader + chunk + kTag;
  Window window;
  std::atomic<std::uint64_t> sent_messages{0};
  std::thread writer([&] {
    std::uint64_t next_nonce = 0;
    const std::vector<std::uint8_t> plain(chunk, 0x5a);
    // Whole messages per batch, at least one.
    const std::size_t messages_per_batch = std::max<std::size_t>(1, kBatch / datagrams_per_message);
    std::vector<std::uint8_t> slots(slot_len * messages_per_batch * datagrams_per_message);
    std::vector<iovec> parts(messages_per_batch * datagrams_per_message);
    std::vector<mmsghdr> headers(parts.size());
    union Control {
      char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
      cmsghdr align;
    };
    std::vector<Control> controls(parts.size());
    bool segment = true;
    std::uint64_t sent = 0;
    while (!window.stop.load(std::memory_order_relaxed)) {
      const std::uint64_t room = window_messages - std::min<std::uint64_t>(
                                                       window_messages, sent - window.delivered.load(std::memory_order_acquire));
      if (room == 0) {
        std::this_thread::yield();
        continue;
      }
      const std::size_t messages = std::min<std::size_t>(messages_per_batch, room);
      std::size_t count = 0;
      for (std::size_t m = 0; m < messages; ++m) {
        for (std::size_t offset = 0; offset < message_len; offset += chunk, ++count) {
          const std::size_t len = std::min(chunk, message_len - offset);
          std::uint8_t* at = slots.data() + count * slot_len;
          // The header carries the datagram's number, its nonce, as a packet number does.
          std::memset(at, 0, kHeader);
          std::memcpy(at, &next_nonce, sizeof next_nonce);
          std::memcpy(at + kHeader, plain.data(), len);
          auto tag = korvalen_core::crypto::chachapoly::ChaChaPoly::with_nonce(kKey, next_nonce++)
                         .encrypt_with_ad_detached(std::span(at, kHeader), std::span(at + kHeader, len));
          if (!tag) return;
          std::memcpy(at + kHeader + len, tag->data(), kTag);
          parts[count] = iovec{at, kHeader + len + kTag};
        }
      }
      // Runs of equal-sized datagrams (the last may be shorter) go as one segmented send.
      std::size_t runs = 0;
      for (std::size_t i = 0; i < count;) {
        std::size_t n = 1, bytes = parts[i].iov_len;
        while (segment && i + n < count && n < 64 && parts[i + n - 1].iov_len == parts[i].iov_len &&
               parts[i + n].iov_len <= parts[i].iov_len && bytes + parts[i + n].iov_len <= kMaxSegmentedBytes) {
          bytes += parts[i + n].iov_len;
          ++n;
        }
        headers[runs] = mmsghdr{};
        headers[runs].msg_hdr.msg_iov = &parts[i];
        headers[runs].msg_hdr.msg_iovlen = n;
        if (n > 1) {
          controls[runs] = Control{};
          headers[runs].msg_hdr.msg_control = controls[runs].bytes;
          headers[runs].msg_hdr.msg_controllen = sizeof controls[runs].bytes;
          cmsghdr* control = CMSG_FIRSTHDR(&headers[runs].msg_hdr);
          control->cmsg_level = SOL_UDP;
          control->cmsg_type = UDP_SEGMENT;
          control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
          const auto size = static_cast<std::uint16_t>(parts[i].iov_len);
          std::memcpy(CMSG_DATA(control), &size, sizeof size);
        }
        ++runs;
        i += n;
      }
      for (std::size_t done = 0; done < runs;) {
        const int n = ::sendmmsg(tx, headers.data() + done, static_cast<unsigned>(runs - done), 0);
        if (n < 0 && segment && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
          segment = false;  // no segmentation offload here: the next batches go datagram by datagram
          break;
        }
        if (n < 0) return;
        done += static_cast<std::size_t>(n);
      }
      sent += messages;
      sent_messages.store(sent, std::memory_order_relaxed);
    }
  });

  std::vector<std::uint8_t> in((slot_len + 64) * kBatch);
  std::vector<iovec> parts(kBatch);
  std::vector<mmsghdr> headers(kBatch);
  // One message is all its datagrams opened; a datagram lost on the way stalls the window until
  // the pause writes it off.
  std::size_t datagrams = 0;
  std::uint64_t lost = 0;
  auto receive_some = [&] {
    for (std::size_t i = 0; i < kBatch; ++i) {
      parts[i] = iovec{in.data() + i * (slot_len + 64), slot_len + 64};
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_iov = &parts[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(rx, headers.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const std::uint64_t sent = sent_messages.load();
      lost += sent - window.delivered.load();
      datagrams = 0;
      window.delivered.store(sent, std::memory_order_release);
      return true;
    }
    if (n <= 0) return false;
    for (int i = 0; i < n; ++i) {
      const std::size_t len = headers[static_cast<std::size_t>(i)].msg_len;
      if (len < kHeader + kTag) return false;
      std::uint8_t* at = in.data() + static_cast<std::size_t>(i) * (slot_len + 64);
      std::uint64_t nonce = 0;
      std::memcpy(&nonce, at, sizeof nonce);
      if (!korvalen_core::crypto::chachapoly::ChaChaPoly::with_nonce(kKey, nonce).decrypt_with_ad_in_place(
              std::span(at, kHeader), std::span(at + kHeader, len - kHeader))) {
        return false;
      }
      if (++datagrams == datagrams_per_message) {
        datagrams = 0;
        window.delivered.fetch_add(1, std::memory_order_release);
      }
    }
    return true;
  };
  bool ok = true;
  while (ok && window.delivered.load() < 256) ok = receive_some();
  const std::uint64_t before = window.delivered.load(), lost_before = lost;
  const auto start = Clock::now();
  while (ok && Clock::now() - start < std::chrono::duration<double>(seconds)) ok = receive_some();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const std::uint64_t count = window.delivered.load() - before;
  window.stop.store(true);
  writer.join();
  ::close(tx);
  ::close(rx);
  if (!ok) return {};
  return {static_cast<double>(count - (lost - lost_before)) * static_cast<double>(counted_len) / elapsed,
          lost - lost_before};
}

}  // namespace korvalen_bench
