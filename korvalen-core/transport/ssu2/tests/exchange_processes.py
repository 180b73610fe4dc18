#!/usr/bin/env python3
"""Three real processes over SSU2 on 127.0.0.1: starts three ssu2_exchange_peer processes in one
directory, waits for them and checks what each printed: every message of each peer received
exactly once and intact, every message it sent acknowledged, no session ended."""

import pathlib
import re
import subprocess
import sys
import tempfile

ROUTERS = 3
MESSAGES = 1000


def main() -> int:
    peer = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="ssu2-exchange-") as work:
        processes = [subprocess.Popen([peer, work, str(i), str(ROUTERS), str(MESSAGES)],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                     for i in range(ROUTERS)]
        failures = []
        for i, process in enumerate(processes):
            try:
                output, _ = process.communicate(timeout=220)
            except subprocess.TimeoutExpired:
                process.kill()
                output, _ = process.communicate()
                failures.append(f"router {i} did not end")
            print(output, end="")
            if process.returncode != 0:
                failures.append(f"router {i} ended with {process.returncode}")
            counts = re.findall(r"from (\d+): received (\d+) of \d+, twice (\d+), corrupted (\d+); "
                                r"sent (\d+), acknowledged (\d+)", output)
            if len(counts) != ROUTERS - 1:
                failures.append(f"router {i} reported {len(counts)} peers")
            for sender, received, twice, corrupted, sent, acked in counts:
                if (int(received), int(twice), int(corrupted)) != (MESSAGES, 0, 0):
                    failures.append(f"router {i} from {sender}: {received} received, {twice} twice, "
                                    f"{corrupted} corrupted")
                if (int(sent), int(acked)) != (MESSAGES, MESSAGES):
                    failures.append(f"router {i} to {sender}: {sent} sent, {acked} acknowledged")
            if "sessions ended 0" not in output:
                failures.append(f"router {i} lost a session")
        if not (pathlib.Path(work) / "done-0").exists():
            failures.append("router 0 never finished")
    for failure in failures:
        print(f"FAIL: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
