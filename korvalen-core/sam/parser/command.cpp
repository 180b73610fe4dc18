/*
 * Turns SAM versions, session kinds, connect targets and whole commands into text, and reads a
 * version back from text. A command has two forms: to_string() gives a short label, while debug()
 * gives the named fields and builds on the debug forms of the nested parts. Both go through
 * std::visit with a local Visitor that has one overload per alternative, so a new alternative of
 * SamCommand::Variant doesn't compile until both visitors handle it.
 */
#include "korvalen-core/sam/parser/command.hpp"

#include <fmt/format.h>

namespace korvalen_core::sam::parser {

namespace {

std::string optional_version(const std::optional<SamVersion>& version) {
  return version ? fmt::format("Some({})", version->debug()) : std::string("None");
}

// Entries come out in key order, since Options is a sorted map, not in the order the client wrote
// them. An empty map gives {}. Values are printed as well as keys, unlike in a LineSummary.
std::string options_debug(const Options& options) {
  std::string out = "{";
  for (const auto& [key, value] : options) {
    // A length above 1 means an entry already follows the brace, so a separator is due.
    if (out.size() > 1) out += ", ";
    out += fmt::format("\"{}\": \"{}\"", key, value);
  }
  return out + "}";
}

}  // namespace

std::optional<SamVersion> SamVersion::parse(std::string_view text) noexcept {
  if (text == "3.1") return SamVersion(V31);
  if (text == "3.2") return SamVersion(V32);
  if (text == "3.3") return SamVersion(V33);
  return std::nullopt;
}

std::string_view SamVersion::to_string() const noexcept {
  switch (value) {
    case V31: return "3.1";
    case V32: return "3.2";
    case V33: return "3.3";
  }
  // Reached only by a value outside the three enumerators. The switch has no default label, so a
  // compiler that checks enum switches can point out a missing case.
  return "3.2";
}

std::string_view SamVersion::debug() const noexcept {
  switch (value) {
    case V31: return "V31";
    case V32: return "V32";
    case V33: return "V33";
  }
  return "V32";
}

std::string_view debug(SessionKind kind) noexcept {
  switch (kind) {
    case SessionKind::Stream: return "Stream";
    case SessionKind::Datagram: return "Datagram";
    case SessionKind::Anonymous: return "Anonymous";
  }
  return "Stream";
}

std::string HostKind::debug() const {
  if (const auto* b32 = std::get_if<B32Host>(&value)) return fmt::format("B32Host {{ destination: {} }}", b32->destination.debug());
  if (const auto* full = std::get_if<Destination>(&value)) {
    // Only the id of a full destination is printed, not the destination itself.
    return fmt::format("Destination {{ destination: {} }}", full->destination.id().debug());
  }
  // The two checks above leave Host as the one alternative std::get can meet; a fourth alternative
  // without its own check would make it throw std::bad_variant_access.
  return fmt::format("Host {{ host: \"{}\" }}", std::get<Host>(value).host);
}

std::string SamCommand::to_string() const {
  struct Visitor {
    std::string operator()(const Hello& c) const {
      return fmt::format("SamCommand::Hello({}, {})", optional_version(c.min), optional_version(c.max));
    }
    // The options are left out of this form; debug() prints them.
    std::string operator()(const CreateSession& c) const { return fmt::format("SamCommand::CreateSession({})", c.session_id); }
    std::string operator()(const Connect& c) const { return fmt::format("SamCommand::StreamConnect({})", c.session_id); }
    std::string operator()(const Accept& c) const { return fmt::format("SamCommand::StreamAccept({})", c.session_id); }
    std::string operator()(const Forward& c) const { return fmt::format("SamCommand::Forward({})", c.session_id); }
    std::string operator()(const NamingLookup& c) const { return fmt::format("SamCommand::NamingLookup({})", c.name); }
    std::string operator()(const GenerateDestination&) const { return "SamCommand::GenerateDestination"; }
    std::string operator()(const UnsupportedSignatureType& c) const {
      return fmt::format("SamCommand::UnsupportedSignatureType({})", c.signature_type);
    }
    std::string operator()(const Dummy&) const { return "SamCommand::Dummy"; }
  };
  return std::visit(Visitor{}, value);
}

std::string SamCommand::debug() const {
  struct Visitor {
    std::string operator()(const Hello& c) const {
      return fmt::format("Hello {{ min: {}, max: {} }}", optional_version(c.min), optional_version(c.max));
    }
    std::string operator()(const CreateSession& c) const {
      // The free debug() needs its parser:: prefix, because inside this member function the plain
      // name finds SamCommand::debug first. The destination prints as the bare word
      // DestinationContext, which keeps the session's private keys out of the text.
      return fmt::format("CreateSession {{ session_id: \"{}\", session_kind: {}, destination: {}, options: {} }}",
                         c.session_id, parser::debug(c.session_kind), c.destination.debug(), options_debug(c.options));
    }
    std::string operator()(const Connect& c) const {
      return fmt::format("Connect {{ session_id: \"{}\", host: {}, options: {} }}", c.session_id, c.host.debug(),
                         options_debug(c.options));
    }
    std::string operator()(const Accept& c) const {
      return fmt::format("Accept {{ session_id: \"{}\", options: {} }}", c.session_id, options_debug(c.options));
    }
    std::string operator()(const Forward& c) const {
      return fmt::format("Forward {{ session_id: \"{}\", port: {}, options: {} }}", c.session_id, c.port,
                         options_debug(c.options));
    }
    std::string operator()(const NamingLookup& c) const { return fmt::format("NamingLookup {{ name: \"{}\" }}", c.name); }
    std::string operator()(const GenerateDestination&) const { return "GenerateDestination"; }
    std::string operator()(const UnsupportedSignatureType& c) const {
      return fmt::format("UnsupportedSignatureType {{ signature_type: \"{}\" }}", c.signature_type);
    }
    std::string operator()(const Dummy&) const { return "Dummy"; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace korvalen_core::sam::parser
