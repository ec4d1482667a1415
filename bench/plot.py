#!/usr/bin/env python3
"""Draws what bench/run.py measured, side by side: CPU per pass, PSS per copy
against the number of copies, and how far each program's k-th line drifts
from k pauses.

usage: plot.py FIGURES.json OUT.svg

bench/run.py writes FIGURES.json and runs this with a Python that has matplotlib.
"""
import json
import statistics
import sys

import matplotlib

matplotlib.use("agg")  # no display: draw to a file
matplotlib.rcParams["svg.fonttype"] = "none"  # text as text: a smaller file
import matplotlib.pyplot as plt  # after choosing where it draws


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    with open(sys.argv[1]) as f:
        data = json.load(f)
    names = list(data["cpu"])
    colours = {name: f"C{i}" for i, name in enumerate(names)}
    fig, (cpu, pss, drift) = plt.subplots(1, 3, figsize=(16, 5))
    fig.suptitle(data["title"], fontsize=9)

    # Bars at the median over the rounds, whiskers over the rounds' spread.
    mid = [statistics.median(data["cpu"][n]) for n in names]
    low = [m - min(data["cpu"][n]) for m, n in zip(mid, names)]
    high = [max(data["cpu"][n]) - m for m, n in zip(mid, names)]
    cpu.barh(names, mid, xerr=[low, high], color=[colours[n] for n in names])
    cpu.set_xscale("log")
    cpu.invert_yaxis()
    cpu.set_xlabel("CPU per pass (µs, log scale)")
    cpu.set_title("CPU per pass, median and spread of the rounds")

    if data["pss"]:
        for name, by_n in data["pss"].items():
            ns = sorted(by_n, key=int)
            pss.plot([int(n) for n in ns], [by_n[n] for n in ns], "o-", label=name,
                     color=colours.get(name))
        pss.set_xscale("log")
        pss.set_yscale("log")
        pss.set_xlabel("copies of each program at once (log scale)")
        pss.set_ylabel("PSS per copy (KiB, log scale)")
        pss.legend(fontsize=8)
    else:
        pss.text(0.5, 0.5, "no fleet in this run (bench/run.py --fleet N)", ha="center",
                 transform=pss.transAxes)
    pss.set_title("PSS per copy, every process of a copy included")

    for name, lines in data["drift"].items():
        drift.plot(range(len(lines)), lines, ".-", label=name, color=colours.get(name))
    drift.xaxis.get_major_locator().set_params(integer=True)
    drift.set_xlabel("k, lines after the first one timed")
    drift.set_ylabel(f"drift from k × {data['pause']:g} s (ms)")
    drift.set_title("drift of the k-th line, median of the rounds")
    drift.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(sys.argv[2])


if __name__ == "__main__":
    main()
