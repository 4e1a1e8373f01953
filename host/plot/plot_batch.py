#!/usr/bin/python3
"""Draws a batch of vorn-host bench: per plug-in, the distributions over
nonces of the call time, fuel, device fuel and score as box plots, and score
against fuel as a scatter. Run by `vorn-host plot FILE... -o OUT.png|svg`;
FILE is bench's lines (JSONL) or an export of bench or summarize."""
import argparse
import json
import sys

import matplotlib

matplotlib.use("Agg")  # files only: no display needed
import matplotlib.pyplot as plt  # noqa: E402

FIGURES = [("call_seconds", "call time (s)"), ("fuel_used", "fuel used"),
           ("device_fuel_total", "device fuel"), ("score", "score (average distance)")]


def rounds_of(path):
    with open(path, encoding="utf-8") as file:
        text = file.read()
    try:
        whole = json.loads(text)
        if isinstance(whole, dict) and isinstance(whole.get("rounds"), list):
            return whole["rounds"]
    except json.JSONDecodeError:
        pass
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def main():
    parser = argparse.ArgumentParser(prog="vorn-host plot", description=__doc__)
    parser.add_argument("files", nargs="+", metavar="FILE")
    parser.add_argument("-o", "--output", required=True, metavar="OUT.png|OUT.svg")
    args = parser.parse_args()
    by_plugin = {}
    for path in args.files:
        for line in rounds_of(path):
            name = line.get("plugin_name") or line.get("plugin", "?")
            by_plugin.setdefault(name, []).append(line)
    if not by_plugin:
        sys.exit("vorn-host plot: the files hold no rounds")
    names = list(by_plugin)
    figure, axes = plt.subplots(1, len(FIGURES) + 1, figsize=(4 * (len(FIGURES) + 1), 4.2))
    for axis, (key, label) in zip(axes, FIGURES):
        values = [[line[key] for line in by_plugin[name] if isinstance(line.get(key), (int, float))] for name in names]
        axis.boxplot([v if v else [float("nan")] for v in values], labels=names)
        axis.set_title(label)
        axis.tick_params(axis="x", labelrotation=20)
    scatter = axes[-1]
    for name in names:
        points = [(line["fuel_used"], line["score"]) for line in by_plugin[name]
                  if isinstance(line.get("fuel_used"), (int, float)) and isinstance(line.get("score"), (int, float))]
        if points:
            scatter.scatter([p[0] for p in points], [p[1] for p in points], label=name)
    scatter.set_xlabel("fuel used")
    scatter.set_ylabel("score")
    scatter.set_title("score against fuel")
    if scatter.get_legend_handles_labels()[0]:
        scatter.legend()
    figure.tight_layout()
    figure.savefig(args.output)


if __name__ == "__main__":
    main()
