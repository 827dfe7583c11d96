"""The page every check and every wrk request fetches."""

import unittest

import nginx


class PageTest(unittest.TestCase):

    def test_page_is_2_kb_and_holds_the_checked_pattern(self):
        page = nginx.page_text().encode()
        self.assertEqual(len(page), nginx.PAGE_BYTES)
        self.assertIn(b"nominal", page)


if __name__ == "__main__":
    unittest.main()
