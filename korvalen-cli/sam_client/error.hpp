#pragma once
// Why a request to the SAM bridge failed.

#include <string>

namespace korvalen_cli::sam_client {

struct SamClientError {
  enum class Kind {
    Connect,      // no TCP connection to the bridge
    Io,           // a read or write failed (detail: the system's text)
    Closed,       // the bridge closed the connection before its reply line
    LineTooLong,  // a reply line over the limit
    Malformed,    // a reply that is not the one asked for, or not UTF-8
    Refused,      // the right reply with a RESULT other than OK (detail: result and message)
  };
  Kind kind;
  std::string detail;

  // "failed to connect to sam bridge", "sam bridge refused: CANT_REACH_PEER (...)", ...
  std::string to_string() const;
  // The kind's name with the detail in parentheses: Refused(CANT_REACH_PEER ...).
  std::string debug() const;
};

}  // namespace korvalen_cli::sam_client
