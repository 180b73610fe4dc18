/*
 * Performs a single bounded GET with libcurl and sorts whatever goes wrong into the stages of
 * HttpFailure. The constructor prepares one easy handle and one header list, which every get()
 * reuses after resetting the handle's options. During a transfer curl calls on_body and
 * on_progress, which share a Transfer on get()'s stack: the first collects bytes or records why it
 * refused them, the second watches the abort flag. Once curl returns, get() combines those flags,
 * the HTTP status and curl's own code into the result. One handle serves all calls, so they must
 * not overlap.
 */
#include "korvalen-runtime/reseeder/http_get.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace korvalen_runtime::reseeder {
namespace {

// State of one get() call, handed to the callbacks as an untyped pointer; it only has to outlive
// curl_easy_perform.
struct Transfer {
  CURL* curl;
  std::size_t max_body_size;
  const AbortFlag* abort;
  std::vector<std::uint8_t> body;
  bool status_refused = false;
  bool too_large = false;
};

bool success_status(long status) { return status >= 200 && status <= 299; }

// Returning fewer bytes than were offered makes curl stop with a write error, so the two flags
// keep the real reason for get() to report.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  if (!success_status(status)) {
    // The body of a refused response is not wanted.
    transfer->status_refused = true;
    return 0;
  }
  // The body never exceeds the cap, so this subtraction cannot wrap, whereas adding the lengths
  // could. With a cap of 16384 and 16000 bytes held, a chunk of 384 fits and one of 385 is
  // refused.
  if (length > transfer->max_body_size - transfer->body.size()) {
    transfer->too_large = true;
    return 0;
  }
  transfer->body.insert(transfer->body.end(), data, data + length);
  return length;
}

// Called by curl about once a second even while nothing moves, so an abort ends a stalled
// transfer promptly.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes curl end the transfer.
  return static_cast<Transfer*>(user)->abort->aborted() ? 1 : 0;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

korvalen_core::Err<HttpFailure> failure(HttpFailure::Stage stage, long status, std::string error) {
  return korvalen_core::err(HttpFailure{stage, status, std::move(error)});
}

}  // namespace

HttpClient::HttpClient(const ReseederSettings& settings, AbortFlag abort)
    : settings_(settings), abort_(std::move(abort)) {
  init_curl_once();
  curl_ = curl_easy_init();
  headers_ = curl_slist_append(headers_, "User-Agent: Wget/1.11.4");
  headers_ = curl_slist_append(headers_, "Connection: close");
}

HttpClient::~HttpClient() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
  curl_slist_free_all(headers_);
}

korvalen_core::Result<std::vector<std::uint8_t>, HttpFailure> HttpClient::get(const std::string& url) {
  // A handle or header list that the constructor left null surfaces here as a Request failure.
  if (curl_ == nullptr || headers_ == nullptr) return failure(HttpFailure::Stage::Request, 0, "cannot create client");
  if (abort_.aborted()) return failure(HttpFailure::Stage::Aborted, 0, "aborted");

  // Parsed without guessing: a host given without a scheme is an error, not plain HTTP.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return failure(HttpFailure::Stage::Request, 0, "out of memory");
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return failure(HttpFailure::Stage::Request, 0, std::string("invalid URL: ") + curl_url_strerror(rc));
  }

  Transfer transfer{curl_, settings_.max_body_size, &abort_, {}, false, false};
  char error_buffer[CURL_ERROR_SIZE] = {0};
  // Clears the options of the previous call, including its pointers to that call's locals, while
  // keeping live connections and the DNS cache.
  curl_easy_reset(curl_);
  curl_easy_setopt(curl_, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, 5L);
  // The first URL may be plain http, but a redirect may only lead to https.
  curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout.count()));
  curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, settings_.low_speed_limit);
  curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.low_speed_time.count()));
  // This stops a body whose announced length is over the cap; on_body catches those that announce
  // none.
  curl_easy_setopt(curl_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings_.max_body_size));
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &transfer);
  // Without this curl would never call on_progress.
  curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_buffer);
  if (settings_.ca_file) curl_easy_setopt(curl_, CURLOPT_CAINFO, settings_.ca_file->c_str());

  const CURLcode rc = curl_easy_perform(curl_);
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  // The error buffer and the parsed URL die with this call but the handle lives on, so it must let
  // go of both.
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl_, CURLOPT_CURLU, nullptr);

  if (abort_.aborted()) return failure(HttpFailure::Stage::Aborted, status, "aborted");
  // Tested before `rc`, because on_body refusing a 404 page also leaves a write error, which would
  // otherwise be reported as a Body failure. The second half covers refused responses without a
  // body, for which on_body never ran.
  if (transfer.status_refused || (status != 0 && !success_status(status))) {
    return failure(HttpFailure::Stage::Status, status, "");
  }
  if (rc != CURLE_OK) {
    std::string error = curl_easy_strerror(rc);
    if (transfer.too_large) error = "body larger than the size limit";
    else if (error_buffer[0] != '\0') error += std::string(": ") + error_buffer;
    return failure(status == 0 ? HttpFailure::Stage::Request : HttpFailure::Stage::Body, status, std::move(error));
  }
  return std::move(transfer.body);
}

}  // namespace korvalen_runtime::reseeder
