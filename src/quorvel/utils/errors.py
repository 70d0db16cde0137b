"""The errors by which the package stops a job for a reason it states in full.

The launchers (``python -m quorvel``) print such an error as one line and
exit with status 1; any other error keeps its traceback.  A job called from
Python (``quorvel.__main__``) raises ``JobStop`` with that line instead.
The module also holds the range of every time setting.  This module imports
nothing, so that ``quorvel.dataAcquisition.models`` (which must not import
``quorvel.utils.utils``) raises the same class as ``utils``, and so that the
classes stay the same objects when ``utils`` is reloaded or its import fails.
"""
from __future__ import annotations

# The range of every setting in seconds (the database's, the browser's, the
# workers'): from a second, as a limit shorter than that ends waits that take
# a moment by nature, to a year, which the clocks and the database drivers take.
SHORTEST_TIME_SETTING = 1
LONGEST_TIME_SETTING = 365 * 24 * 3600


class SettingError(ValueError):
    """A ``QUORVEL_*`` setting (or the update log that stands in for one)
    holds a value the package cannot use; ``setting`` names the setting, and
    the message says what is wrong in one line."""

    def __init__(self, setting: str, message: str):
        super().__init__(message)
        self.setting = setting

    def __reduce__(self):
        # A process-pool worker hands its error back pickled: both arguments.
        return type(self), (self.setting, str(self))


class RunStop(RuntimeError):
    """A run stopped where it is meant to: the day's data is not in the
    database yet, a figure worker went past its time limit.  The message
    says what happened and what to do."""


class JobStop(Exception):
    """A job of ``quorvel.__main__`` called from Python ended on one of the
    stops above, or on a database out of reach: the text is what the
    launcher prints after "quorvel: " (one line; a missing market adds how
    to make one)."""
