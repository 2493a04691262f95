#!/usr/bin/env python3
"""The benchmarks of the program against the tools of the field, side by side in one run.

    bench/bench.py BINARY WORKDIR [NAME...]      names: see BENCHES at the end

Each benchmark runs its sides in turn, round after round (BENCH_RUNS rounds, at least 5 by
default), prints the median and the range [min-max] of every figure and, last, its ratio: the
median of the ratios of the rounds, with their range. BENCH_SCALE (default 1) scales the numbers
of resources down for a quick try (e.g. 0.1).
"""
import http.client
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
RUNS = int(os.environ.get("BENCH_RUNS", "5"))
SECONDS = int(os.environ.get("BENCH_SECONDS", "5"))  # of each wrk run
COOKIE = "Cookie: backup_auth_key=bench-token; backup_protocol_version=2"


def scaled(n):
    return max(1, int(n * SCALE))


def sitemap_of(entries):
    return json.dumps([[etag, "internal", url, path, []] for etag, url, path in entries],
                      separators=(",", ":"))


def ratio_line(name, values, what):
    print("RATIO %s: %.2f [%.2f-%.2f] (%s)" % (name, B.median(values), min(values), max(values), what), flush=True)


def say(*args):
    print(*args, flush=True)


def wrk_row(name, runs):
    """A side's wrk runs: requests/s, the p99 of each round, wrk's errors, the answers checked and
    the busy shares of the generator and the server."""
    say("%-16s %s requests/s  p99 %s  errors: %s" % (name, B.spread([x[0] for x in runs], "%.0f"),
                                                     " ".join(x[1] for x in runs),
                                                     "; ".join(x[2] or "none" for x in runs)))
    say("%-16s answers checked (200, whole body): %s; busy: %s" % (
        "", " ".join(str(x.answers) for x in runs), B.busy_text(runs)))


def snapshot_once(binary, home, inst):
    return "%s %s %s %s" % (SNAPSHOT_ONCE, binary, home, inst)


def get_timed(port, path):
    """One GET on a new connection: (seconds until the whole body is in, status)."""
    t0 = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    c.request("GET", path)
    r = c.getresponse()
    r.read()
    c.close()
    return time.monotonic() - t0, r.status


def served_snapshot(binary, work, inst, count, size, prefix):
    """A store with one instance that holds one snapshot (of today) of `count` resources of
    `size` bytes, taken by the program from nginx; gives (home, instance folder, snapshot)."""
    site = os.path.join(work, "site")
    if not os.path.exists(os.path.join(site, inst, "sitemap.json")):
        B.write_resources(os.path.join(site, inst, "r"), count, size, lambda i: "%s%05d" % (prefix, i))
        entries = [("%s%05d" % (prefix, i), "/r/%s%05d" % (prefix, i), "/p/%s%05d.css" % (prefix, i)) for i in range(count)]
        with open(os.path.join(site, inst, "sitemap.json"), "w") as f:
            f.write(sitemap_of(entries))
    host = B.Nginx(site, os.path.join(work, "nginx-host"))
    home = os.path.join(work, "home")
    shutil.rmtree(home, ignore_errors=True)
    B.make_store(binary, home)
    folder = B.add_instance(home, inst, host.port)
    subprocess.run(snapshot_once(binary, home, inst), shell=True, check=True)
    host.stop()
    return home, folder, os.listdir(os.path.join(folder, "sitemaps"))[0]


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
        times = B.timed_commands([
            ("corvanel-backup", snapshot_once(binary, home, inst),
             "rm -rf %s/resources %s/sitemaps && mkdir %s/resources %s/sitemaps" % ((folder,) * 4)),
            ("curl --config", B.pinned_shell(B.CLIENT_CPUS, "curl --config %s/curl.cfg" % work),
             "rm -rf %s && mkdir -p %s" % (out, out)),
            ("wget -i", B.pinned_shell(B.CLIENT_CPUS, "wget -q --header '%s' -i %s/urls.txt -P %s" % (COOKIE, work, out)),
             "rm -rf %s && mkdir -p %s" % (out, out)),
        ], RUNS)
        stored = len(os.listdir(os.path.join(folder, "resources")))
        assert stored == small + large, "the snapshot stored %d resources" % stored
        total_mb = (small * 2048 + large * 5 * 1024 * 1024) / 1e6
        for name, t in times.items():
            say("%-16s %s s  %7.1f MB/s" % (name, B.spread(t, "%.2f"), total_mb / B.median(t)))
        ratio_line("throughput corvanel/wget", B.paired_ratios(times["corvanel-backup"], times["wget -i"]),
                   "time, lower is better")
        ratio_line("throughput corvanel/curl", B.paired_ratios(times["corvanel-backup"], times["curl --config"]),
                   "time, lower is better; at most 1 means not slower than curl")
    finally:
        nginx.stop()


# --------------------------------------------------------------------------------------------
def unchanged(binary, work, count, inst, digits):
    """A snapshot whose resources are all stored already: the program's time from the start of
    its process to its line at the end of the update, and its peak memory, against the I/O floor
    of the same work (list the resources folder, fetch the sitemap, write it to a file flushed to
    disk, list the folder again) done by ls, curl and sync, each command timed whole, and
    against curl alone and curl with Python's json.load."""
    site = os.path.join(work, "site")
    etag = "u%0" + str(digits) + "d"
    if not os.path.exists(os.path.join(site, inst, "sitemap.json")):
        say("making a sitemap of %d resources" % count)
        os.makedirs(os.path.join(site, inst), exist_ok=True)
        entries = [(etag % i, "/r/" + etag % i, "/pages/%s.html" % (etag % i)) for i in range(count)]
        with open(os.path.join(site, inst, "sitemap.json"), "w") as f:
            f.write(sitemap_of(entries))
    nginx = B.Nginx(site, os.path.join(work, "nginx"))
    try:
        home = os.path.join(work, "home")
        folder = os.path.join(B.store_root(home), "instances", inst)
        resources = os.path.join(folder, "resources")
        # The stored resources: empty files under every etag (the snapshot looks at names only).
        if not os.path.isdir(resources) or len(os.listdir(resources)) != count:
            say("storing %d resource files" % count)
            shutil.rmtree(home, ignore_errors=True)
            B.make_store(binary, home)
            B.add_instance(home, inst, nginx.port)
            for i in range(count):
                os.close(os.open(os.path.join(resources, etag % i), os.O_CREAT | os.O_WRONLY, 0o644))
        B.add_instance(home, inst, nginx.port)  # the host's port of this run
        url = "http://127.0.0.1:%d/%s/sitemap.json" % (nginx.port, inst)
        size_mb = os.path.getsize(os.path.join(site, inst, "sitemap.json")) / 1e6
        floor_file = os.path.join(work, "floor-sitemap")
        peaks = []

        def program():
            # From the start of the program to its line at the end of the update: the start of
            # the process and its snapshot, nothing of the harness around it.
            subprocess.run("rm -f %s/sitemaps/*" % folder, shell=True, check=True)
            p = B.Program(binary, home)
            try:
                t, i = p.wait_line(B.is_end_of_update(inst))
                assert not p.lines[i][1].startswith("Impossible"), p.lines[i][1]
                peaks.append(B.peak_rss_kib(p.process.pid) / 1024)
            finally:
                p.stop()
            assert len(os.listdir(os.path.join(folder, "sitemaps"))) == 1
            return t - p.started

        floor = B.pinned_shell(B.SERVER_CPUS, "sh -c 'ls -f %s >/dev/null && curl -s -H \"%s\" -o %s %s && sync %s"
                               " && ls -f %s >/dev/null'" % (resources, COOKIE, floor_file, url, floor_file, resources))
        curl = B.pinned_shell(B.CLIENT_CPUS, "curl -s -H '%s' -o /dev/null %s" % (COOKIE, url))
        decode = B.pinned_shell(B.CLIENT_CPUS, "curl -s -H '%s' %s | python3 -c 'import json,sys; json.load(sys.stdin)'"
                                % (COOKIE, url))
        sides = [("corvanel-backup", program), ("I/O floor", B.command_side(floor, "rm -f %s" % floor_file)),
                 ("curl sitemap", B.command_side(curl)), ("curl+python decode", B.command_side(decode))]
        for _, run in sides:  # once each, untimed: every side starts from warm caches
            run()
        peaks.clear()
        times = B.alternate(sides, RUNS)
        for name, t in times.items():
            say("%-20s %s s" % (name, B.spread(t)))
        say("corvanel-backup peak memory %s MiB" % B.spread(peaks, "%.1f"))
        say("sitemap: %d resources, %.1f MB" % (count, size_mb))
        return times, peaks
    finally:
        nginx.stop()


def bench_unchanged(binary, work):
    """A snapshot of 100,000 resources that are all stored already (sitemap of 6.1 MB)."""
    times, _ = unchanged(binary, work, scaled(100000), "inchange", 6)
    ratio_line("unchanged corvanel/I/O floor", B.paired_ratios(times["corvanel-backup"], times["I/O floor"]),
               "time, lower is better")
    ratio_line("unchanged corvanel/curl+decode", B.paired_ratios(times["corvanel-backup"], times["curl+python decode"]),
               "time, lower is better")


def bench_unchanged_million(binary, work):
    """A snapshot of 1,000,000 resources that are all stored already (sitemap of 64 MB)."""
    times, peaks = unchanged(binary, work, scaled(1000000), "million", 7)
    ratio_line("unchanged-million corvanel/I/O floor", B.paired_ratios(times["corvanel-backup"], times["I/O floor"]),
               "time, lower is better; goal at most 1.5")
    ratio_line("unchanged-million peak/150 MiB", [p / 150 for p in peaks], "peak memory against the goal; at most 1")


# --------------------------------------------------------------------------------------------
def bench_serving(binary, work):
    """wrk with 64 connections on snapshot file addresses of the console, against nginx serving
    the same files from the same folder."""
    count = scaled(10000)
    inst = "service"
    home, folder, snapshot = served_snapshot(binary, work, inst, count, 2048, "w")
    resources = os.path.join(folder, "resources")
    nginx = B.Nginx(resources, os.path.join(work, "nginx"), multi_accept=nginx_multi_accept("serving"))
    program = B.Program(binary, home)
    program.wait_line(lambda l: l.startswith("Serveur en écoute"))
    time.sleep(1)  # the start-up cycle finds the snapshot of today and takes none
    try:
        names = ["w%05d" % (i * 37 % count) for i in range(min(count, 1000))]
        console = ["/%s/%s/p/%s.css" % (inst, snapshot, n) for n in names]
        peer = ["/" + n for n in names]  # nginx serves the same files by their stored names
        runs = B.alternate([("corvanel-backup", lambda: B.wrk(program.port, console, SECONDS, work=work,
                                                                          servers=program.pids)),
                            ("nginx", lambda: B.wrk(nginx.port, peer, SECONDS, work=work, servers=nginx.pids))], RUNS)
        for name, r in runs.items():
            wrk_row(name, r)
        ratio_line("serving corvanel/nginx", B.paired_ratios([x[0] for x in runs["corvanel-backup"]],
                                                             [x[0] for x in runs["nginx"]]),
                   "requests per second, higher is better")
        ratio_line("serving, server CPU per answer nginx/corvanel",
                   B.paired_ratios([B.cpu_per_answer(x) for x in runs["nginx"]],
                                   [B.cpu_per_answer(x) for x in runs["corvanel-backup"]]),
                   "the same comparison by the CPU time that an answer costs each server")
    finally:
        program.stop()
        nginx.stop()


# --------------------------------------------------------------------------------------------
def bench_two_snapshots(binary, work):
    """Two snapshots of 10,000 resources browsed in turn (two tabs), against browsing one: wrk
    with 64 connections, each thread going from one snapshot to the other at every request."""
    count = scaled(10000)
    inst = "deux"
    home, folder, first = served_snapshot(binary, work, inst, count, 2048, "x")
    # The second snapshot: the same resources under other paths, as a snapshot of another day.
    second = "2020-01-01---00-00-00"
    with open(os.path.join(folder, "sitemaps", second), "w") as f:
        f.write(sitemap_of([("x%05d" % i, "/r/x%05d" % i, "/q/x%05d.css" % i) for i in range(count)]))
    program = B.Program(binary, home)
    program.wait_line(lambda l: l.startswith("Serveur en écoute"))
    time.sleep(1)
    try:
        names = ["x%05d" % (i * 37 % count) for i in range(min(count, 1000))]
        one = ["/%s/%s/p/%s.css" % (inst, first, n) for n in names]
        both = []
        for n in names:
            both += ["/%s/%s/p/%s.css" % (inst, first, n), "/%s/%s/q/%s.css" % (inst, second, n)]
        runs = B.alternate([("one snapshot", lambda: B.wrk(program.port, one, SECONDS, work=work, servers=program.pids)),
                            ("two in turn", lambda: B.wrk(program.port, both, SECONDS, work=work, servers=program.pids))], RUNS)
        for name, r in runs.items():
            wrk_row(name, r)
        ratio_line("two-snapshots two/one", B.paired_ratios([x[0] for x in runs["two in turn"]],
                                                            [x[0] for x in runs["one snapshot"]]),
                   "requests per second, higher is better; goal at least 0.5")
    finally:
        program.stop()


# --------------------------------------------------------------------------------------------
def bench_big_snapshot(binary, work):
    """The first request to a snapshot of 1,000,000 resources (sitemap of 64 MB), on a program
    just started: its time, and the memory that the snapshot's table adds (resident memory after
    the request less before it); then requests to two such snapshots in turn. Each round starts
    the program anew and begins with the other snapshot. The sitemap files are in the page cache
    (the first round reads them once)."""
    count = scaled(1000000)
    inst = "grand"
    home = os.path.join(work, "home")
    folder = os.path.join(B.store_root(home), "instances", inst)
    snapshots = ["2020-01-01---00-00-00", "2020-01-02---00-00-00"]
    wanted = [i * 7919 % count for i in range(10)]
    marker = os.path.join(work, "ready-64-%d" % count)
    if not os.path.exists(marker):
        say("making two sitemaps of %d resources" % count)
        shutil.rmtree(home, ignore_errors=True)
        B.make_store(binary, home)
        B.add_instance(home, inst, 9, days=[])  # no backup day: the program stays idle
        for k, s in enumerate(snapshots):
            with open(os.path.join(folder, "sitemaps", s), "w") as f:
                f.write(sitemap_of([("g%07d" % i, "/r/g%07d" % i, "/page%d/g%07d.html" % (k, i)) for i in range(count)]))
        B.write_resources(os.path.join(folder, "resources"), len(wanted), 2048, lambda j: "g%07d" % wanted[j])
        open(marker, "w").close()
    size_mb = os.path.getsize(os.path.join(folder, "sitemaps", snapshots[0])) / 1e6

    def path(k, j):
        return "/%s/%s/page%d/g%07d.html" % (inst, snapshots[k], k, wanted[j % len(wanted)])

    firsts, tables, peaks, seconds, turns = [], [], [], [], []
    for r in range(RUNS):
        program = B.Program(binary, home)
        try:
            program.wait_line(lambda l: l.startswith("Serveur en écoute"))
            time.sleep(0.5)
            idle = program.rss_kib()
            k = r % 2
            t, status = get_timed(program.port, path(k, 0))
            assert status == 200, status
            time.sleep(0.2)
            firsts.append(t)
            tables.append((program.rss_kib() - idle) / 1024)
            t, status = get_timed(program.port, path(1 - k, 0))
            assert status == 200, status
            seconds.append(t)
            times = []
            for j in range(1, 21):
                t, status = get_timed(program.port, path((k + j) % 2, j))
                assert status == 200, status
                times.append(t)
            turns.append(B.median(times))
            peaks.append(B.peak_rss_kib(program.process.pid) / 1024)
        finally:
            program.stop()
    say("sitemaps: %d resources, %.1f MB each" % (count, size_mb))
    say("first request             %s s" % B.spread(firsts))
    say("table (resident growth)   %s MiB" % B.spread(tables, "%.1f"))
    say("first request, second one %s s" % B.spread(seconds))
    say("requests in turn (median) %s s" % B.spread(turns, "%.4f"))
    say("peak memory               %s MiB" % B.spread(peaks, "%.1f"))
    ratio_line("big-snapshot first request/0.3 s", [t / 0.3 for t in firsts], "time against the goal; at most 1")
    ratio_line("big-snapshot table/80 MiB", [m / 80 for m in tables], "memory against the goal; at most 1")
    ratio_line("big-snapshot in turn/first", B.paired_ratios(turns, firsts),
               "time of a request in turn against a first one; far below 1 means no reload")


# --------------------------------------------------------------------------------------------
def bench_store200(binary, work):
    """Browsing one snapshot in a store of 200 instances (each request lists the instances
    folder and the instance's sitemaps), against nginx serving the same files."""
    count = scaled(1000)
    inst = "i100"
    home, folder, snapshot = served_snapshot(binary, work, inst, count, 2048, "v")
    root = os.path.join(B.store_root(home), "instances")
    for n in range(200):
        name = "i%03d" % n
        if name == inst:
            continue
        other = B.add_instance(home, name, 9, days=[])
        for d in range(1, 6):
            with open(os.path.join(other, "sitemaps", "2020-01-0%d---00-00-00" % d), "w") as f:
                f.write(sitemap_of([("v%05d" % i, "/r/v%05d" % i, "/p/v%05d.css" % i) for i in range(100)]))
    assert len(os.listdir(root)) == 200
    resources = os.path.join(folder, "resources")
    nginx = B.Nginx(resources, os.path.join(work, "nginx"))
    program = B.Program(binary, home)
    program.wait_line(lambda l: l.startswith("Serveur en écoute"))
    time.sleep(1)
    try:
        names = ["v%05d" % (i * 37 % count) for i in range(count)]
        console = ["/%s/%s/p/%s.css" % (inst, snapshot, n) for n in names]
        peer = ["/" + n for n in names]
        runs = B.alternate([("corvanel-backup", lambda: B.wrk(program.port, console, SECONDS, work=work,
                                                                          servers=program.pids)),
                            ("nginx", lambda: B.wrk(nginx.port, peer, SECONDS, work=work, servers=nginx.pids))], RUNS)
        for name, r in runs.items():
            wrk_row(name, r)
        ratio_line("store200 corvanel/nginx", B.paired_ratios([x[0] for x in runs["corvanel-backup"]],
                                                              [x[0] for x in runs["nginx"]]),
                   "requests per second, higher is better")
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

    def sample(program, stop, peaks):
        while not stop.is_set():
            try:
                peaks.append(program.rss_kib())
            except OSError:
                return
            time.sleep(0.02)

    def sampled(program, action):
        stop, peaks = threading.Event(), []
        sampler = threading.Thread(target=sample, args=(program, stop, peaks))
        sampler.start()
        t0 = time.monotonic()
        try:
            action()
        finally:
            stop.set()
            sampler.join()
        return max(peaks), time.monotonic() - t0

    idles, downloads, serves = [], [], []
    try:
        for _ in range(RUNS):
            home = os.path.join(work, "home")
            shutil.rmtree(home, ignore_errors=True)
            B.make_store(binary, home)
            # No backup day yet: the program starts idle; the settings form then asks for the cycle.
            folder = B.add_instance(home, inst, nginx.port, days=[])
            program = B.Program(binary, home)
            try:
                program.wait_line(lambda l: l.startswith("Serveur en écoute"))
                time.sleep(1)
                idle = program.rss_kib()
                form = "&".join("backup-day=" + d for d in B.ALL_DAYS) + "&history-size=5&proxy-host=&proxy-port=&submit="

                def download():
                    subprocess.run(["curl", "-s", "-o", "/dev/null", "--data", form,
                                    "http://127.0.0.1:%d/_/instance/update/%s" % (program.port, inst)], check=True)
                    program.wait_line(B.is_end_of_update(inst))

                download_peak, download_s = sampled(program, download)
                snapshot = os.listdir(os.path.join(folder, "sitemaps"))[0]

                def serve():
                    subprocess.run(B.pinned(B.CLIENT_CPUS, [
                        "curl", "-s", "-o", "/dev/null", "--fail",
                        "http://127.0.0.1:%d/%s/%s/big.bin" % (program.port, inst, snapshot)]), check=True)

                serve_peak, serve_s = sampled(program, serve)
            finally:
                program.stop()
            idles.append(idle)
            downloads.append((download_peak, download_s))
            serves.append((serve_peak, serve_s))
    finally:
        nginx.stop()
    gib = size / (1 << 30)
    say("idle after start: %s MiB" % B.spread([i / 1024 for i in idles], "%.1f"))
    say("download %.1f GiB: peak %s MiB  (%s s)" % (gib, B.spread([p / 1024 for p, _ in downloads], "%.1f"),
                                                   B.spread([t for _, t in downloads], "%.1f")))
    say("serve    %.1f GiB: peak %s MiB  (%s s)" % (gib, B.spread([p / 1024 for p, _ in serves], "%.1f"),
                                                   B.spread([t for _, t in serves], "%.1f")))
    ratio_line("memory peak/idle while downloading", B.paired_ratios([p for p, _ in downloads], idles), "1 means flat")
    ratio_line("memory peak/idle while serving", B.paired_ratios([p for p, _ in serves], idles), "1 means flat")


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

    def engine():
        folder = prepare()
        program = B.Program(binary, home, level="INFO")
        try:
            t0, i = program.wait_line(lambda l: l.startswith(inst + " : suppression des sitemaps obsolètes"))
            t1, _ = program.wait_line(B.is_end_of_update(inst), start=i)
        finally:
            program.stop()
        left = len(os.listdir(os.path.join(folder, "resources")))
        assert left == count, "%d resource files left" % left
        return t1 - t0

    def plain():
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
        return time.monotonic() - t0

    try:
        times = B.alternate([("corvanel-backup", engine), ("python", plain)], RUNS)
        say("deleted: 4 sitemaps and %d resource files out of %d" % (len(all_names) - count, len(all_names)))
        for name, t in times.items():
            say("%-16s %s s" % (name, B.spread(t, "%.2f")))
        ratio_line("cleanup corvanel/python", B.paired_ratios(times["corvanel-backup"], times["python"]),
                   "time, lower is better")
    finally:
        nginx.stop()
        shutil.rmtree(home, ignore_errors=True)


# --------------------------------------------------------------------------------------------
# Connections: the console and nginx serve the same stored files, in turn.
def raise_open_files(n):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n:
        resource.setrlimit(resource.RLIMIT_NOFILE, (n if hard == resource.RLIM_INFINITY else min(n, hard), hard))


def milliseconds(text):
    """A wrk latency ("812.00us", "1.25ms", "2.00s") in milliseconds."""
    for unit, scale in (("us", 0.001), ("ms", 1.0), ("s", 1000.0)):
        if text.endswith(unit):
            return float(text[:-len(unit)]) * scale
    return float("nan")


def pss_kib(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


# nginx's best configuration for each pattern (the rest of it is the same for all: one worker per
# server core, the program's listen backlog, sendfile, no access log). multi_accept on takes every
# waiting connection at each wake-up: with 5,000 connections opened at once it removes nginx's
# time-outs; BENCH_NGINX_MULTI_ACCEPT=on or off overrides it for a trial.
NGINX_MULTI_ACCEPT = {"serving": False, "connclose": False, "manyconns": True}


def nginx_multi_accept(bench):
    forced = os.environ.get("BENCH_NGINX_MULTI_ACCEPT")
    return forced == "on" if forced else NGINX_MULTI_ACCEPT[bench]


def connection_sides(binary, work, inst, multi_accept):
    """The program and nginx on one snapshot of 10,000 files of 2 KB, and the addresses of
    1,000 of them for each: (program, nginx, console paths, nginx paths)."""
    count = scaled(10000)
    home, folder, snapshot = served_snapshot(binary, work, inst, count, 2048, "w")
    nginx = B.Nginx(os.path.join(folder, "resources"), os.path.join(work, "nginx"), multi_accept=multi_accept)
    say("nginx: %s workers, multi_accept %s, listen backlog %d" % (
        B.cpu_count(B.SERVER_CPUS), "on" if multi_accept else "off", B.LISTEN_BACKLOG))
    program = B.Program(binary, home)
    program.wait_line(lambda l: l.startswith("Serveur en écoute"))
    time.sleep(1)  # the start-up cycle finds the snapshot of today and takes none
    names = ["w%05d" % (i * 37 % count) for i in range(min(count, 1000))]
    return program, nginx, ["/%s/%s/p/%s.css" % (inst, snapshot, n) for n in names], ["/" + n for n in names]


def bench_connclose(binary, work):
    """A new connection per request: wrk -H "Connection: close" with 64 clients over stored
    files of 2 KB, against nginx serving the same files."""
    program, nginx, console, peer = connection_sides(binary, work, "connexions", nginx_multi_accept("connclose"))
    try:
        close = ["Connection: close"]
        runs = B.alternate([("corvanel-backup", lambda: B.wrk(program.port, console, SECONDS, headers=close, work=work,
                                                                          servers=program.pids)),
                            ("nginx", lambda: B.wrk(nginx.port, peer, SECONDS, headers=close, work=work,
                                                    servers=nginx.pids))], RUNS)
        for name, r in runs.items():
            wrk_row(name, r)
        ratio_line("connection per request corvanel/nginx",
                   B.paired_ratios([x[0] for x in runs["corvanel-backup"]], [x[0] for x in runs["nginx"]]),
                   "requests per second, higher is better; goal at least 0.7")
        ratio_line("connection per request, server CPU per answer nginx/corvanel",
                   B.paired_ratios([B.cpu_per_answer(x) for x in runs["nginx"]],
                                   [B.cpu_per_answer(x) for x in runs["corvanel-backup"]]),
                   "the same comparison by the CPU time that an answer costs each server")
    finally:
        program.stop()
        nginx.stop()


def bench_manyconns(binary, work):
    """5,000 kept-alive connections at once (wrk -c5000): p99 latency, threads and PSS during the
    burst, and the program's PSS once the burst is over against its idle PSS; against nginx
    serving the same files (its threads and PSS: master and workers)."""
    conns = int(os.environ.get("BENCH_CONNECTIONS", "5000"))
    raise_open_files(conns + 1000)
    program, nginx, console, peer = connection_sides(binary, work, "connexions", nginx_multi_accept("manyconns"))
    try:
        # The program's idle size, after one request.
        B.wrk(program.port, console, 1, connections=1, threads=1, work=work)
        time.sleep(2)
        idle = pss_kib(program.process.pid) / 1024

        def side(pid, port, paths, settle):
            def run():
                pids, samples, stop = B.family(pid), [], threading.Event()

                def sample():
                    while not stop.is_set():
                        try:
                            samples.append((sum(len(os.listdir("/proc/%d/task" % p)) for p in pids),
                                            sum(pss_kib(p) for p in pids) / 1024))
                        except OSError:
                            return
                        time.sleep(0.05)
                sampler = threading.Thread(target=sample)
                sampler.start()
                w = B.wrk(port, paths, SECONDS, connections=conns, work=work, servers=lambda: pids)
                rps, p99, errors = w
                stop.set()
                sampler.join()
                after = None
                if settle:
                    # Its connections closed, the burst is over.
                    time.sleep(3)
                    after = pss_kib(pid) / 1024
                return (rps, milliseconds(p99), max(t for t, _ in samples), max(m for _, m in samples), after,
                        errors or "none", w)
            return run

        runs = B.alternate([("corvanel-backup", side(program.process.pid, program.port, console, True)),
                            ("nginx", side(nginx.process.pid, nginx.port, peer, False))], RUNS)
        for name, r in runs.items():
            say("%-16s p99 %s ms, %s requests/s, threads %s, PSS %s MiB, errors: %s" % (
                name, B.spread([x[1] for x in r], "%.1f"), B.spread([x[0] for x in r], "%.0f"),
                B.spread([x[2] for x in r], "%d"), B.spread([x[3] for x in r], "%.1f"), "; ".join(x[5] for x in r)))
            say("%-16s answers checked (200, whole body): %s; busy: %s" % (
                "", " ".join(str(x[6].answers) for x in r), B.busy_text([x[6] for x in r])))
        after = [x[4] - idle for x in runs["corvanel-backup"]]
        say("corvanel-backup idle PSS %.1f MiB; after each burst %s MiB" % (idle, " ".join("+%.1f" % a for a in after)))
        ratio_line("5000 connections p99 corvanel/nginx",
                   B.paired_ratios([x[1] for x in runs["corvanel-backup"]], [x[1] for x in runs["nginx"]]),
                   "latency, lower is better; goal at most 2")
        ratio_line("5000 connections memory after the burst minus idle", after, "MiB of PSS; goal at most 20")
    finally:
        program.stop()
        nginx.stop()


def burst(port, path, clients, deadline_s=60.0):
    """`clients` connections opened at once, each asking once for `path` and reading the whole
    answer: counts of answered (200 and the whole body), cut (closed or reset before the whole
    answer), refused (no connection could be made) and timed out (nothing more within the
    deadline)."""
    import errno
    import selectors
    import socket
    sel = selectors.DefaultSelector()
    request = ("GET %s HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % (path, port)).encode()
    counts = {"answered": 0, "cut": 0, "refused": 0, "timed out": 0}
    state = {}
    for _ in range(clients):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        r = s.connect_ex(("127.0.0.1", port))
        if r not in (0, errno.EINPROGRESS):
            counts["refused"] += 1
            s.close()
            continue
        state[s] = {"sent": False, "data": b""}
        sel.register(s, selectors.EVENT_WRITE)

    def finish(s, outcome):
        counts[outcome] += 1
        sel.unregister(s)
        del state[s]
        s.close()

    end = time.monotonic() + deadline_s
    while state and time.monotonic() < end:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            st = state[s]
            if not st["sent"]:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    finish(s, "refused")
                    continue
                try:
                    s.send(request)
                except OSError:
                    finish(s, "cut")
                    continue
                st["sent"] = True
                sel.modify(s, selectors.EVENT_READ)
                continue
            try:
                chunk = s.recv(262144)
            except OSError:
                chunk = b""
            st["data"] += chunk
            head, sep, body = st["data"].partition(b"\r\n\r\n")
            if sep:
                length = [int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
                if length and len(body) >= length[0]:
                    finish(s, "answered" if head.startswith(b"HTTP/1.1 200") else "cut")
                    continue
            if not chunk:
                finish(s, "cut")
    for s in list(state):
        finish(s, "timed out")
    return counts


def bench_burst(binary, work):
    """10,000 clients at once, each opening one connection and asking for one stored file of
    64 KiB, with the program's limit of open files at 1,024 and at 192: how many are answered,
    cut, refused or left without an answer (60 s)."""
    clients = int(os.environ.get("BENCH_BURST_CLIENTS", "10000"))
    raise_open_files(clients + 1000)
    home, folder, snapshot = served_snapshot(binary, work, "rafale", 1, 65536, "b")
    path = "/rafale/%s/p/b00000.css" % snapshot
    for limit in (1024, 192):
        for round_ in range(RUNS):
            program = B.Program(binary, home, open_files=limit)
            try:
                program.wait_line(lambda l: l.startswith("Serveur en écoute"))
                time.sleep(1)
                t0 = time.monotonic()
                counts = burst(program.port, path, clients)
                took = time.monotonic() - t0
            finally:
                program.stop()
            say("open files %4d, round %d: %s of %d answered (%.2f %%), cut %d, refused %d, timed out %d, in %.1f s"
                % (limit, round_ + 1, counts["answered"], clients, 100.0 * counts["answered"] / clients,
                   counts["cut"], counts["refused"], counts["timed out"], took))


BENCHES = {
    "throughput": bench_throughput,
    "unchanged": bench_unchanged,
    "unchanged-million": bench_unchanged_million,
    "serving": bench_serving,
    "two-snapshots": bench_two_snapshots,
    "big-snapshot": bench_big_snapshot,
    "store200": bench_store200,
    "memory": bench_memory,
    "cleanup": bench_cleanup,
    "connclose": bench_connclose,
    "manyconns": bench_manyconns,
    "burst": bench_burst,
}


def main():
    B.pin_harness()
    binary, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    names = sys.argv[3:] or list(BENCHES)
    say("runs: %d rounds per benchmark, sides in turn; servers on cpus %s, clients on cpus %s, harness on cpus %s"
        % (RUNS, B.SERVER_CPUS or "any", B.CLIENT_CPUS or "any", B.HARNESS_CPUS or "any"))
    for name in names:
        say("\n== %s" % name)
        say("load average before: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
        folder = os.path.join(work, name)
        os.makedirs(folder, exist_ok=True)
        BENCHES[name](binary, folder)


if __name__ == "__main__":
    main()
