"""Prints each benchmark of a Google Benchmark JSON report as a ratio
against its peer. Runs are named "<case>/ours" and "<case>/<peer>" (any
further "/arg" parts are kept in <case>); ratio = peer time / our time. Our
run's own counters follow its ratios, with its time."""
import json
import sys


# Fields of every run; whatever else is a number is the run's own counter.
STANDARD = {"family_index", "per_family_instance_index", "repetitions", "repetition_index", "threads",
            "iterations", "real_time", "cpu_time", "items_per_second", "bytes_per_second"}


def split(name):
    parts = name.split("/")
    for i, p in enumerate(parts):
        if p == "ours" or p.startswith("peer:"):
            return "/".join(parts[:i] + parts[i + 1:]), p
    return None, None


def main(path):
    with open(path) as f:
        report = json.load(f)
    ours, peers, counters, unit = {}, {}, {}, {}
    for b in report.get("benchmarks", []):
        if b.get("run_type") == "aggregate":
            continue
        case, who = split(b["name"])
        if case is None:
            print(f"  {b['name']}: {b['real_time']:.1f} {b['time_unit']} (no peer)")
            continue
        t = b["real_time"]
        unit[case] = b["time_unit"]
        if who == "ours":
            ours[case] = t
            counters[case] = {k: v for k, v in b.items() if k not in STANDARD and isinstance(v, (int, float))}
        else:
            peers.setdefault(case, []).append((who[5:], t))
    for case, t in ours.items():
        for peer, pt in peers.get(case, []):
            print(f"  {case}: {pt / t:.2f}x vs {peer}")
        if counters[case]:
            shown = ", ".join(f"{k}={v:.6g}" for k, v in sorted(counters[case].items()))
            print(f"  {case}: ours {t:.6g} {unit[case]} ({shown})")


if __name__ == "__main__":
    main(sys.argv[1])
