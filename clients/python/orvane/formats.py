"""Problem content types: from a short name ("mps", "lp+gzip") or from a file name."""

import os

_PREFIX = "application/x-zelvik-"

# The formats the server knows by name; it refuses some of them itself (406, or the solver's
# ZVX_RES_ERR_FORMAT), which says more than a refusal here would.
_KINDS = ("mps", "lp", "task", "jtask", "json", "b", "opf", "ptf", "cbf")
_COMPRESSIONS = {".gz": "gzip", ".zst": "zstd"}


def content_type(fmt):
    """The media type for a format: a short name such as "mps" or "lp+gzip", or a media type,
    which is taken as it is."""
    if "/" in fmt:
        return fmt
    kind, plus, compression = fmt.lower().partition("+")
    if kind not in _KINDS or (plus and compression not in _COMPRESSIONS.values()):
        raise ValueError(
            f"unknown problem format {fmt!r}: use one of {', '.join(_KINDS)} (optionally "
            "with +gzip or +zstd) or a media type")
    return _PREFIX + kind + plus + compression


def content_type_for_file(name):
    """The media type that a file name stands for ("model.mps.gz" gives
    "application/x-zelvik-mps+gzip"); letter case does not matter."""
    stem, ext = os.path.splitext(os.path.basename(os.fspath(name)).lower())
    suffix = ""
    if ext in _COMPRESSIONS:
        suffix = "+" + _COMPRESSIONS[ext]
        stem, ext = os.path.splitext(stem)
    if ext[1:] not in _KINDS:
        raise ValueError(f"cannot tell the problem format from the file name {str(name)!r}: "
                         "pass format= (for example format=\"mps\")")
    return _PREFIX + ext[1:] + suffix


def compressed(media_type):
    """Whether a problem media type names a compression."""
    return media_type.endswith(("+gzip", "+zstd"))
