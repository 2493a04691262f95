#!/usr/bin/env python3
"""The benchmarks of the program against the tools of the field, side by side in one run.

    bench/bench.py BINARY WORKDIR [NAME...]      names: throughput unchanged serving memory cleanup
                                                        connclose manyconns

Each benchmark prints its figures and, last, its ratio. BENCH_SCALE (default 1) scales the
numbers of resources down for a quick try (e.g. 0.1).
"""
import json
import os
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as B  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SNAPSHOT_ONCE = os.path.join(HERE, "snapshot-once")
SCALE = float(os.environ.get("BENCH_SCALE", "1"))
RUNS = int(os.environ.get("BENCH_RUNS", "3"))
COOKIE = "Cookie: backup_auth_key=bench-token; backup_protocol_version=2"


def scaled(n):
    return max(1, int(n * SCALE))


def sitemap_of(entries):
    return json.dumps([[etag, "internal", url, path, []] for etag, url, path in entries],
                      separators=(",", ":"))


def ratio_line(name, value, what):
    print("RATIO %s: %.2f (%s)" % (name, value, what), flush=True)


def say(*args):
    print(*args, flush=True)


# --------------------------------------------------------------------------------------------
def bench_throughput(binary, work):
    """First snapshot of 10,000 resources of 2 KB and 20 of 5 MB, against curl and wget over
    one kept-alive connection."""
    small, large = scaled(10000), scaled(20)
    site = os.path.join(work, "site")
    inst = "debit"
    if not os.path.exists(os.path.join(site, inst, "sitemap.json")):
        say("making %d resources of 2 KB and %d of 5 MB" % (small, large))
        B.write_resources(os.path.join(site, inst, "r"), small, 2048, lambda i: "s%05d" % i)
        B.write_resources(os.path.join(site, inst, "r"), large, 5 * 1024 * 1024, lambda i: "L%02d" % i, seed=7)
        entries = [("s%05d" % i, "/r/s%05d" % i, "/r/s%05d" % i) for i in range(small)]
        entries += [("L%02d" % i, "/r/L%02d" % i, "/r/L%02d" % i) for i in range(large)]
        with open(os.path.join(site, inst, "sitemap.json"), "w") as f:
            f.write(sitemap_of(entries))
    nginx = B.Nginx(site, os.path.join(work, "nginx"))
    try:
        home = os.path.join(work, "home")
        shutil.rmtree(home, ignore_errors=True)
        B.make_store(binary, home)
        folder = B.add_instance(home, inst, nginx.port)
        base = "http://127.0.0.1:%d/%s" % (nginx.port, inst)
        names = sorted(os.listdir(os.path.join(site, inst, "r")))
        out = os.path.join(work, "out")
        with open(os.path.join(work, "curl.cfg"), "w") as f:
            f.write('header = "%s"\nsilent\nfail\n' % COOKIE)
            f.write('url = "%s/sitemap.json"\noutput = "%s/sitemap.json"\n' % (base, out))
            for n in names:
                f.write('url = "%s/r/%s"\noutput = "%s/%s"\n' % (base, n, out, n))
        with open(os.path.join(work, "urls.txt"), "w") as f:
            f.write("%s/sitemap.json\n" % base)
            for n in names:
                f.write("%s/r/%s\n" % (base, n))
        times = B.hyperfine([
            ("corvanel-backup", "%s %s %s %s" % (SNAPSHOT_ONCE, binary, home, inst),
             "rm -rf %s/resources %s/sitemaps && mkdir %s/resources %s/sitemaps" % ((folder,) * 4)),
            ("curl --config", "curl --config %s/curl.cfg" % work, "rm -rf %s && mkdir -p %s" % (out, out)),
            ("wget -i", "wget -q --header '%s' -i %s/urls.txt -P %s" % (COOKIE, work, out),
             "rm -rf %s && mkdir -p %s" % (out, out)),
        ], RUNS, work)
        stored = len(os.listdir(os.path.join(folder, "resources")))
        assert stored == small + large, "the snapshot stored %d resources" % stored
        total_mb = (small * 2048 + large * 5 * 1024 * 1024) / 1e6
        for name, t in times.items():
            say("%-16s %7.2f s  %7.1f MB/s  %7.0f resources/s" % (name, t, total_mb / t, (small + large) / t))
        ratio_line("throughput corvanel/wget", times["corvanel-backup"] / times["wget -i"], "time, lower is better")
        ratio_line("throughput corvanel/curl", times["corvanel-backup"] / times["curl --config"],
                   "time, lower is better; at most 1 means not slower than curl")
    finally:
        nginx.stop()


# --------------------------------------------------------------------------------------------
def bench_unchanged(binary, work):
    """A snapshot of 100,000 resources that are all stored already, against fetching the
    sitemap alone with curl."""
    count = scaled(100000)
    site = os.path.join(work, "site")
    inst = "inchange"
    if not os.path.exists(os.path.join(site, inst, "sitemap.json")):
        say("making a sitemap of %d resources" % count)
        B.write_resources(os.path.join(site, inst, "r"), count, 64, lambda i: "u%06d" % i)
        entries = [("u%06d" % i, "/r/u%06d" % i, "/pages/u%06d.html" % i) for i in range(count)]
        with open(os.path.join(site, inst, "sitemap.json"), "w") as f:
            f.write(sitemap_of(entries))
    nginx = B.Nginx(site, os.path.join(work, "nginx"))
    try:
        home = os.path.join(work, "home")
        shutil.rmtree(home, ignore_errors=True)
        B.make_store(binary, home)
        folder = B.add_instance(home, inst, nginx.port)
        say("first snapshot (stores every resource)")
        t0 = time.monotonic()
        subprocess.run([SNAPSHOT_ONCE, binary, home, inst], check=True)
        say("  %.1f s" % (time.monotonic() - t0))
        url = "http://127.0.0.1:%d/%s/sitemap.json" % (nginx.port, inst)
        size_mb = os.path.getsize(os.path.join(site, inst, "sitemap.json")) / 1e6
        times = B.hyperfine([
            ("corvanel-backup", "%s %s %s %s" % (SNAPSHOT_ONCE, binary, home, inst),
             "rm -f %s/sitemaps/*" % folder),
            ("curl sitemap", "curl -s -H '%s' -o /dev/null %s" % (COOKIE, url), None),
            ("curl+python decode", "curl -s -H '%s' %s | python3 -c 'import json,sys; json.load(sys.stdin)'"
             % (COOKIE, url), None),
        ], RUNS, work, warmup=1)
        for name, t in times.items():
            say("%-20s %7.3f s" % (name, t))
        say("sitemap: %d resources, %.1f MB" % (count, size_mb))
        ratio_line("unchanged corvanel/curl+decode", times["corvanel-backup"] / times["curl+python decode"],
                   "time, lower is better")
        ratio_line("unchanged corvanel/curl", times["corvanel-backup"] / times["curl sitemap"], "time, lower is better")
    finally:
        nginx.stop()


# --------------------------------------------------------------------------------------------
def bench_serving(binary, work):
    """wrk with 64 connections on snapshot file addresses of the console, against nginx serving
    the same files from the same folder."""
    count = scaled(10000)
    site = os.path.join(work, "site")
    inst = "service"
    if not os.path.exists(os.path.join(site, inst, "sitemap.json")):
        B.write_resources(os.path.join(site, inst, "r"), count, 2048, lambda i: "w%05d" % i)
        entries = [("w%05d" % i, "/r/w%05d" % i, "/p/w%05d.css" % i) for i in range(count)]
        with open(os.path.join(site, inst, "sitemap.json"), "w") as f:
            f.write(sitemap_of(entries))
    host = B.Nginx(site, os.path.join(work, "nginx-host"))
    home = os.path.join(work, "home")
    shutil.rmtree(home, ignore_errors=True)
    B.make_store(binary, home)
    folder = B.add_instance(home, inst, host.port)
    subprocess.run([SNAPSHOT_ONCE, binary, home, inst], check=True)
    host.stop()
    snapshot = os.listdir(os.path.join(folder, "sitemaps"))[0]
    resources = os.path.join(folder, "resources")
    nginx = B.Nginx(resources, os.path.join(work, "nginx"))
    program = B.Program(binary, home)
    program.wait_line(lambda l: l.startswith("Serveur en écoute"))
    time.sleep(1)  # the start-up cycle finds the snapshot of today and takes none
    try:
        paths = ["w%05d" % (i * 37 % count) for i in range(min(count, 1000))]
        script = os.path.join(work, "paths.lua")

        def run(name, port, prefix, suffix=""):
            with open(script, "w") as f:
                f.write("paths = {%s}\ni = 0\nrequest = function()\n  i = i %% #paths + 1\n"
                        "  return wrk.format(nil, paths[i])\nend\n"
                        % ",".join('"%s%s%s"' % (prefix, p, suffix) for p in paths))
            res = subprocess.run(["wrk", "-t8", "-c64", "-d10s", "--latency", "-s", script,
                                  "http://127.0.0.1:%d" % port], check=True, capture_output=True, text=True)
            rps = float([l for l in res.stdout.splitlines() if l.startswith("Requests/sec:")][0].split()[1])
            errors = [l.strip() for l in res.stdout.splitlines() if "Non-2xx" in l or "Socket errors" in l]
            assert not any("Non-2xx" in e for e in errors), name + " answered errors: " + res.stdout
            p99 = [l.split()[1] for l in res.stdout.splitlines() if l.strip().startswith("99%")]
            say("%-16s %10.0f requests/s  p99 %s %s" % (name, rps, p99[0] if p99 else "?", " ".join(errors)))
            return rps

        console = run("corvanel-backup", program.port, "/%s/%s/p/" % (inst, snapshot), ".css")
        # The console's addresses end in .css; nginx serves the same files by their stored names.
        peer = run("nginx", nginx.port, "/")
        ratio_line("serving corvanel/nginx", console / peer, "requests per second, higher is better")
    finally:
        program.stop()
        nginx.stop()


# --------------------------------------------------------------------------------------------
def bench_memory(binary, work):
    """Peak resident memory while a 2 GiB resource is downloaded and while it is served."""
    size = int(float(os.environ.get("BENCH_BIG_GIB", "2")) * (1 << 30))
    site = os.path.join(work, "site")
    inst = "memoire"
    big = os.path.join(site, inst, "r", "big")
    os.makedirs(os.path.dirname(big), exist_ok=True)
    if not os.path.exists(big) or os.path.getsize(big) != size:
        with open(big, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(size >> 20):
                f.write(block)
        with open(os.path.join(site, inst, "sitemap.json"), "w") as f:
            f.write(sitemap_of([("big", "/r/big", "/big.bin")]))
    nginx = B.Nginx(site, os.path.join(work, "nginx"))
    home = os.path.join(work, "home")
    shutil.rmtree(home, ignore_errors=True)
    B.make_store(binary, home)
    folder = B.add_instance(home, inst, nginx.port)
    # No backup day yet: the program starts idle; the settings form then asks for the cycle.
    with open(os.path.join(folder, "config")) as f:
        conf = json.load(f)
    conf["backup-days"] = []
    with open(os.path.join(folder, "config"), "w") as f:
        json.dump(conf, f)

    def sample(program, stop, peaks):
        while not stop.is_set():
            try:
                peaks.append(program.rss_kib())
            except OSError:
                return
            time.sleep(0.02)

    program = B.Program(binary, home)
    try:
        program.wait_line(lambda l: l.startswith("Serveur en écoute"))
        time.sleep(1)
        idle = program.rss_kib()
        stop, peaks = threading.Event(), []
        sampler = threading.Thread(target=sample, args=(program, stop, peaks))
        sampler.start()
        t0 = time.monotonic()
        form = "&".join("backup-day=" + d for d in B.ALL_DAYS) + "&history-size=5&proxy-host=&proxy-port=&submit="
        subprocess.run(["curl", "-s", "-o", "/dev/null", "--data", form,
                        "http://127.0.0.1:%d/_/instance/update/%s" % (program.port, inst)], check=True)
        program.wait_line(B.is_end_of_update(inst))
        download_s = time.monotonic() - t0
        stop.set()
        sampler.join()
        download_peak = max(peaks)
        snapshot = os.listdir(os.path.join(B.store_root(home), "instances", inst, "sitemaps"))[0]
        stop, peaks = threading.Event(), []
        sampler = threading.Thread(target=sample, args=(program, stop, peaks))
        sampler.start()
        t0 = time.monotonic()
        subprocess.run(["curl", "-s", "-o", "/dev/null", "--fail",
                        "http://127.0.0.1:%d/%s/%s/big.bin" % (program.port, inst, snapshot)], check=True)
        serve_s = time.monotonic() - t0
        stop.set()
        sampler.join()
        serve_peak = max(peaks)
    finally:
        program.stop()
        nginx.stop()
    gib = size / (1 << 30)
    say("idle after start: %6.1f MiB" % (idle / 1024))
    say("download %.1f GiB: peak %6.1f MiB  (%.1f s, %.0f MB/s)" % (gib, download_peak / 1024, download_s, size / 1e6 / download_s))
    say("serve    %.1f GiB: peak %6.1f MiB  (%.1f s, %.0f MB/s)" % (gib, serve_peak / 1024, serve_s, size / 1e6 / serve_s))
    ratio_line("memory peak/idle while downloading", download_peak / idle, "1 means flat")
    ratio_line("memory peak/idle while serving", serve_peak / idle, "1 means flat")


# --------------------------------------------------------------------------------------------
def bench_cleanup(binary, work):
    """Pruning and clean-up of an instance with 5 snapshots of 100,000 resources (a fifth of
    the resources changing from one snapshot to the next) down to the newest, against a plain
    Python clean-up of the same files."""
    count = scaled(100000)
    changed = count // 5
    site = os.path.join(work, "site")
    inst = "nettoyage"
    home = os.path.join(work, "home")

    def names(k):  # the resources of snapshot k: a window that moves by `changed`
        return ["c%07d" % i for i in range(k * changed, k * changed + count)]

    newest = names(4)
    if not os.path.exists(os.path.join(site, inst, "sitemap.json")):
        os.makedirs(os.path.join(site, inst), exist_ok=True)
        with open(os.path.join(site, inst, "sitemap.json"), "w") as f:
            f.write(sitemap_of([(n, "/r/" + n, "/" + n) for n in newest]))
    nginx = B.Nginx(site, os.path.join(work, "nginx"))
    all_names = ["c%07d" % i for i in range(4 * changed + count)]

    def prepare():
        shutil.rmtree(home, ignore_errors=True)
        B.make_store(binary, home)
        folder = B.add_instance(home, inst, nginx.port, history_size=1)
        B.write_resources(os.path.join(folder, "resources"), len(all_names), 16, lambda i: all_names[i])
        for k in range(5):
            with open(os.path.join(folder, "sitemaps", "2020-01-0%d---00-00-00" % (k + 1)), "w") as f:
                f.write(sitemap_of([(n, "/r/" + n, "/" + n) for n in names(k)]))
        # Both contenders start from files on disk, not from files still waiting in the cache.
        os.sync()
        time.sleep(2)
        return folder

    try:
        engine, plain = [], []
        for _ in range(max(1, RUNS - 1)):
            folder = prepare()
            program = B.Program(binary, home, level="INFO")
            try:
                t0, i = program.wait_line(lambda l: l.startswith(inst + " : suppression des sitemaps obsolètes"))
                t1, _ = program.wait_line(B.is_end_of_update(inst), start=i)
            finally:
                program.stop()
            left = len(os.listdir(os.path.join(folder, "resources")))
            assert left == count, "%d resource files left" % left
            engine.append(t1 - t0)

            # The same work in plain Python: drop the old sitemaps, keep what the newest names.
            folder = prepare()
            t0 = time.monotonic()
            sitemaps = os.path.join(folder, "sitemaps")
            kept = sorted(os.listdir(sitemaps))[-1:]
            for s in sorted(os.listdir(sitemaps))[:-1]:
                os.remove(os.path.join(sitemaps, s))
            keep = set()
            for s in kept:
                with open(os.path.join(sitemaps, s)) as f:
                    keep.update(r[0] for r in json.load(f))
            resources = os.path.join(folder, "resources")
            for n in os.listdir(resources):
                if n not in keep:
                    os.remove(os.path.join(resources, n))
            plain.append(time.monotonic() - t0)
        e, p = sorted(engine)[len(engine) // 2], sorted(plain)[len(plain) // 2]
        say("deleted: 4 sitemaps and %d resource files out of %d" % (len(all_names) - count, len(all_names)))
        say("corvanel-backup  %6.2f s" % e)
        say("python           %6.2f s" % p)
        ratio_line("cleanup corvanel/python", e / p, "time, lower is better")
    finally:
        nginx.stop()
        shutil.rmtree(home, ignore_errors=True)


# --------------------------------------------------------------------------------------------
# Connections: the console and nginx serve the same stored files, one after the other in each
# repetition (the order alternating), and each figure is the median of the repetitions with
# their range.
REPS = int(os.environ.get("BENCH_REPS", "5"))


def machine_state():
    """One line on how busy the machine is (it is shared with other work)."""
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    with open("/proc/meminfo") as f:
        free = [l for l in f if l.startswith("MemAvailable:")][0].split()[1]
    return "load average %s, %d cores, %.1f GiB available" % (load, os.cpu_count(), int(free) / 1048576)


def median_range(values):
    v = sorted(values)
    n = len(v)
    median = v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2
    return median, v[0], v[-1]


def figure(values, fmt):
    m, lo, hi = median_range(values)
    return ("%s (%s-%s)" % (fmt, fmt, fmt)) % (m, lo, hi)


def served_store(binary, work, inst, count):
    """A store whose instance has one snapshot of `count` files of 2 KB (taken from nginx), and the
    addresses of up to 1,000 of them: (home, snapshot, resources folder, names)."""
    site = os.path.join(work, "site")
    if not os.path.exists(os.path.join(site, inst, "sitemap.json")):
        B.write_resources(os.path.join(site, inst, "r"), count, 2048, lambda i: "w%05d" % i)
        entries = [("w%05d" % i, "/r/w%05d" % i, "/p/w%05d.css" % i) for i in range(count)]
        with open(os.path.join(site, inst, "sitemap.json"), "w") as f:
            f.write(sitemap_of(entries))
    host = B.Nginx(site, os.path.join(work, "nginx-host"))
    home = os.path.join(work, "home")
    shutil.rmtree(home, ignore_errors=True)
    B.make_store(binary, home)
    folder = B.add_instance(home, inst, host.port)
    subprocess.run([SNAPSHOT_ONCE, binary, home, inst], check=True)
    host.stop()
    snapshot = os.listdir(os.path.join(folder, "sitemaps"))[0]
    names = ["w%05d" % (i * 37 % count) for i in range(min(count, 1000))]
    return home, snapshot, os.path.join(folder, "resources"), names


def wrk_script(work, name, targets):
    script = os.path.join(work, name + ".lua")
    with open(script, "w") as f:
        f.write("paths = {%s}\ni = 0\nrequest = function()\n  i = i %% #paths + 1\n"
                "  return wrk.format(nil, paths[i])\nend\n" % ",".join('"%s"' % t for t in targets))
    return script


def run_wrk(port, script, connections, threads, seconds, headers=()):
    args = ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--latency", "-s", script]
    for h in headers:
        args += ["-H", h]
    res = subprocess.run(args + ["http://127.0.0.1:%d" % port], check=True, capture_output=True, text=True)
    out = res.stdout
    rps = float([l for l in out.splitlines() if l.startswith("Requests/sec:")][0].split()[1])
    p99 = None
    for l in out.splitlines():
        if l.strip().startswith("99%"):
            value = l.split()[1]
            for unit, scale in (("us", 0.001), ("ms", 1.0), ("s", 1000.0)):
                if value.endswith(unit):
                    p99 = float(value[:-len(unit)]) * scale
                    break
    non2xx = [l.strip() for l in out.splitlines() if "Non-2xx" in l]
    assert not non2xx, "errors: " + out
    errors = [l.strip() for l in out.splitlines() if "Socket errors" in l]
    return {"rps": rps, "p99": p99, "errors": " ".join(errors)}


def proc_kib(pid, field, source="smaps_rollup"):
    with open("/proc/%d/%s" % (pid, source)) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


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


def sample_while(pids, stop, samples):
    """Peak threads and PSS (KiB) of the processes, sampled every 50 ms until `stop` is set."""
    while not stop.is_set():
        try:
            threads = sum(len(os.listdir("/proc/%d/task" % p)) for p in pids)
            pss = sum(proc_kib(p, "Pss") for p in pids)
            samples.append((threads, pss))
        except OSError:
            return
        time.sleep(0.05)


def raise_open_files(n):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(n, hard) if hard != resource.RLIM_INFINITY else n, hard))


def bench_connclose(binary, work):
    """A new connection per request: wrk -H "Connection: close" with 64 clients over stored files
    of 2 KB, against nginx serving the same files."""
    home, snapshot, resources, names = served_store(binary, work, "connexions", scaled(10000))
    nginx = B.Nginx(resources, os.path.join(work, "nginx"))
    program = B.Program(binary, home)
    program.wait_line(lambda l: l.startswith("Serveur en écoute"))
    time.sleep(1)
    seconds = int(os.environ.get("BENCH_SECONDS", "4"))
    say(machine_state())
    try:
        ours = wrk_script(work, "console", ["/connexions/%s/p/%s.css" % (snapshot, n) for n in names])
        theirs = wrk_script(work, "nginx", ["/" + n for n in names])
        results = {"corvanel-backup": [], "nginx": []}
        for rep in range(REPS):
            sides = [("corvanel-backup", program.port, ours), ("nginx", nginx.port, theirs)]
            for name, port, script in sides if rep % 2 == 0 else reversed(sides):
                r = run_wrk(port, script, 64, 8, seconds, ["Connection: close"])
                results[name].append(r)
                say("  %-16s %9.0f requests/s  p99 %6.2f ms %s" % (name, r["rps"], r["p99"], r["errors"]))
        ratios = [a["rps"] / b["rps"] for a, b in zip(results["corvanel-backup"], results["nginx"])]
        for name, rs in results.items():
            say("%-16s %s requests/s" % (name, figure([r["rps"] for r in rs], "%.0f")))
        say("ratio by repetition: " + " ".join("%.2f" % r for r in ratios) + "  (" + machine_state() + ")")
        ratio_line("connection per request corvanel/nginx", median_range(ratios)[0],
                   "requests per second, median of %d; goal at least 0.8" % REPS)
    finally:
        program.stop()
        nginx.stop()


def bench_manyconns(binary, work):
    """5,000 kept-alive connections at once (wrk -c5000): p99 latency, threads and PSS during the
    burst, and memory once the burst is over, against nginx serving the same files."""
    conns = int(os.environ.get("BENCH_CONNECTIONS", "5000"))
    raise_open_files(conns + 1000)
    home, snapshot, resources, names = served_store(binary, work, "connexions", scaled(10000))
    nginx = B.Nginx(resources, os.path.join(work, "nginx"))
    program = B.Program(binary, home)
    program.wait_line(lambda l: l.startswith("Serveur en écoute"))
    time.sleep(1)
    seconds = int(os.environ.get("BENCH_SECONDS", "4"))
    say(machine_state())
    try:
        ours = wrk_script(work, "console", ["/connexions/%s/p/%s.css" % (snapshot, n) for n in names])
        theirs = wrk_script(work, "nginx", ["/" + n for n in names])
        # The program after start and one request: its idle size.
        run_wrk(program.port, ours, 1, 1, 1)
        time.sleep(2)
        idle = proc_kib(program.process.pid, "Pss")
        results = {"corvanel-backup": [], "nginx": []}
        after = []
        for rep in range(REPS):
            sides = [("corvanel-backup", program.process.pid, program.port, ours),
                     ("nginx", nginx.process.pid, nginx.port, theirs)]
            for name, pid, port, script in sides if rep % 2 == 0 else reversed(sides):
                stop, samples = threading.Event(), []
                sampler = threading.Thread(target=sample_while, args=(family(pid), stop, samples))
                sampler.start()
                r = run_wrk(port, script, conns, 16, seconds)
                stop.set()
                sampler.join()
                r["threads"] = max(t for t, _ in samples)
                r["pss"] = max(p for _, p in samples) / 1024
                if name == "corvanel-backup":
                    # Memory once the burst is over (its connections closed).
                    time.sleep(3)
                    r["after"] = proc_kib(pid, "Pss") / 1024
                    after.append(r["after"] - idle / 1024)
                results[name].append(r)
                say("  %-16s %9.0f requests/s  p99 %7.2f ms  threads %5d  PSS %6.1f MiB%s %s" % (
                    name, r["rps"], r["p99"], r["threads"], r["pss"],
                    "  after %6.1f MiB" % r["after"] if "after" in r else "", r["errors"]))
        for name, rs in results.items():
            say("%-16s p99 %s ms, %s requests/s, threads %s, PSS %s MiB" % (
                name, figure([r["p99"] for r in rs], "%.1f"), figure([r["rps"] for r in rs], "%.0f"),
                figure([r["threads"] for r in rs], "%d"), figure([r["pss"] for r in rs], "%.0f")))
        say("corvanel-backup idle %.1f MiB PSS; after each burst +%s MiB" % (
            idle / 1024, " +".join("%.1f" % a for a in after)))
        ratios = [a["p99"] / b["p99"] for a, b in zip(results["corvanel-backup"], results["nginx"])]
        say("p99 ratio by repetition: " + " ".join("%.2f" % r for r in ratios) + "  (" + machine_state() + ")")
        ratio_line("5000 connections p99 corvanel/nginx", median_range(ratios)[0],
                   "latency, median of %d; goal at most 2" % REPS)
        ratio_line("5000 connections memory after the burst minus idle", median_range(after)[0],
                   "MiB of PSS, median of %d; goal at most 20" % REPS)
    finally:
        program.stop()
        nginx.stop()


BENCHES = {
    "throughput": bench_throughput,
    "unchanged": bench_unchanged,
    "serving": bench_serving,
    "memory": bench_memory,
    "cleanup": bench_cleanup,
    "connclose": bench_connclose,
    "manyconns": bench_manyconns,
}


def main():
    binary, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    names = sys.argv[3:] or list(BENCHES)
    for name in names:
        say("\n== %s" % name)
        folder = os.path.join(work, name)
        os.makedirs(folder, exist_ok=True)
        BENCHES[name](binary, folder)


if __name__ == "__main__":
    main()
