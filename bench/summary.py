"""The summary table of bench/run, from the rows that the benchmarks wrote (bench_common.table_row):
figure, before (empty unless a baseline was measured), ours, reference, ratio, and "met" or
"missed" when the row has a goal. A missed goal is marked in its row and named again below the
table, so that it is not lost among the figures.

    python3 bench/summary.py ROWS_FILE
"""
import sys


def summary(lines):
    """The table's lines."""
    rows = [line.rstrip("\n").split("\t") for line in lines if line.strip()]
    rows = [r + [""] * (6 - len(r)) for r in rows]
    with_before = any(r[1] for r in rows)
    with_goals = any(r[5] for r in rows)
    head = ["figure"] + (["before"] if with_before else []) + ["ours", "reference", "ratio"] + (
        ["goal"] if with_goals else [])
    marks = {"met": "met", "missed": "MISSED", "": "—"}
    body = [[r[0]] + ([r[1] or "—"] if with_before else []) + r[2:5] + ([marks.get(r[5], r[5])] if with_goals else [])
            for r in rows]
    widths = [max(len(x[i]) for x in [head] + body) for i in range(len(head))]
    out = ["| " + " | ".join(c.ljust(w) for c, w in zip(line, widths)) + " |"
           for line in [head, ["-" * w for w in widths]] + body]
    missed = [r[0] for r in rows if r[5] == "missed"]
    goals = sum(1 for r in rows if r[5])
    if goals:
        out.append("")
        out.append(f"goals missed: {len(missed)} of {goals}" + "".join(f"\n  {figure}" for figure in missed))
    return out


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as f:
        print("\n".join(summary(f)))
