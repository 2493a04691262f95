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

# The machine is shared: the servers (the program and nginx) run on 4 cores of their own, the
# load generators (wrk, curl) on 8 others, so that a server is saturated before its load is, and
# the harness itself (this Python, its readers and samplers) on 4 more, away from both.
# BENCH_SERVER_CPUS, BENCH_CLIENT_CPUS and BENCH_HARNESS_CPUS are taskset lists; empty means no
# pinning.
SERVER_CPUS = os.environ.get("BENCH_SERVER_CPUS", "24-27")
CLIENT_CPUS = os.environ.get("BENCH_CLIENT_CPUS", "16-23")
HARNESS_CPUS = os.environ.get("BENCH_HARNESS_CPUS", "28-31")
# A load generator busier than this share of its cores may be what sets the rate: its row is flagged.
SATURATED = 0.9


def cpu_list(cpus):
    out = []
    for part in cpus.split(","):
        a, _, b = part.partition("-")
        out += range(int(a), int(b or a) + 1)
    return out


def cpu_count(cpus):
    return len(cpu_list(cpus)) if cpus else os.cpu_count()


def pin_harness():
    """Keeps this process, and the threads and commands it starts unpinned, off the servers' cores."""
    if HARNESS_CPUS:
        os.sched_setaffinity(0, cpu_list(HARNESS_CPUS))


def cpu_seconds(pids):
    """User and system time so far of the processes (all their threads), in seconds; a process
    that has gone counts for nothing."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / tick


def cpu_times():
    """{cpu number: (steal ticks, all ticks)} from /proc/stat."""
    times = {}
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("cpu") and line[3] != " ":
                fields = line.split()
                ticks = [int(x) for x in fields[1:]]
                times[int(fields[0][3:])] = (ticks[7] if len(ticks) > 7 else 0, sum(ticks))
    return times


def steal_share(before, after, cpus):
    """The share of the cores' time that the machine's host gave to others (steal), between two
    cpu_times()."""
    cores = cpu_list(cpus) if cpus else list(after)
    stolen = sum(after[c][0] - before[c][0] for c in cores)
    total = sum(after[c][1] - before[c][1] for c in cores)
    return stolen / total if total else 0.0


def family(pid):
    """The process and its children (nginx's workers)."""
    pids = [pid]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        pids.append(int(entry))
            except OSError:
                pass
    return pids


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

    def __init__(self, root, work, workers=None, multi_accept=False):
        workers = workers or (str(cpu_count(SERVER_CPUS)) if SERVER_CPUS else "auto")
        self.multi_accept = multi_accept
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
events { worker_connections %d; multi_accept %s; }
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
""" % (workers, work, work, WORKER_CONNECTIONS, "on" if multi_accept else "off", work, work, work, work, work,
       self.port, LISTEN_BACKLOG, root))
        self.process = subprocess.Popen(pinned(SERVER_CPUS, ["nginx", "-c", conf, "-p", work]),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port)

    def pids(self):
        return family(self.process.pid)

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
# Each nginx worker's connections: enough for the 5,000-connection benchmark on one worker.
WORKER_CONNECTIONS = 8192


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

    def pids(self):
        return [self.process.pid]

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


class WrkRun(tuple):
    """One wrk run: (requests per second, p99 latency text, error text), and beside them the
    answers checked (`answers`), the generator's busy share of its cores (`client_busy`), the
    servers' busy share of theirs (`server_busy`, None if not asked) and `saturated` (the
    generator was busy enough to be what set the rate), `steal` (the share of the servers' cores'
    time that the virtual machine's host took for others meanwhile)."""

    def __new__(cls, rps, p99, errors, answers, client_busy, server_busy, steal):
        run = super().__new__(cls, (rps, p99, errors))
        run.answers, run.client_busy, run.server_busy = answers, client_busy, server_busy
        run.steal = steal  # of the servers' cores
        run.saturated = client_busy >= SATURATED
        return run


WRK_SCRIPT = """paths = {%s}
expected = %d
i = 0
answers = 0
wrong = 0
first_wrong = ""
threads = {}
setup = function(thread)
  table.insert(threads, thread)
end
request = function()
  i = i %% #paths + 1
  return wrk.format(nil, paths[i])
end
response = function(status, headers, body)
  answers = answers + 1
  if status ~= 200 or #body ~= expected then
    wrong = wrong + 1
    if first_wrong == "" then first_wrong = status .. " with " .. #body .. " bytes" end
  end
end
done = function(summary, latency, requests)
  local a, w, f = 0, 0, ""
  for _, t in ipairs(threads) do
    a = a + t:get("answers")
    w = w + t:get("wrong")
    if f == "" then f = t:get("first_wrong") end
  end
  io.write(string.format("ANSWERS %%d WRONG %%d %%s\\n", a, w, f))
end
"""


def wrk(port, paths, seconds=5, connections=64, threads=None, work="/tmp", headers=(), expected_length=2048,
        servers=None):
    """wrk on the loopback port, each thread going round the paths in order, with the extra
    `headers` ("Name: value"); every answer must be a 200 with a body of `expected_length` bytes
    (wrk itself counts only statuses from 400 up as errors). `servers` gives the pids of the
    servers whose busy share is measured. By default one wrk thread per generator core.
    Gives a WrkRun."""
    threads = threads or cpu_count(CLIENT_CPUS)
    script = os.path.join(work, "paths-%d.lua" % os.getpid())
    with open(script, "w") as f:
        f.write(WRK_SCRIPT % (",".join('"%s"' % p for p in paths), expected_length))
    extra = [a for h in headers for a in ("-H", h)]
    out_path = os.path.join(work, "wrk-%d.out" % os.getpid())
    server_pids = servers() if servers else []
    with open(out_path, "w") as out:
        server0 = cpu_seconds(server_pids)
        cores0 = cpu_times()
        t0 = time.monotonic()
        p = subprocess.Popen(pinned(CLIENT_CPUS, ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds,
                                                  "--latency"] + extra + ["-s", script, "http://127.0.0.1:%d" % port]),
                             stdout=out, stderr=subprocess.STDOUT)
        # wait4 gives the CPU time of wrk (taskset runs it in the same process).
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.monotonic() - t0
        server1 = cpu_seconds(server_pids)
        steal = steal_share(cores0, cpu_times(), SERVER_CPUS)
        p.returncode = os.waitstatus_to_exitcode(status)
    with open(out_path) as f:
        stdout = f.read()
    if p.returncode != 0:
        raise RuntimeError("wrk failed:\n" + stdout)
    client_busy = (usage.ru_utime + usage.ru_stime) / wall / cpu_count(CLIENT_CPUS)
    server_busy = (server1 - server0) / wall / cpu_count(SERVER_CPUS) if servers else None
    rps = float([l for l in stdout.splitlines() if l.startswith("Requests/sec:")][0].split()[1])
    errors = " ".join(l.strip() for l in stdout.splitlines() if "Non-2xx" in l or "Socket errors" in l)
    assert "Non-2xx" not in errors, "errors answered: " + stdout
    checked = [l.split() for l in stdout.splitlines() if l.startswith("ANSWERS ")][0]
    answers, wrong = int(checked[1]), int(checked[3])
    assert wrong == 0, "%d answers of %d were not a 200 with %d bytes (first: %s)" % (
        wrong, answers, expected_length, " ".join(checked[4:]))
    assert answers > 0, "no answer:\n" + stdout
    p99 = [l.split()[1] for l in stdout.splitlines() if l.strip().startswith("99%")]
    return WrkRun(rps, (p99[0] if p99 else "?"), errors, answers, client_busy, server_busy, steal)


def cpu_per_answer(run):
    """The server's CPU time per answer of a wrk run (microseconds)."""
    return 1e6 * run.server_busy * cpu_count(SERVER_CPUS) / run[0]


def busy_text(runs):
    """The busy shares of a side's wrk runs: "wrk 41-45 %, server 97-99 %; host's steal on the
    servers' cores 0-2 %", and a flag if the generator was saturated in any round."""
    client = [100 * r.client_busy for r in runs]
    text = "wrk %.0f-%.0f %%" % (min(client), max(client))
    server = [100 * r.server_busy for r in runs if r.server_busy is not None]
    if server:
        text += ", server %.0f-%.0f %%" % (min(server), max(server))
        # What an answer costs the server, whatever the host took: its CPU time over its answers.
        cost = [cpu_per_answer(r) for r in runs if r.server_busy is not None]
        text += ", %.0f [%.0f-%.0f] us of server CPU per answer" % (median(cost), min(cost), max(cost))
    steal = [100 * r.steal for r in runs]
    text += "; host's steal on the servers' cores %.0f-%.0f %%" % (min(steal), max(steal))
    if max(steal) > 10:
        text += " HOST BUSY: it took more than a tenth of the servers' cores in some round, rates read low"
    saturated = sum(1 for r in runs if r.saturated)
    if saturated:
        text += " GENERATOR SATURATED in %d round(s): the row measures wrk" % saturated
    return text


def peak_rss_kib(pid):
    """The peak resident memory of a running process (VmHWM)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0
