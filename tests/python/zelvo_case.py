"""The base of every Python test case that runs the utility: the settings of
the target under test, and a way to skip what only one target can show."""

import unittest

import zelvo_settings


class ZelvoCase(unittest.TestCase):
    def setUp(self):
        self.settings = zelvo_settings.current()
        self.target = self.settings.target

    def only_on(self, target, reason):
        """Skips the test unless it runs against target."""
        if self.target != target:
            self.skipTest(reason)
