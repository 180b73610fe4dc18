#pragma once
// The public HTTPS reseed servers used when the configuration names none.

#include <array>
#include <string_view>

namespace korvalen_runtime::reseeder {

inline constexpr std::array<std::string_view, 13> RESEED_SERVERS = {
    "https://reseed.i2pgit.org/",
    "https://i2p.novg.net/",
    "https://i2pseed.creativecowpat.net:8443/",
    "https://reseed.onion.im/",
    "https://reseed.memcpy.io/",
    "https://banana.incognet.io/",
    "https://reseed.diva.exchange/",
    "https://reseed2.i2p.net/",
    "https://www2.mk16.de/",
    "https://reseed.stormycloud.org/",
    "https://coconut.incognet.io/",
    "https://reseed.sahil.world/",
    "https://i2p.ghativega.in/",
};

}  // namespace korvalen_runtime::reseeder
