import numpy as np
import pytest


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


def note_of(exc_info):
    """The notes attached to a raised exception (empty before Python 3.11)."""
    return getattr(exc_info.value, "__notes__", [])


def outputs_by_thread_count(code, thread_counts=("1", "4")):
    """The distinct standard outputs of `code`, run once per worker-pool size."""
    import os
    import subprocess
    import sys

    return {
        subprocess.run([sys.executable, "-c", code], env=dict(os.environ, QUIBRE_NUM_THREADS=t),
                       capture_output=True, text=True, check=True).stdout
        for t in thread_counts
    }
