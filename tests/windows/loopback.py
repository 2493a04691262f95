"""The loopback interface of the Windows programs' tests that run from Linux (run-e2e, run-cold-start)."""

import os
import socket
import subprocess
import sys


def enter_network_namespace(name):
    """Runs this script again in a network namespace of its own, whose loopback interface no other
    test uses: a free port found there stays free. Where none can be made, goes on as it is."""
    if os.environ.get("CORVANEL_IN_NETNS"):
        return
    if subprocess.run(["unshare", "-n", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        print("%s: no network namespace here: loopback of the machine" % name, flush=True)
        return
    os.execvp("unshare", ["unshare", "-n", "env", "CORVANEL_IN_NETNS=1", "sh", "-c",
                          'ip link set lo up && exec "$0" "$@"', sys.executable, *sys.argv])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
