"""start_guard refuses every start whose router.toml could send port-mapping requests off this
machine, and lets the others through."""

import os
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

import start_guard  # noqa: E402

FAKES = '[port-forwarding]\nnat_pmp = true\nupnp = true\nname = "k"\n'
CASES = [
    # (what, router.toml or None, inside the namespace, extra arguments, refused)
    ("first run", None, False, [], True),
    ("first run in the namespace", None, True, [], False),
    ("no table", "[ntcp2]\nport = 0\n", False, [], False),
    ("table without keys", FAKES, False, [], True),
    ("one key", FAKES + 'nat_pmp_gateway = "127.0.0.1:5351"\n', False, [], True),
    ("keys at the fakes", FAKES + 'nat_pmp_gateway = "127.0.0.1:5351"\nupnp_igd_url = "http://127.0.0.1:9/r.xml"\n',
     False, [], False),
    ("a real gateway", FAKES + 'nat_pmp_gateway = "192.168.1.1"\nupnp_igd_url = "http://127.0.0.1:9/r.xml"\n',
     False, [], True),
    ("inline table", 'port-forwarding = { nat_pmp = true, upnp = true, name = "k" }\n', False, [], True),
    ("overwritten with the default", "[ntcp2]\nport = 0\n", False, ["--overwrite-config"], True),
]


def main():
    failures = 0
    saved = os.environ.get("KORVALEN_TEST_NETNS")
    for what, toml, in_netns, extra, refused in CASES:
        base = pathlib.Path(tempfile.mkdtemp(prefix="start-guard-"))
        if toml is not None:
            (base / "router.toml").write_text(toml)
        if in_netns:
            os.environ["KORVALEN_TEST_NETNS"] = "1"
        else:
            os.environ.pop("KORVALEN_TEST_NETNS", None)
        got = start_guard.refusal(base, ["--base-path", str(base)] + extra) is not None
        if got != refused:
            print(f"FAILED: {what}: refused={got}, wanted {refused}", file=sys.stderr)
            failures += 1
        try:
            start_guard.check(base, extra)
            raised = False
        except RuntimeError:
            raised = True
        if raised != refused:
            print(f"FAILED: {what}: check raised={raised}", file=sys.stderr)
            failures += 1
    if saved is not None:
        os.environ["KORVALEN_TEST_NETNS"] = saved
    print("ok" if failures == 0 else f"{failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
