"""Exact comparison of two strategy logs, or of two folders of result images.

    python tools/compare_logs.py [--ignore-img-dir] [--max N] A.json B.json
    python tools/compare_logs.py --images [--max N] DIR_A DIR_B

Logs are compared as data and in key order, at every level: a key missing on
one side, the same keys in another order, a list of another length, a value of
another JSON type (``1`` beside ``1.0``) or another value is a difference.
Each difference is printed with its JSON path (``$["stock_wave_up"]["code"]``).
The image paths a log records hold the data root (``QUORVEL_HOME``), so two
runs in different homes differ there by construction: ``--ignore-img-dir``
compares only the file names of the texts under every ``"strategy_img_path"``
key.

Images are compared by their pixels (decoded with matplotlib), not by their
bytes: the PNG encoder's settings and metadata are not part of the picture.
Both folders must hold the same PNG names, and at least one: two folders
without any PNG image are reported as such with status 1, since a comparison
of nothing proves nothing.

Exit status: 0 when equal, 1 when any difference is found (or no image), 2
when a file cannot be read.
"""
from __future__ import annotations

import argparse
import json
import math
import os
import pathlib
import sys
from collections.abc import Iterator

IMG_PATH_KEY = "strategy_img_path"


def _step(key) -> str:
    return f"[{key}]" if isinstance(key, int) else "[" + json.dumps(key, ensure_ascii=False) + "]"


def _show(value, width: int = 120) -> str:
    text = json.dumps(value, ensure_ascii=False)
    return text if len(text) <= width else text[:width - 3] + "..."


# JSON kinds of the loaded values; bool before int, since a bool is an int.
_KINDS = ((type(None), "null"), (bool, "bool"), (int, "int"), (float, "float"), (str, "str"),
          (list, "list"), (dict, "object"))


def _kind(value) -> str:
    return next((name for types, name in _KINDS if isinstance(value, types)), type(value).__name__)


def _same_scalar(a, b) -> bool:
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b


def iter_log_differences(a, b, ignore_img_dir: bool = False, path: str = "$",
                         in_img_paths: bool = False) -> Iterator[str]:
    """Yields one line per difference between the JSON values ``a`` and ``b``,
    in document order, each starting with its JSON path."""
    kind_a, kind_b = _kind(a), _kind(b)
    if kind_a != kind_b:
        yield f"{path}: {kind_a} {_show(a)} != {kind_b} {_show(b)}"
        return
    if kind_a == "object":
        keys_a, keys_b = list(a), list(b)
        only_a = [k for k in keys_a if k not in b]
        only_b = [k for k in keys_b if k not in a]
        if only_a:
            yield f"{path}: keys only in the first: {_show(only_a)}"
        if only_b:
            yield f"{path}: keys only in the second: {_show(only_b)}"
        common_a = [k for k in keys_a if k in b]
        common_b = [k for k in keys_b if k in a]
        if common_a != common_b:
            at = next(i for i, (x, y) in enumerate(zip(common_a, common_b)) if x != y)
            yield (f"{path}: key order differs from key {at}: first has "
                   f"{_show(common_a[at:at + 5])}, second {_show(common_b[at:at + 5])}")
        for key in common_a:
            yield from iter_log_differences(a[key], b[key], ignore_img_dir, path + _step(key),
                                            in_img_paths or key == IMG_PATH_KEY)
    elif kind_a == "list":
        if len(a) != len(b):
            yield f"{path}: list of {len(a)} items != list of {len(b)} items"
        for i, (x, y) in enumerate(zip(a, b)):
            yield from iter_log_differences(x, y, ignore_img_dir, path + _step(i), in_img_paths)
    elif kind_a == "str" and ignore_img_dir and in_img_paths:
        if os.path.basename(a) != os.path.basename(b):
            yield f"{path}: file {_show(os.path.basename(a))} != {_show(os.path.basename(b))}"
    elif not _same_scalar(a, b):
        yield f"{path}: {_show(a)} != {_show(b)}"


def diff_logs(a, b, ignore_img_dir: bool = False, limit: int | None = None) -> list[str]:
    """The differences of two loaded logs (at most ``limit`` of them)."""
    out = []
    for line in iter_log_differences(a, b, ignore_img_dir):
        if limit is not None and len(out) >= limit:
            break
        out.append(line)
    return out


def load_log(path: str):
    """A log file's content, key order kept; NaN and Infinity tokens are read
    as floats so that they can be reported rather than stop the comparison."""
    with open(path, encoding="utf-8") as fh:
        return json.load(fh)


def _png_names(folder: str) -> set:
    return {n for n in os.listdir(folder) if n.lower().endswith(".png")}


def diff_images(dir_a: str, dir_b: str, limit: int | None = None) -> list[str]:
    """The differences of two image folders: PNG names present on one side
    only, and images whose decoded pixels differ (size or values)."""
    import matplotlib.image as mpimg
    import numpy as np
    from PIL import Image

    def pixels(path):
        # Decoded as matplotlib reads a picture (a palette image as RGBA), but
        # kept as integers: a float copy of each pixel would only cost time.
        with Image.open(path) as image:
            return mpimg.pil_to_array(image)

    names_a = _png_names(dir_a)
    names_b = _png_names(dir_b)
    out = [f"only in {dir_a}: {name}" for name in sorted(names_a - names_b)]
    out += [f"only in {dir_b}: {name}" for name in sorted(names_b - names_a)]
    for name in sorted(names_a & names_b):
        if limit is not None and len(out) >= limit:
            break
        path_a, path_b = os.path.join(dir_a, name), os.path.join(dir_b, name)
        # The same bytes are the same picture: only files that differ are decoded.
        if pathlib.Path(path_a).read_bytes() == pathlib.Path(path_b).read_bytes():
            continue
        pa = pixels(path_a)
        pb = pixels(path_b)
        if pa.shape != pb.shape:
            out.append(f"{name}: size {pa.shape} != {pb.shape}")
        elif not np.array_equal(pa, pb):
            changed = int(np.any(pa != pb, axis=-1).sum()) if pa.ndim == 3 else int((pa != pb).sum())
            out.append(f"{name}: {changed} of {pa.shape[0] * pa.shape[1]} pixels differ")
    return out[:limit] if limit is not None else out


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Compare two strategy logs (data and key order) "
                                     "or two image folders (pixels).")
    parser.add_argument("first")
    parser.add_argument("second")
    parser.add_argument("--images", action="store_true",
                        help="compare the PNG images of two folders by their pixels")
    parser.add_argument("--ignore-img-dir", action="store_true",
                        help='compare only the file names of the paths under "strategy_img_path"')
    parser.add_argument("--max", type=int, default=20, help="differences printed at most (default 20)")
    args = parser.parse_args(argv)
    limit = max(args.max, 1)
    try:
        if args.images:
            found = diff_images(args.first, args.second, limit)
        else:
            found = diff_logs(load_log(args.first), load_log(args.second), args.ignore_img_dir, limit)
    except (OSError, ValueError) as exc:
        print(f"compare_logs: {exc}", file=sys.stderr)
        return 2
    if args.images and not found and not _png_names(args.first):
        print(f"compare_logs: no PNG image was found in {args.first} or in {args.second}", file=sys.stderr)
        return 1
    for line in found:
        print(line)
    if found:
        print(f"DIFFERENT (first {len(found)} differences shown)" if len(found) >= limit
              else f"DIFFERENT ({len(found)} differences)")
        return 1
    print("EQUAL")
    return 0


if __name__ == "__main__":
    sys.exit(main())
