#!/usr/bin/env python3
"""Prints the one table of bench/run.sh from its results file ("key value"
lines) and Google Benchmark's JSON files (default allocator, allocator that
keeps freed memory)."""
import json
import sys


def load_results(path):
    values = {}
    for line in open(path):
        parts = line.split()
        if len(parts) == 2:
            try:
                values[parts[0]] = float(parts[1])
            except ValueError:
                pass
    return values


def load_parse(path):
    try:
        data = json.load(open(path))
    except (OSError, ValueError):
        return {}
    return {b["name"]: b for b in data.get("benchmarks", [])}


rows = []


def row(figure, daemon, reference, ratio, target, verdict=""):
    rows.append((figure, daemon, reference, ratio, target, verdict))


def fmt(value, digits=0):
    if value is None:
        return "n/a"
    return f"{value:,.{digits}f}"


def ratio_of(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def check(value, low=None, high=None):
    if value is None:
        return ""
    if low is not None and value < low:
        return "MISSED"
    if high is not None and value > high:
        return "MISSED"
    return "met"


def failed(results, item, figures):
    """A row for an item whose measurement failed; its figures then read n/a."""
    if f"failed_{item}" in results:
        row(f"{figures}: measurement failed (status {int(results[f'failed_{item}'])})", "FAILED", "-", "-", "-",
            "FAILED")


def fit_line(xs, ys):
    """Least squares y = a + b x; returns a, b and R squared."""
    n = len(xs)
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    b = sxy / sxx
    a = my - b * mx
    ss_res = sum((y - (a + b * x)) ** 2 for x, y in zip(xs, ys))
    ss_tot = sum((y - my) ** 2 for y in ys)
    return a, b, (1 - ss_res / ss_tot) if ss_tot else 1.0


def main():
    r = load_results(sys.argv[1])
    parse = load_parse(sys.argv[2]) if len(sys.argv) > 2 else {}
    kept = load_parse(sys.argv[3]) if len(sys.argv) > 3 else {}
    get = r.get

    # 1. Request throughput.
    failed(r, "ping", "ping requests/s")
    for ref_name, label, target in (("conforming", "conforming C server", 0.95), ("ref", "bare C server", None)):
        q = ratio_of(get("daemon_ping_rps"), get(f"{ref_name}_ping_rps"))
        row(f"ping requests/s, sequential (ref: {label})", fmt(get("daemon_ping_rps")),
            fmt(get(f"{ref_name}_ping_rps")), fmt(q, 2), f">= {target:.2f}" if target else "-",
            check(q, low=target) if target else "")
        d, ref = get("daemon_ping_cpu_us"), get(f"{ref_name}_ping_cpu_us")
        row("  server CPU per ping, us", fmt(d, 1), fmt(ref, 1), fmt(ratio_of(d, ref), 2), "-")
        for p in ("p50", "p99"):
            d, ref = get(f"daemon_ping_{p}"), get(f"{ref_name}_ping_{p}")
            row(f"  ping latency {p}, us", fmt(d, 1), fmt(ref, 1), fmt(ratio_of(d, ref), 2), "-")

    # 2. Runner.
    failed(r, "runner", "run(/bin/true) and capture")
    q = ratio_of(get("run_true_us"), get("bare_true_us"))
    row("run(/bin/true) vs posix_spawn+waitpid, us", fmt(get("run_true_us"), 1), fmt(get("bare_true_us"), 1),
        fmt(q, 2), "<= 1.05", check(q, high=1.05))
    d, ref = get("run_true_quiet_us"), get("bare_true_quiet_us")
    q = ratio_of(d, ref)
    row("  the same at real-time priority (quiet machine), us", fmt(d, 1), fmt(ref, 1), fmt(q, 2), "<= 1.05",
        check(q, high=1.05))
    d, ref = get("run_true_cpu_us"), get("bare_true_cpu_us")
    row("  CPU of the starting thread, us", fmt(d, 1), fmt(ref, 1), fmt(ratio_of(d, ref), 2), "-")
    q = ratio_of(get("capture_run_mbs"), get("capture_keep_mbs"))
    row("capture 256 MiB, MB/s (ref: plain read, kept)", fmt(get("capture_run_mbs")),
        fmt(get("capture_keep_mbs")), fmt(q, 2), ">= 0.90", check(q, low=0.9))
    q = ratio_of(get("capture_run_mbs"), get("capture_pipe_mbs"))
    row("capture 256 MiB, MB/s (ref: plain read, dropped)", fmt(get("capture_run_mbs")),
        fmt(get("capture_pipe_mbs")), fmt(q, 3), "limit", "")
    mib = 1024.0
    d, ref = get("capture_run_rss_kib"), get("capture_keep_rss_kib")
    row("capture 256 MiB, peak RSS MiB (ref: read, kept)", fmt(d and d / mib), fmt(ref and ref / mib),
        fmt(ratio_of(d, ref), 2), "-")

    # 3. Bring-up overhead.
    failed(r, "bring_up", '"up " with 1, 8 and 64 services')
    counts = (1, 8, 64)
    if all(get(f"up_us_{n}") is not None for n in counts):
        for n in counts:
            up, tools, cmds = get(f"up_us_{n}"), get(f"tools_us_{n}"), get(f"commands_{n}")
            row(f'"up " with {n} service(s), ms ({int(cmds)} commands)', fmt(up / 1000, 1),
                fmt(tools / 1000, 1) + " tools alone", fmt(ratio_of(up, tools), 2), "-")
            share = (up - tools) / cmds
            row(f"  daemon's share per command (wall), us ({n})", fmt(share, 0), "0", "-", "-")
            cpu = get(f"up_cpu_us_{n}")
            if cpu is not None:
                row(f"  daemon's CPU per command, us ({n})", fmt(cpu / cmds, 0), "0", "-", "-")
        for n in counts:
            up, tools, cmds = get(f"quiet_up_us_{n}"), get(f"quiet_tools_us_{n}"), get(f"commands_{n}")
            if up is None or tools is None:
                continue
            row(f'  quiet machine: "up " with {n}, ms', fmt(up / 1000, 1), fmt(tools / 1000, 1) + " tools alone",
                fmt(ratio_of(up, tools), 2), "-")
            row(f"  quiet machine: daemon's share per command, us ({n})", fmt((up - tools) / cmds, 0), "0", "-", "-")
        ups = [get(f"up_us_{n}") / 1000 for n in counts]
        a, b, r2 = fit_line(list(counts), ups)
        row('"up " growth: ms = a + b x services', f"a={a:.1f} b={b:.2f}", "linear", f"R2={r2:.4f}",
            "R2 >= 0.99", check(r2, low=0.99))
        shares = [(get(f"up_us_{n}") - get(f"tools_us_{n}")) / 1000 for n in counts]
        for n, share in zip(counts, shares):
            row(f"  daemon's share of \"up \" with {n} service(s), ms", fmt(share, 2), "-", "-", "-")
        a, b, r2 = fit_line(list(counts), shares)
        # Flat: from 1 to 64 services the share grows by less than its 1 ms allowance.
        row("  daemon's share growth: ms = a + b x services", f"a={a:.2f} b={b:.4f}", "flat", f"63b={63 * b:.2f}",
            "63b <= 1.00", check(63 * b, high=1.0))

    # 5. CPU while a tunnel is up and nothing happens.
    failed(r, "tunnel_idle", "CPU over 10 s with a tunnel up")
    d = get("tunnel_idle_cpu_us")
    if d is not None:
        children = get("tunnel_idle_children")
        row(f"CPU over 10 s with a tunnel up and no events, ms ({int(children or 0)} children running)",
            fmt(d / 1000, 2), "0", "-", "<= 0.10", check(d / 1000, high=0.1))

    # 4. Parsing.
    failed(r, "parsing", "parse_conf and parse_state")
    for name, scan in (("parse_conf", "line_scan_conf"), ("parse_state", "line_scan_state")):
        for source, label in ((parse, ""), (kept, ", memory kept")):
            small, big = source.get(f"{name}_bench/1024"), source.get(f"{name}_bench/16777216")
            mid = source.get(f"{name}_bench/1048576")
            ref = parse.get(f"{scan}/16777216")
            if not big:
                continue
            mbs = big["bytes_per_second"] / 1e6
            ref_mbs = ref["bytes_per_second"] / 1e6 if ref else None
            row(f"{name} 16 MiB{label}, MB/s (ref: memchr line scan)", fmt(mbs), fmt(ref_mbs),
                fmt(ratio_of(mbs, ref_mbs), 3), "-")
            if small:
                growth = big["real_time"] / small["real_time"]
                q = growth / 16384
                row(f"  {name} time 16 MiB / 1 KiB{label}", fmt(growth), "16,384 (linear)", fmt(q, 2), "linear")
            if mid:
                growth = big["real_time"] / mid["real_time"]
                q = growth / 16
                row(f"  {name} time 16 MiB / 1 MiB{label}", fmt(growth, 1), "16 (linear)", fmt(q, 2),
                    "linear", check(q, high=1.5))

    # 4b. A refused "up ": the check and the redaction of its error for the log.
    def ms(bench):
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
        return bench["real_time"] * scale[bench.get("time_unit", "ns")] if bench else None

    def cpu_ms(bench):
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
        return bench["cpu_time"] * scale[bench.get("time_unit", "ns")] if bench else None

    refused = parse.get("refused_up/1048576")
    if refused:
        d = ms(refused)
        row('refused 1 MiB "up ": check and redaction, ms (wall)', fmt(d, 1), "-", "-", "<= 50", check(d, high=50))
        row("  the same, CPU, ms", fmt(cpu_ms(refused), 1), "-", "-", "-")
    for name, label in (("redact_check_error", "the check's own error"), ("redact_quoted_line", "a tool's quoting a line"),
                        ("redact_long_error", "a long error quoting nothing"),
                        ("redact_many_lengths", "parts of every length (worst case)")):
        big, mid = parse.get(f"{name}/1048576"), parse.get(f"{name}/65536")
        if not big:
            continue
        growth = ms(big) / ms(mid) if mid else None
        row(f"  redaction of 1 MiB, {label}, ms", fmt(ms(big), 1), "-", "-", "<= 50", check(ms(big), high=50))
        if growth is not None:
            row(f"    time 1 MiB / 64 KiB", fmt(growth, 1), "16 (linear)", fmt(growth / 16, 2), "linear",
                check(growth / 16, high=1.5))

    # 5. Memory.
    failed(r, "memory", "idle VmRSS")
    d, ref = get("idle_rss_kib"), get("cxx_idle_rss_kib")
    q = ratio_of(d, ref)
    row("idle VmRSS, KiB (ref: the C++ floor)", fmt(d), fmt(ref), fmt(q, 2), "<= 1.10", check(q, high=1.1))
    d, ref = get("idle_anon_kib"), get("cxx_idle_anon_kib")
    row("  idle RssAnon (private, not file-backed), KiB (ref: the C++ floor)", fmt(d), fmt(ref),
        fmt(ratio_of(d, ref), 2), "-")
    d, ref = get("idle_rss_kib"), get("ref_idle_rss_kib")
    row("  idle VmRSS, KiB (ref: the C server)", fmt(d), fmt(ref), fmt(ratio_of(d, ref), 2), "-")
    failed(r, "big_request", 'VmHWM serving a 1 MiB "up "')
    before, peak = get("before_big_rss_kib"), get("big_up_hwm_kib")
    if before is not None and peak is not None:
        row('VmHWM serving a 1 MiB "up ", KiB (ref: VmRSS + 1 MiB)', fmt(peak), fmt(before + 1024),
            fmt(ratio_of(peak - before, 1024.0), 2) + " MiB/MiB", "-")

    # 6. Against wg-quick.
    failed(r, "wg_quick", '"up " to first ping through the tunnel')
    ref = get("race_wgquick_ms")
    for side, label in (("realnet", "tests/realnet fakes"), ("direct", "one-exec tools")):
        d = get(f"race_{side}_ms")
        if d is None:
            continue
        q = ratio_of(d, ref)
        row(f'"up " to first ping through the tunnel, ms, {label} (ref: wg-quick up)', fmt(d, 1), fmt(ref, 1),
            fmt(q, 2), "<= 1.00", check(q, high=1.0))
        cpu = get(f"race_{side}_cpu_ms")
        if cpu is not None:
            row("  the daemon's own CPU in that bring-up, ms", fmt(cpu, 1), "-", fmt(ratio_of(cpu, d), 3), "-")
        n, ref_n = get(f"race_{side}_execs"), get("race_wgquick_execs")
        if n is not None and ref_n is not None:
            row("  programs started for one bring-up", fmt(n), fmt(ref_n), fmt(ratio_of(n, ref_n), 2), "-")

    headers = ("figure", "daemon", "reference", "ratio", "target", "")
    widths = [max(len(str(x[i])) for x in rows + [headers]) for i in range(6)]
    line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    print(line(headers))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for cells in rows:
        print(line(cells))


if __name__ == "__main__":
    main()
