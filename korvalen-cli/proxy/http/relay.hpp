/*
 * A hand-polled future with one buffer per direction, each tracked by an offset and a length and
 * refilled only once it has been written out. Every poll drives the answer until it must wait,
 * then the request body. Only the end or failure of the answer direction completes the future; the
 * body direction merely stops by setting body_done_.
 */
#pragma once
// Both directions of one proxied request at once: the site's answer to the browser until it
// ends, and the browser's remaining request body to the site until the body is complete. Bytes
// the browser sends after its body are dropped unread-through.

#include <array>
#include <cstdint>

#include "korvalen-base/task/future.hpp"
#include "korvalen-cli/proxy/http/body.hpp"

namespace korvalen_cli::proxy::http {

template <class Site, class Browser>
class Relay {
 public:
  using Output = korvalen_base::task::Unit;

  Relay(Site& site, Browser& browser, BodyFraming body) : site_(&site), browser_(&browser), body_(body) {
    // With no body left to come, as for a plain GET, the browser is never read.
    body_done_ = body_.complete();
  }

  korvalen_base::task::Poll<Output> poll(korvalen_base::task::Context& cx) {
    while (true) {
      if (down_offset_ < down_length_) {
        auto written = browser_->poll_write(cx, std::span<const std::uint8_t>(down_.data() + down_offset_,
                                                                             down_length_ - down_offset_));
        // Leaves the loop instead of returning, so that the body direction still gets its turn and
        // registers its own wake-up.
        if (written.is_pending()) break;
        auto n = written.take();
        if (!n.ok() || *n == 0) return Output{};
        down_offset_ += *n;
        continue;
      }
      auto read = site_->poll_read(cx, std::span<std::uint8_t>(down_));
      if (read.is_pending()) break;
      auto n = read.take();
      if (!n.ok() || *n == 0) return Output{};
      down_length_ = *n;
      down_offset_ = 0;
    }
    while (!body_done_) {
      if (up_offset_ < up_length_) {
        auto written =
            site_->poll_write(cx, std::span<const std::uint8_t>(up_.data() + up_offset_, up_length_ - up_offset_));
        if (written.is_pending()) break;
        auto n = written.take();
        // A failed write ends only the body direction; an answer the site has already sent can
        // still reach the browser.
        if (!n.ok() || *n == 0) {
          body_done_ = true;
          break;
        }
        up_offset_ += *n;
        continue;
      }
      if (body_.complete() || body_.failed()) {
        body_done_ = true;
        break;
      }
      auto read = browser_->poll_read(cx, std::span<std::uint8_t>(up_));
      if (read.is_pending()) break;
      auto n = read.take();
      if (!n.ok() || *n == 0) {
        body_done_ = true;
        break;
      }
      // take gives the number of bytes that belong to the body: with 4 expected and 30 read, only
      // 4 are sent. They go out before the completeness check above is reached again.
      up_length_ = body_.take(std::span<const std::uint8_t>(up_.data(), *n));
      up_offset_ = 0;
    }
    return korvalen_base::task::Pending;
  }

 private:
  Site* site_;
  Browser* browser_;
  BodyFraming body_;
  bool body_done_ = false;
  std::array<std::uint8_t, 8192> down_{};
  std::array<std::uint8_t, 8192> up_{};
  std::size_t down_offset_ = 0, down_length_ = 0, up_offset_ = 0, up_length_ = 0;
};

}  // namespace korvalen_cli::proxy::http
