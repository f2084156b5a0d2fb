#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes the Wine prefix named by WINEPREFIX, once.

    wine_prefix.py --wine WINE --wineserver WINESERVER

A first run takes seconds; later runs find the prefix ready and return at
once. A prefix left half-made by an interrupted run is made again.
"""

import argparse
import os
import shutil
import subprocess
import sys

SETUP_TIMEOUT = 600


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--wineserver", required=True)
    options = parser.parse_args()

    prefix = os.environ["WINEPREFIX"]
    ready = os.path.join(prefix, ".ornek-ready")
    if os.path.exists(ready):
        print(f"{prefix} is ready")
        return 0

    shutil.rmtree(prefix, ignore_errors=True)
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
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
                return 1
    open(ready, "w").close()
    print(f"made {prefix}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
