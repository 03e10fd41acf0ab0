#!/usr/bin/env python3
"""Throughput ratios of bench_xml runs: ours against pugixml and QDomDocument, per repetition.

bench_xml --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
          --benchmark_format=json > out.json
python3 bench/xml/ratios.py out.json
"""
import json
import statistics
import sys
from collections import defaultdict

runs = json.load(open(sys.argv[1]))["benchmarks"]
# (operation, contender, size) -> {repetition: bytes per second}
speed = defaultdict(dict)
for r in runs:
    if r.get("run_type") != "iteration":
        continue
    name, arg = r["run_name"].split("/")
    _, op, who = name.split("_")
    speed[(op, who, arg)][r.get("repetition_index", 0)] = r["bytes_per_second"] / 1e6

def stats(values):
    return f"min {min(values):7.2f}  median {statistics.median(values):7.2f}  max {max(values):7.2f}"

for op in ("Parse", "Write"):
    for arg, label in (("0", "record"), ("1", "10 MB")):
        ours = speed[(op, "Ours", arg)]
        print(f"{op} {label}:")
        # Contenders left out by a benchmark filter are skipped.
        for who in ("Ours", "Pugixml", "QDom"):
            if speed.get((op, who, arg)):
                print(f"  {who:8s} MB/s  {stats(list(speed[(op, who, arg)].values()))}")
        for who in ("Pugixml", "QDom"):
            other = speed.get((op, who, arg), {})
            ratios = [ours[i] / other[i] for i in ours if i in other]
            if ratios:
                print(f"  ours/{who:8s} {stats(ratios)}")
