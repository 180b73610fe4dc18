/*
 * Turns a SamClientError into text in two forms that differ in what they keep: to_string() leaves
 * the detail out for Connect, Closed and LineTooLong, while debug() adds it whenever it is not
 * empty.
 */
#include "korvalen-cli/sam_client/error.hpp"

namespace korvalen_cli::sam_client {

namespace {
const char* kind_name(SamClientError::Kind kind) {
  switch (kind) {
    case SamClientError::Kind::Connect: return "Connect";
    case SamClientError::Kind::Io: return "Io";
    case SamClientError::Kind::Closed: return "Closed";
    case SamClientError::Kind::LineTooLong: return "LineTooLong";
    case SamClientError::Kind::Malformed: return "Malformed";
    case SamClientError::Kind::Refused: return "Refused";
  }
  // Reached when the value is none of the enumerators; the switch has no default, so a compiler
  // can warn about a kind left out.
  return "Unknown";
}
}  // namespace

std::string SamClientError::to_string() const {
  switch (kind) {
    case Kind::Connect: return "failed to connect to sam bridge";
    case Kind::Io: return "sam connection failed: " + detail;
    case Kind::Closed: return "sam bridge closed the connection";
    case Kind::LineTooLong: return "sam reply too long";
    case Kind::Malformed: return "unexpected sam reply: " + detail;
    case Kind::Refused: return "sam bridge refused: " + detail;
  }
  return "sam error";
}

std::string SamClientError::debug() const {
  if (detail.empty()) return kind_name(kind);
  return std::string(kind_name(kind)) + "(" + detail + ")";
}

}  // namespace korvalen_cli::sam_client
