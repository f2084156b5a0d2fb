#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes the Wine prefix named by WINEPREFIX, once.

    wine_prefix.py --wine WINE --wineserver WINESERVER

A first run takes seconds; later runs find the prefix ready and return at
once. A prefix left half-made by an interrupted run is made again. The
prefix is shared by every Windows build directory of a checkout, so two test
runs may start at the same time: the first makes it while the other waits.
"""

import argparse
import fcntl
import os
import shutil
import subprocess
import sys

SETUP_TIMEOUT = 600


def make(prefix, options):
    shutil.rmtree(prefix, ignore_errors=True)
    log_path = prefix + ".log"
    # Nothing of Wine's may hold this script's output pipes: the server and
    # the services it starts outlive the call that started them.
    with open(log_path, "wb") as log:
        for command in ([options.wine, "wineboot", "--init"], [options.wineserver, "--wait"]):
            completed = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=log, timeout=SETUP_TIMEOUT)
            if completed.returncode != 0:
                print(f"{' '.join(command)} failed with status {completed.returncode}; see {log_path}",
                      file=sys.stderr)
                return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--wineserver", required=True)
    options = parser.parse_args()

    prefix = os.environ["WINEPREFIX"]
    ready = os.path.join(prefix, ".ornek-ready")
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
    with open(prefix + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(ready):
            print(f"{prefix} is ready")
            return 0
        if not make(prefix, options):
            return 1
        open(ready, "w").close()
    print(f"made {prefix}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
