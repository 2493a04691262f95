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

# The machine is shared: the servers (the program and nginx) run on a few cores of their own, the
# load generators (wrk, curl) on a few others. BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS are
# taskset lists; empty means no pinning.
SERVER_CPUS = os.environ.get("BENCH_SERVER_CPUS", "24-27")
CLIENT_CPUS = os.environ.get("BENCH_CLIENT_CPUS", "28-31")


def cpu_count(cpus):
    n = 0
    for part in cpus.split(","):
        a, _, b = part.partition("-")
        n += int(b or a) - int(a) + 1
    return n


def pinned(cpus, argv):
    return (["taskset", "-c", cpus] if cpus else []) + argv


def pinned_shell(cpus, command):
    return ("taskset -c %s " % cpus if cpus else "") + command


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

    def __init__(self, root, work, workers=None):
        workers = workers or (str(cpu_count(SERVER_CPUS)) if SERVER_CPUS else "auto")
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
        listen 127.0.0.1:%d backlog=%d;
        root %s;
    }
}
""" % (workers, work, work, work, work, work, work, work, self.port, LISTEN_BACKLOG, root))
        self.process = subprocess.Popen(pinned(SERVER_CPUS, ["nginx", "-c", conf, "-p", work]),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)

    def stop(self):
        self.process.send_signal(signal.SIGQUIT)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


# The listen backlog of the program's console (SOMAXCONN, as the system caps it), given to nginx
# too so that neither side overflows its queue sooner than the other.
LISTEN_BACKLOG = min(4096, int(open("/proc/sys/net/core/somaxconn").read()))


class Program:
    """The program with a user folder of its own; its output lines are kept with their times."""

    def __init__(self, binary, home, level="NOTICE", open_files=None):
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
        def limit():
            # The program raises its own limit of open files up to the hard limit: both are set.
            if open_files:
                import resource
                resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
        self.process = subprocess.Popen(pinned(SERVER_CPUS, ["stdbuf", "-oL", binary, "-p", str(self.port), "-l", level]),
                                        env=env, preexec_fn=limit,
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


def add_instance(home, name, host_port, history_size=5, prefix="", days=ALL_DAYS):
    """An instance that takes its snapshots from the local host, due every day (or on `days`)."""
    folder = os.path.join(store_root(home), "instances", name)
    for sub in ("sitemaps", "resources"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    conf = {
        "backup-host": {"domain": "127.0.0.1", "port": host_port, "prefix": prefix, "secure": False},
        "proxy": None,
        "auth-token": "bench-token",
        "backup-days": days,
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


def median(values):
    s = sorted(values)
    n = len(s)
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2


def spread(values, form="%.3f"):
    """A list of figures as its median and its range: "median [min-max]"."""
    return ("%s [%s-%s]" % (form, form, form)) % (median(values), min(values), max(values))


def alternate(sides, runs):
    """Runs the function of each side once per round, the sides one after the other (in the
    reverse order every other round), for `runs` rounds: {name: [result of each round]}."""
    results = {name: [] for name, _ in sides}
    for r in range(runs):
        for name, run in (sides if r % 2 == 0 else list(reversed(sides))):
            results[name].append(run())
    return results


def paired_ratios(a, b):
    """The ratio of each round's figures (a side against another, measured side by side)."""
    return [x / y for x, y in zip(a, b)]


def command_side(command, prepare=None):
    """A side that times a shell command (seconds), after its untimed preparation."""
    def run():
        if prepare:
            subprocess.run(prepare, shell=True, check=True)
        t0 = time.monotonic()
        subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL)
        return time.monotonic() - t0
    return run


def timed_commands(commands, runs, warmup=0):
    """Times shell commands, each (name, command, preparation), in turn as `alternate` does.
    Gives {name: [seconds of each round]}."""
    sides = [(name, command_side(command, prepare)) for name, command, prepare in commands]
    for _ in range(warmup):
        for _, run in sides:
            run()
    return alternate(sides, runs)


def wrk(port, paths, seconds=5, connections=64, threads=4, work="/tmp", headers=()):
    """wrk on the loopback port, each thread going round the paths in order, with the extra
    `headers` ("Name: value"); gives (requests per second, p99 latency text, error text)."""
    script = os.path.join(work, "paths-%d.lua" % os.getpid())
    with open(script, "w") as f:
        f.write("paths = {%s}\ni = 0\nrequest = function()\n  i = i %% #paths + 1\n"
                "  return wrk.format(nil, paths[i])\nend\n" % ",".join('"%s"' % p for p in paths))
    extra = [a for h in headers for a in ("-H", h)]
    res = subprocess.run(pinned(CLIENT_CPUS, ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds,
                                              "--latency"] + extra + ["-s", script, "http://127.0.0.1:%d" % port]),
                         check=True, capture_output=True, text=True)
    rps = float([l for l in res.stdout.splitlines() if l.startswith("Requests/sec:")][0].split()[1])
    errors = " ".join(l.strip() for l in res.stdout.splitlines() if "Non-2xx" in l or "Socket errors" in l)
    assert "Non-2xx" not in errors, "errors answered: " + res.stdout
    p99 = [l.split()[1] for l in res.stdout.splitlines() if l.strip().startswith("99%")]
    return rps, (p99[0] if p99 else "?"), errors


def peak_rss_kib(pid):
    """The peak resident memory of a running process (VmHWM)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0
