"""Refuses to start a korvalen process that could send port-mapping requests off this machine.

The default router.toml turns NAT-PMP and UPnP on, and a first run writes it and ignores the
command line, so a router started without its own router.toml (or with --overwrite-config) would
ask the host's real gateway and send SSDP multicast. A test therefore writes router.toml before
the first start, either without a [port-forwarding] table or with both gateway keys pointing at
loopback fakes. A first run is allowed only inside the private network namespace of
scripts/netns.sh (KORVALEN_TEST_NETNS=1), where no gateway can be reached."""

import os
import pathlib
import re

_TABLE = re.compile(r"^\s*\[\s*port-forwarding\s*\]|^\s*port-forwarding\s*=", re.MULTILINE)
_NAT_PMP = re.compile(r'^\s*nat_pmp_gateway\s*=\s*"127\.[0-9.]+(:[0-9]+)?"\s*$', re.MULTILINE)
_UPNP = re.compile(r'^\s*upnp_igd_url\s*=\s*"http://127\.[0-9.]+(:[0-9]+)?/[^"]*"\s*$', re.MULTILINE)


def refusal(base: pathlib.Path, args=()) -> str | None:
    """Why starting a router on `base` with `args` is refused, or None when it is safe."""
    in_netns = os.environ.get("KORVALEN_TEST_NETNS") == "1"
    toml = pathlib.Path(base) / "router.toml"
    if "--overwrite-config" in args or not toml.exists():
        if in_netns:
            return None
        return (f"{toml}: a first run writes the default router.toml and maps ports on the real gateway; "
                "write router.toml first or run inside scripts/netns.sh")
    text = toml.read_text()
    if _TABLE.search(text) and not (_NAT_PMP.search(text) and _UPNP.search(text)):
        return (f"{toml}: a [port-forwarding] table must point nat_pmp_gateway and upnp_igd_url at "
                "loopback fakes")
    return None


def check(base: pathlib.Path, args=()) -> None:
    reason = refusal(base, args)
    if reason is not None:
        raise RuntimeError("refusing to start korvalen: " + reason)
