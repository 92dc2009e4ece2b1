import numpy as np
import pytest


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


def note_of(exc_info):
    """The notes attached to a raised exception (empty before Python 3.11)."""
    return getattr(exc_info.value, "__notes__", [])
