"""The figures of the table against wrk, from rows made up for the purpose."""

import contextlib
import io
import unittest

import table


def row(rnd, client, rate, cpu_ms, status="ok", scheme="http", conc=8):
    return {"table": "checks", "round": rnd, "scheme": scheme, "conc": conc,
            "client": client, "rate": rate, "cpu_ms": cpu_ms,
            "rss_mb": None if client == "wrk" else 20.0 + rnd,
            "status": status}


def printed(rows):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        ok = table.print_against_wrk("title", rows, client_width=11)
    lines = out.getvalue().splitlines()
    return ok, {tuple(line.split()[:3]): line for line in lines[3:]}


class SpreadTest(unittest.TestCase):

    def test_median_then_range_from_two_values(self):
        for values, text in (([], ""), ([3.0], "3"), ([4.0, 2.0], "3 (2-4)"),
                             ([5.0, 1.0, 2.0], "2 (1-5)")):
            with self.subTest(values=values):
                self.assertEqual(table.spread(values, "{:.0f}"), text)


class AgainstWrkTest(unittest.TestCase):

    def test_each_round_is_compared_with_its_own_wrk_run(self):
        # Round 2's machine is twice as fast for both: the daemon's share of
        # wrk is 50% in both rounds, which a comparison with the other
        # round's wrk (25% and 100%) would not give.
        ok, lines = printed([
            row(1, "wrk", 1000, 0.1), row(1, "corvaned", 500, 0.2),
            row(2, "wrk", 2000, 0.05), row(2, "corvaned", 1000, 0.1),
        ])
        self.assertTrue(ok)
        line = lines[("http", "corvaned", "8")]
        self.assertIn(" 50% (50%-50%) ", line)
        self.assertIn(" 2.00x (2.00x-2.00x) ", line)
        self.assertIn(" 22.0 ", line)  # the highest peak RSS of the rounds

    def test_wrk_then_the_daemon_then_its_variants_per_concurrency(self):
        _, lines = printed([
            row(1, "wrk", 900, 0.1, conc=64), row(1, "c/mimalloc", 1, 1),
            row(1, "wrk", 1000, 0.1), row(1, "corvaned", 500, 0.2),
            row(1, "c/jemalloc", 1, 1), row(1, "corvaned", 1, 1, conc=64),
        ])
        self.assertEqual(list(lines), [
            ("http", "wrk", "8"), ("http", "corvaned", "8"),
            ("http", "c/jemalloc", "8"), ("http", "c/mimalloc", "8"),
            ("http", "wrk", "64"), ("http", "corvaned", "64")])

    def test_one_failed_round_fails_the_table(self):
        ok, lines = printed([
            row(1, "wrk", 1000, 0.1), row(1, "corvaned", 500, 0.2),
            row(2, "wrk", 1000, 0.1), row(2, "corvaned", 0, 0, "error"),
        ])
        self.assertFalse(ok)
        self.assertTrue(lines[("http", "corvaned", "8")].endswith("failed"))


if __name__ == "__main__":
    unittest.main()
