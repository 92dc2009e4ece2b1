#!/usr/bin/env python3
"""write / load throughput of every index kind against numpy.save / numpy.load
of the same payload bytes, in MB/s (64 MB per kind; --full: 1 GB); loads at
1 thread and at all threads, since a load checks its rows on the pool.

    build/venv-bench/bin/python bench/io.py [--full] [--io-mb N]

The measurement lives in run.py (its `io` group); this prints its rows only
and leaves bench/results.md alone.
"""
import runpy
import sys
from pathlib import Path

run = Path(__file__).resolve().parent / "run.py"
sys.argv = [str(run), "--only", "io", "--threads", "1,all", "--no-save", *sys.argv[1:]]
runpy.run_path(str(run), run_name="__main__")
