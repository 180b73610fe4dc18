"""A real korvalen process (NTCP2 and SSU2 on 127.0.0.1) maps its ports at the loopback fakes of
fake_gateways.py: NAT-PMP first, UPnP when NAT-PMP is silent, neither when both are off.

    process_check.py KORVALEN SCENARIO     (nat-pmp, upnp, upnp-hangs, both-silent, disabled)

Every router.toml is written before the first start and points both gateway keys at the fakes;
start_guard refuses anything else. Only 127.0.0.0/8 is ever addressed."""

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[2] / "scripts"))

import fake_gateways  # noqa: E402
import start_guard  # noqa: E402
import test_ports  # noqa: E402

LOG = "korvalen=info,korvalen::port-mapper=trace"


class Router:
    def __init__(self, binary, nat_pmp, igd, nat_pmp_on=True, upnp_on=True):
        self.binary = binary
        self.base = pathlib.Path(tempfile.mkdtemp(prefix="korvalen-portmap-"))
        self.ntcp2_port = test_ports.free_port("0.0.0.0")
        self.ssu2_port = test_ports.free_port("0.0.0.0", udp=True)
        (self.base / "router.toml").write_text(
            f'allow_local = true\n\n[ntcp2]\nport = {self.ntcp2_port}\nhost = "127.0.0.1"\npublish = true\n\n'
            f'[ssu2]\nport = {self.ssu2_port}\nhost = "127.0.0.1"\npublish = true\n\n'
            f'[port-forwarding]\nnat_pmp = {str(nat_pmp_on).lower()}\nupnp = {str(upnp_on).lower()}\n'
            f'name = "korvalen"\nnat_pmp_gateway = "127.0.0.1:{nat_pmp.port}"\nupnp_igd_url = "{igd.url}"\n')
        self.process = None
        self.log_path = self.base / "korvalen.log"

    def start(self, *extra, log=LOG):
        args = [str(self.binary), "--base-path", str(self.base), "--disable-reseed", "--allow-local", "--log", log,
                *extra]
        start_guard.check(self.base, args)
        self.offset = self.log_path.stat().st_size if self.log_path.exists() else 0
        log_file = open(self.log_path, "ab")
        self.process = subprocess.Popen(args, stdout=log_file, stderr=subprocess.STDOUT,
                                        env=dict(os.environ, NO_COLOR="1"), start_new_session=True)
        log_file.close()

    def output(self):
        return self.log_path.read_bytes()[self.offset:].decode(errors="replace")

    def wait_for(self, text, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.process.poll() is not None:
                return text in self.output()
            time.sleep(0.05)
        return False

    def interrupt_and_wait(self, timeout):
        """Seconds from SIGINT to exit and the exit status; kills after `timeout`."""
        start = time.monotonic()
        self.process.send_signal(signal.SIGINT)
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            status = None
        return time.monotonic() - start, status

    def close(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.base, ignore_errors=True)


failures = []


def expect(condition, what, router=None):
    if not condition:
        failures.append(what)
        print("FAILED:", what, file=sys.stderr)
        if router is not None:
            print(router.output()[-6000:], file=sys.stderr)


def count_lines(text, message):
    return sum(1 for line in text.splitlines() if line.endswith(message) or (message + " ") in line)


def published(router, address, timeout):
    return router.wait_for(f"external address discovered, publishing new router info address={address}", timeout)


def scenario_nat_pmp(binary):
    nat_pmp, igd = fake_gateways.FakeNatPmp(), fake_gateways.FakeIgd()
    router = Router(binary, nat_pmp, igd)
    try:
        router.start()
        expect(published(router, fake_gateways.NAT_PMP_ADDRESS, 40), "address from NAT-PMP published", router)
        seen = [(op, internal, suggested, lifetime) for _, op, internal, suggested, lifetime in nat_pmp.seen()]
        expect(seen == [(2, router.ntcp2_port, router.ntcp2_port, 3600), (1, router.ssu2_port, router.ssu2_port, 3600),
                        (0, None, None, None)], f"NAT-PMP requests in order: {seen}", router)
        expect(not nat_pmp.faults, f"well-formed NAT-PMP requests: {nat_pmp.faults}")
        before = len(nat_pmp.seen())
        took, status = router.interrupt_and_wait(20)
        out = router.output()
        expect(status == 0, f"exit status 0, not {status}", router)
        expect("shutting down nat-pmp port manager" in out, "NAT-PMP stop line", router)
        expect(len(nat_pmp.seen()) == before, "no request after the shutdown (mappings left to expire)")
        expect(not igd.seen(), "UPnP never asked")
    finally:
        router.close()
        nat_pmp.close()
        igd.close()


def scenario_upnp(binary, hang_at_shutdown):
    nat_pmp, igd = fake_gateways.FakeNatPmp(mode="silent"), fake_gateways.FakeIgd()
    router = Router(binary, nat_pmp, igd)
    try:
        router.start()
        expect(router.wait_for("nat-pmp failed, switching to upnp", 40), "fallback to UPnP", router)
        out = router.output()
        expect(count_lines(out, "korvalen::port-mapper::nat-pmp: operation timed out") == 3, "three time-outs", router)
        expect(len(nat_pmp.seen()) == 1, f"one NAT-PMP request, driven on: {nat_pmp.seen()}")
        expect(published(router, fake_gateways.UPNP_ADDRESS, 30), "address from UPnP published", router)
        actions = igd.seen()
        names = [a for a, _ in actions]
        expect(names == ["AddPortMapping", "AddPortMapping", "GetExternalIPAddress"], f"UPnP actions: {names}")
        expect(not igd.faults, f"well-formed SOAP requests: {igd.faults}")
        for (_, args), (protocol, port) in zip(actions[:2], [("TCP", router.ntcp2_port), ("UDP", router.ssu2_port)]):
            expected = {"NewRemoteHost": "", "NewExternalPort": str(port), "NewProtocol": protocol,
                        "NewInternalPort": str(port), "NewInternalClient": "127.0.0.1", "NewEnabled": "1",
                        "NewPortMappingDescription": "korvalen", "NewLeaseDuration": "0"}
            expect(args == expected, f"AddPortMapping arguments {args}")
        if hang_at_shutdown:
            igd.mode = "trickle"  # every deletion hangs: the gateway died meanwhile
            took, status = router.interrupt_and_wait(30)
            expect(status == 0 and took < 20, f"ends within 20 s of SIGINT with a hanging gateway: {took:.1f} s, "
                                              f"status {status}", router)
        else:
            took, status = router.interrupt_and_wait(20)
            expect(status == 0, f"exit status 0, not {status}", router)
            expect("shutting down upnp port manager ssu2_active=true ntcp2_active=true" in router.output(),
                   "UPnP stop line", router)
            deletions = [(a, args.get("NewProtocol"), args.get("NewExternalPort")) for a, args in igd.seen()[3:]]
            expect(deletions == [("DeletePortMapping", "UDP", str(router.ssu2_port)),
                                 ("DeletePortMapping", "TCP", str(router.ntcp2_port))], f"deletions: {deletions}")
            for _, args in igd.seen()[3:]:
                expect(args.get("NewRemoteHost") == "", "DeletePortMapping NewRemoteHost empty")
    finally:
        router.close()
        nat_pmp.close()
        igd.close()


def scenario_both_silent(binary):
    nat_pmp, igd = fake_gateways.FakeNatPmp(mode="silent"), fake_gateways.FakeIgd(mode="silent")
    router = Router(binary, nat_pmp, igd, upnp_on=False)
    try:
        router.start()
        expect(router.wait_for("nat-pmp failed and upnp not enabled, shutting down port mapper", 40), "fallback WARN",
               router)
        time.sleep(0.5)
        out = router.output()
        expect("external address discovered" not in out, "no address", router)
        took, status = router.interrupt_and_wait(20)
        expect(status == 0 and took < 5, f"SIGINT ends at once: {took:.1f} s, status {status}", router)
        expect(not igd.seen(), "UPnP off: never asked")
    finally:
        router.close()
        nat_pmp.close()
        igd.close()


def scenario_disabled(binary):
    nat_pmp, igd = fake_gateways.FakeNatPmp(), fake_gateways.FakeIgd()
    router = Router(binary, nat_pmp, igd)
    try:
        router.start()  # the first start writes the keys; the table maps at the fakes
        expect(router.wait_for("starting korvalen", 30), "first start", router)
        router.interrupt_and_wait(30)
        before_nat_pmp, before_igd = len(nat_pmp.seen()), len(igd.seen())
        router.start("--disable-upnp", "--disable-nat-pmp", log="korvalen=info,korvalen::port-mapper=debug")
        expect(router.wait_for("DEBUG korvalen::port-mapper: port forwarding disabled", 30), "disabled line", router)
        time.sleep(1)
        took, status = router.interrupt_and_wait(20)
        expect(status == 0, f"exit status 0, not {status}", router)
        expect(len(nat_pmp.seen()) == before_nat_pmp and len(igd.seen()) == before_igd,
               "no request on the second start")
        expect("starting port mapper" not in router.output(), "no mapper started", router)
    finally:
        router.close()
        nat_pmp.close()
        igd.close()


def main():
    binary, scenario = pathlib.Path(sys.argv[1]), sys.argv[2]
    {"nat-pmp": scenario_nat_pmp, "upnp": lambda b: scenario_upnp(b, False),
     "upnp-hangs": lambda b: scenario_upnp(b, True), "both-silent": scenario_both_silent,
     "disabled": scenario_disabled}[scenario](binary)
    if failures:
        print(f"{len(failures)} failed", file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
