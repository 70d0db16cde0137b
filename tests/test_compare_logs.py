"""The log and image comparison script used to check a whole run against a reference."""
from __future__ import annotations

import json
import os
import sys

import numpy as np
import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if REPO not in sys.path:
    sys.path.append(REPO)

from tools import compare_logs  # noqa: E402

LOG = {
    "updated": True,
    "stock_wave_up": {"code": {"甲": "000001", "乙": "600000"}, "ratio": [1.5, 2]},
    "trade_distribution_len": {"0": 3, "strategy_img_path": {"图": "/home/a/images/x.png"}},
}


def _edit(path, value):
    log = json.loads(json.dumps(LOG))
    *parents, last = path
    node = log
    for key in parents:
        node = node[key]
    if value is KeyError:
        del node[last]
    else:
        node[last] = value
    return log


@pytest.mark.parametrize("changed, where", [
    (_edit(["stock_wave_up", "ratio", 1], 2.0), '$["stock_wave_up"]["ratio"][1]: int 2 != float 2.0'),
    (_edit(["stock_wave_up", "ratio", 0], 1.25), '$["stock_wave_up"]["ratio"][0]: 1.5 != 1.25'),
    (_edit(["stock_wave_up", "ratio"], [1.5]), '$["stock_wave_up"]["ratio"]: list of 2 items != list of 1 items'),
    (_edit(["updated"], KeyError), "$: keys only in the first"),
    (_edit(["trade_distribution_len", "strategy_img_path", "图"], "/home/a/images/y.png"),
     '$["trade_distribution_len"]["strategy_img_path"]["图"]: file "x.png" != "y.png"'),
])
def test_each_kind_of_difference_is_named_with_its_path(changed, where):
    found = compare_logs.diff_logs(LOG, changed, ignore_img_dir=True)
    assert len(found) == 1 and found[0].startswith(where), found


def test_key_order_counts_at_every_level_and_image_folders_only_when_asked(tmp_path):
    reordered = json.loads(json.dumps(LOG))
    codes = reordered["stock_wave_up"]["code"]
    reordered["stock_wave_up"]["code"] = dict(reversed(list(codes.items())))
    assert reordered == LOG    # equal as dicts: only the order differs
    (found,) = compare_logs.diff_logs(LOG, reordered)
    assert found.startswith('$["stock_wave_up"]["code"]: key order differs')

    moved = _edit(["trade_distribution_len", "strategy_img_path", "图"], "/home/b/images/x.png")
    assert compare_logs.diff_logs(LOG, moved, ignore_img_dir=True) == []
    assert compare_logs.diff_logs(LOG, moved) != []
    # Only texts under "strategy_img_path" lose their folder.
    elsewhere = _edit(["stock_wave_up", "code", "甲"], "/x/000001")
    assert compare_logs.diff_logs(_edit(["stock_wave_up", "code", "甲"], "/y/000001"), elsewhere,
                                  ignore_img_dir=True) != []

    a, b = tmp_path / "a.json", tmp_path / "b.json"
    a.write_text(json.dumps(LOG, ensure_ascii=False), encoding="utf-8")
    b.write_text(json.dumps(moved, ensure_ascii=False), encoding="utf-8")
    assert compare_logs.main([str(a), str(a)]) == 0
    assert compare_logs.main([str(a), str(b)]) == 1
    assert compare_logs.main(["--ignore-img-dir", str(a), str(b)]) == 0
    assert compare_logs.main([str(a), str(tmp_path / "missing.json")]) == 2


def test_images_compare_by_pixels_not_bytes(tmp_path):
    import matplotlib.image as mpimg

    pixels = np.zeros((4, 5, 3), dtype=np.uint8)
    pixels[1, 2] = (200, 10, 10)
    first, second = tmp_path / "a", tmp_path / "b"
    first.mkdir()
    second.mkdir()
    mpimg.imsave(first / "t.png", pixels, metadata={"Software": "one"})
    mpimg.imsave(second / "t.png", pixels, metadata={"Software": "another"})
    assert (first / "t.png").read_bytes() != (second / "t.png").read_bytes()
    assert compare_logs.diff_images(str(first), str(second)) == []
    assert compare_logs.main(["--images", str(first), str(second)]) == 0
    # The same picture stored with a palette.
    from PIL import Image
    Image.fromarray(pixels).convert("P", palette=Image.Palette.ADAPTIVE, colors=4).save(second / "t.png")
    assert Image.open(second / "t.png").mode == "P"
    assert compare_logs.diff_images(str(first), str(second)) == []

    pixels[3, 4] = (0, 0, 1)
    mpimg.imsave(second / "t.png", pixels)
    mpimg.imsave(second / "u.png", pixels)
    found = compare_logs.diff_images(str(first), str(second))
    assert found == [f"only in {second}: u.png", "t.png: 1 of 20 pixels differ"]
    assert compare_logs.main(["--images", str(first), str(second)]) == 1


def test_two_image_folders_without_a_png_are_no_pass(tmp_path, capsys):
    first, second = tmp_path / "a", tmp_path / "b"
    first.mkdir()
    second.mkdir()
    (first / "notes.txt").write_text("no picture", encoding="utf-8")
    assert compare_logs.main(["--images", str(first), str(second)]) == 1
    out, err = capsys.readouterr()
    assert out == "" and err == f"compare_logs: no PNG image was found in {first} or in {second}\n"
