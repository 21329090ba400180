from . import _torvo
from ._torvo import *  # noqa: F401,F403

# The extension's public names, so that help(torvo) lists the classes and functions it re-exports.
__all__ = [name for name in dir(_torvo) if not name.startswith("_")]
