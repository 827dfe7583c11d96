"""Rows of measurements, and the table that sets each client beside wrk.

A row is a dict. Rows of the table against wrk hold: round, scheme, client
("wrk" or the client measured), conc (wrk's connections or the client's
workers), rate (per second), cpu_ms (CPU ms per request or check), rss_mb
(None for wrk) and status ("ok" or what went wrong).
"""

import json
import statistics


class Rows:
    """The rows of one run, in the order measured.

    When path is given, each row is also appended to it as one JSON line as
    soon as it is measured, so that runs can be compared by a program.
    """

    def __init__(self, path=None):
        self.path = path
        self.rows = []

    def add(self, row):
        self.rows.append(row)
        if self.path:
            with open(self.path, "a", encoding="utf-8") as f:
                f.write(json.dumps(row) + "\n")

    def of(self, table):
        return [r for r in self.rows if r["table"] == table]


def spread(values, fmt):
    """The median of values, then "(lowest-highest)" when there are two or
    more, each formatted with fmt; "" for none."""
    if not values:
        return ""
    text = fmt.format(statistics.median(values))
    if len(values) < 2:
        return text
    return f"{text} ({fmt.format(min(values))}-{fmt.format(max(values))})"


def print_against_wrk(title, rows, client_width):
    """Prints one line per (scheme, client, conc) over the rounds.

    Each client's row is compared with the wrk row of the same round, scheme
    and conc (measured just before it): "of wrk" is the client's rate as a
    share of wrk's, "vs wrk CPU" its CPU per check over wrk's per request;
    both are medians of the rounds' ratios with their lowest and highest.
    Returns True when every row is ok.
    """
    ceiling = {(r["round"], r["scheme"], r["conc"]): r
               for r in rows if r["client"] == "wrk"}
    groups = {}
    for r in rows:
        g = groups.setdefault((r["scheme"], r["client"], r["conc"]), {
            "rate": [], "cpu": [], "rss": [], "share": [], "cpu_ratio": [],
            "ok": True})
        g["rate"].append(r["rate"])
        g["cpu"].append(r["cpu_ms"])
        g["ok"] = g["ok"] and r["status"] == "ok"
        if r["rss_mb"] is not None:
            g["rss"].append(r["rss_mb"])
        if r["client"] != "wrk":
            wrk = ceiling[(r["round"], r["scheme"], r["conc"])]
            if wrk["rate"]:
                g["share"].append(100 * r["rate"] / wrk["rate"])
            if wrk["cpu_ms"]:
                g["cpu_ratio"].append(r["cpu_ms"] / wrk["cpu_ms"])

    print(title)
    hdr = (f"{'scheme':<6} {'client':<{client_width}} {'conc':>4} "
           f"{'per s':>7} {'of wrk':>14} {'CPU ms/req':>10} "
           f"{'vs wrk CPU':>17} {'peak RSS MB':>11} {'status':>7}")
    print(hdr)
    print("-" * len(hdr))
    # wrk first, then the daemon, then its variants by name.
    order = {"wrk": 0, "corvaned": 1}
    for key in sorted(groups,
                      key=lambda k: (k[0], k[2], order.get(k[1], 2), k[1])):
        scheme, client, conc = key
        g = groups[key]
        rss = f"{max(g['rss']):.1f}" if g["rss"] else "-"
        print(f"{scheme:<6} {client:<{client_width}} {conc:>4} "
              f"{statistics.median(g['rate']):>7.0f} "
              f"{spread(g['share'], '{:.0f}%'):>14} "
              f"{statistics.median(g['cpu']):>10.3f} "
              f"{spread(g['cpu_ratio'], '{:.2f}x'):>17} {rss:>11} "
              f"{'ok' if g['ok'] else 'failed':>7}")
    return all(g["ok"] for g in groups.values())
