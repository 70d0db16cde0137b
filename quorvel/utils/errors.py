"""The errors by which the package stops a job for a reason it states in full.

The launchers (``python -m quorvel``) print such an error as one line and
exit with status 1; any other error keeps its traceback.  This module imports
nothing, so that ``quorvel.dataAcquisition.models`` (which must not import
``quorvel.utils.utils``) raises the same class as ``utils``, and so that the
classes stay the same objects when ``utils`` is reloaded or its import fails.
"""
from __future__ import annotations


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
