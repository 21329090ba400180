from ._torvo import *  # noqa: F401,F403
