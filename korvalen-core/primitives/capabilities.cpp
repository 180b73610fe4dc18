#include "korvalen-core/primitives/capabilities.hpp"

namespace korvalen_core::primitives {

Capabilities Capabilities::parse(const Str& caps) {
  Capabilities out = parse(caps.view());
  out.text_ = caps;
  return out;
}

Capabilities Capabilities::parse(std::string_view caps) {
  const auto has = [caps](char c) { return caps.find(c) != std::string_view::npos; };
  Capabilities out;
  out.text_ = Str::from(std::string(caps));
  constexpr std::string_view kClasses = "KLMNOPX";
  // The class is the first of K..X (in that order) found anywhere in the text.
  for (std::size_t i = 0; i < kClasses.size(); ++i) {
    if (has(kClasses[i])) {
      out.bandwidth_ = static_cast<BandwidthClass>(i);
      break;
    }
  }
  out.floodfill_ = has('f');
  out.reachable_ = !has('U') && !has('H');
  out.congested_ = has('E') || has('G');
  return out;
}

}  // namespace korvalen_core::primitives
