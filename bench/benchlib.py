"""Helpers of the benchmarks: a local nginx, the program with a store of its own, data sets.

Everything listens on 127.0.0.1 at ports chosen at run time; nothing leaves the machine.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time
import urllib.request

ALL_DAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


class Nginx:
    """nginx serving a folder on a loopback port, with keep-alive and no access log."""

    def __init__(self, root, work, workers="auto"):
        self.port = free_port()
        self.work = work
        os.makedirs(work, exist_ok=True)
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            # Workers read the store's files, which only their owner may read.
            f.write("user root;\n" if os.geteuid() == 0 else "")
            f.write("""
daemon off;
worker_processes %s;
pid %s/nginx.pid;
error_log %s/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 10000000;
    keepalive_timeout 120s;
    client_body_temp_path %s/body;
    proxy_temp_path %s/proxy;
    fastcgi_temp_path %s/fastcgi;
    uwsgi_temp_path %s/uwsgi;
    scgi_temp_path %s/scgi;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:%d;
        root %s;
    }
}
""" % (workers, work, work, work, work, work, work, work, self.port, root))
        self.process = subprocess.Popen(["nginx", "-c", conf, "-p", work],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)

    def stop(self):
        self.process.send_signal(signal.SIGQUIT)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Program:
    """The program with a user folder of its own; its output lines are kept with their times."""

    def __init__(self, binary, home, level="NOTICE"):
        self.home = home
        self.port = free_port()
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "LANG": "C.UTF-8",
        }
        self.lines = []
        self.cond = threading.Condition()
        self.started = time.monotonic()
        # Standard output is a pipe: stdbuf has the C library flush it at each line, as on a
        # terminal, so that each line is seen (and timed) when it is written.
        self.process = subprocess.Popen(["stdbuf", "-oL", binary, "-p", str(self.port), "-l", level], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self.cond:
                self.lines.append((time.monotonic(), line))
                self.cond.notify_all()
        with self.cond:
            self.lines.append((time.monotonic(), None))
            self.cond.notify_all()

    def wait_line(self, predicate, timeout=3600, start=0):
        """The time and index of the first line from `start` on that matches."""
        deadline = time.monotonic() + timeout
        with self.cond:
            i = start
            while True:
                while i < len(self.lines):
                    t, line = self.lines[i]
                    if line is None:
                        raise RuntimeError("the program ended:\n" + self.output())
                    if predicate(line):
                        return t, i
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError("timed out; output:\n" + self.output())
                self.cond.wait(left)

    def output(self):
        return "\n".join(l for _, l in self.lines[-40:] if l is not None)

    def rss_kib(self, field="VmRSS"):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        try:
            urllib.request.urlopen(urllib.request.Request(
                "http://127.0.0.1:%d/_/exit" % self.port, method="POST", data=b""), timeout=10).read()
        except OSError:
            pass
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def store_root(home):
    return os.path.join(home, "data", "Corvanel", "backup")


def make_store(binary, home):
    """A store in its current format, made by the program itself."""
    os.makedirs(home, exist_ok=True)
    p = Program(binary, home)
    p.wait_line(lambda l: l.startswith("Serveur en écoute"), timeout=60)
    p.stop()


def add_instance(home, name, host_port, history_size=5, prefix=""):
    """An instance that takes its snapshots from the local host, due every day."""
    folder = os.path.join(store_root(home), "instances", name)
    for sub in ("sitemaps", "resources"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    conf = {
        "backup-host": {"domain": "127.0.0.1", "port": host_port, "prefix": prefix, "secure": False},
        "proxy": None,
        "auth-token": "bench-token",
        "backup-days": ALL_DAYS,
        "history-size": history_size,
    }
    with open(os.path.join(folder, "config"), "w") as f:
        json.dump(conf, f, separators=(",", ":"))
    return folder


def is_end_of_update(name):
    return lambda l: l.startswith(name + " : ... fin de la mise à jour") or l.startswith("Impossible de sauvegarder")


def write_resources(folder, count, size, name_of, seed=1):
    """`count` files of `size` pseudo-random bytes (each different)."""
    os.makedirs(folder, exist_ok=True)
    block = os.urandom(max(size, 1) + 4096)
    for i in range(count):
        offset = (i * 7919 + seed) % 4096
        with open(os.path.join(folder, name_of(i)), "wb") as f:
            f.write(block[offset:offset + size])


def clear_folder(folder):
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)


def hyperfine(commands, runs, work, warmup=0):
    """Runs hyperfine on named commands side by side, each (name, command, preparation);
    gives {name: median seconds}."""
    out = os.path.join(work, "hyperfine.json")
    args = ["hyperfine", "--runs", str(runs), "--warmup", str(warmup), "--export-json", out, "--style", "basic"]
    for _, _, prepare in commands:
        args += ["--prepare", prepare or "true"]
    for name, cmd, _ in commands:
        args += ["--command-name", name, cmd]
    subprocess.run(args, check=True)
    with open(out) as f:
        data = json.load(f)
    return {r["command"]: r["median"] for r in data["results"]}
