"""Dense embedding vectors stored as ranks, rank buckets and bitmaps, with nearest-neighbour search."""

from ._quibre import *  # noqa: F401,F403
from ._quibre import __all__  # noqa: F401
