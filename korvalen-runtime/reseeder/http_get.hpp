#pragma once
// One bounded HTTPS GET of a reseed bundle over libcurl.

#include <cstdint>
#include <string>
#include <vector>

#include "korvalen-core/error/result.hpp"
#include "korvalen-runtime/reseeder/abort_flag.hpp"
#include "korvalen-runtime/reseeder/settings.hpp"

typedef void CURL;
struct curl_slist;

namespace korvalen_runtime::reseeder {

struct HttpFailure {
  enum class Stage {
    Request,  // no response: bad URL, resolution, connection, TLS, time-out before the status
    Status,   // a response whose status is not 2xx
    Body,     // the status was 2xx but the body could not be read whole (time-out, size cap)
    Aborted,  // the abort flag was set
  };
  Stage stage;
  long status = 0;
  std::string error;
};

// The client of one reseed call; requests go one at a time.
class HttpClient {
 public:
  HttpClient(const ReseederSettings& settings, AbortFlag abort);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET with the headers User-Agent "Wget/1.11.4" and Connection "close"; the whole body.
  korvalen_core::Result<std::vector<std::uint8_t>, HttpFailure> get(const std::string& url);

 private:
  const ReseederSettings& settings_;
  AbortFlag abort_;
  CURL* curl_;
  curl_slist* headers_ = nullptr;
};

}  // namespace korvalen_runtime::reseeder
