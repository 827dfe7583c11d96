"""wrk as the reference: what a plain load generator gets from the same page."""

import re

from processes import run_measured


def run(url, connections, seconds):
    """Runs wrk with a fresh connection per request ("Connection: close").

    Returns {"rate": requests/s, "cpu_ms": wrk's own CPU ms per request,
    "status": "ok" or "errors"}. Blocks for about seconds; raises
    subprocess.CalledProcessError when wrk fails.
    """
    threads = 1 if connections < 2 else 2
    out, cpu_s = run_measured([
        "wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "-H",
        "Connection: close", url
    ])
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    rate = float(re.search(r"Requests/sec:\s*([\d.]+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses|Socket errors", out)
    return {
        "rate": rate,
        "cpu_ms": cpu_s * 1000 / max(requests, 1),
        "status": "errors" if errors else "ok",
    }
