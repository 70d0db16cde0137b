"""utils.write_whole, the one whole-file writer: the JSON logs, the images and
the chart pages all go through it (the compiled modules by the glue)."""
from __future__ import annotations

import fcntl
import os
import re
import sys

import pytest

from quorvel.utils import utils

TEMPORARY = re.compile(r"\.(?P<stem>.*)\.tmp-[0-9a-f]{10}(?P<ext>\.[^.]*)")


def write_bytes(data: bytes):
    def write(tmp_path):
        with open(tmp_path, "wb") as f:
            f.write(data)
    return write


def test_stale_temporaries_of_the_target_are_removed_and_live_ones_kept(tmp_path):
    target = tmp_path / "20240628_strategylog-top_10_up_limit.png"
    target.write_bytes(b"earlier")
    stale = [".20240628_strategylog-top_10_up_limit.tmp-0123456789.png",
             ".20240628_strategylog-top_10_up_limit.tmp-abcdefabcd.png"]
    live = ".20240628_strategylog-top_10_up_limit.tmp-ffffffffff.png"
    others = [".20240628_strategylog-top_10_amplitude.tmp-0123456789.png",   # another image's
              ".20240628_strategylog-top_10_up_limit.tmp-0123456789.html",   # another extension
              ".20240628_strategylog-top_10_up_limit.tmp-01234.png",         # not a writer's name
              "20240628_strategylog-top_10_up_limit.tmp-0123456789.png"]     # not hidden
    for name in stale + others + [live]:
        (tmp_path / name).write_bytes(b"part")
    # A writer at work holds a lock on its temporary file.
    holder = os.open(tmp_path / live, os.O_RDONLY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    try:
        utils.write_whole(str(target), write_bytes(b"new"))
    finally:
        os.close(holder)
    assert sorted(os.listdir(tmp_path)) == sorted(others + [live, target.name])
    assert target.read_bytes() == b"new"


def test_temporaries_of_a_killed_writer_go_with_the_next_write(tmp_path, python_env, spawn):
    """A writer killed in the middle of its write leaves its temporary file;
    the next write of the same file removes it."""
    target = tmp_path / "x.png"
    script = ("import os, sys, time\n"
              "from quorvel.utils import utils\n"
              "def write(tmp):\n"
              "    open(tmp, 'wb').write(b'part')\n"
              "    print(tmp, flush=True)\n"
              "    time.sleep(60)\n"
              f"utils.write_whole({str(target)!r}, write)\n")
    child = spawn([sys.executable, "-c", script], env=python_env)
    left = child.line().strip()
    child.kill()
    assert TEMPORARY.fullmatch(os.path.basename(left)) and os.path.exists(left)
    utils.write_whole(target, write_bytes(b"whole"))
    assert os.listdir(tmp_path) == ["x.png"] and target.read_bytes() == b"whole"


@pytest.mark.parametrize("name", ["x" * 251 + ".png", "图" * 83 + ".png", "no extension", ".hidden",
                                  "y" * 255, "log.json"])
def test_names_and_extensions(tmp_path, name):
    """The temporary file sits beside the target, keeps its extension (writers
    choose their format by it) and fits the name limit however long the
    target's name is."""
    seen = []

    def write(tmp_path_):
        seen.append(tmp_path_)
        write_bytes(b"content")(tmp_path_)

    utils.write_whole(os.path.join(tmp_path, name), write)
    folder, temporary = os.path.split(seen[0])
    assert folder == str(tmp_path) and temporary.startswith(".")
    assert len(os.fsencode(temporary)) <= 255
    assert os.path.splitext(temporary)[1] == os.path.splitext(name)[1]
    assert os.listdir(tmp_path) == [name] and (tmp_path / name).read_bytes() == b"content"
    # A second write finds (and keeps) nothing but the target.
    utils.write_whole(os.path.join(tmp_path, name), write_bytes(b"again"))
    assert os.listdir(tmp_path) == [name]


@pytest.mark.parametrize("failure", ["write", "flush", "rename", "interrupt"])
def test_a_failed_write_keeps_the_earlier_file(tmp_path, monkeypatch, failure):
    target = tmp_path / "x.png"
    target.write_bytes(b"earlier")
    os.chmod(target, 0o640)

    def write(tmp):
        write_bytes(b"new, half")(tmp)
        if failure == "write":
            raise OSError("disk full")
        if failure == "interrupt":
            raise KeyboardInterrupt

    if failure == "flush":
        monkeypatch.setattr(utils.os, "fsync", lambda fd: (_ for _ in ()).throw(OSError("disk full")))
    if failure == "rename":
        monkeypatch.setattr(utils.os, "replace", lambda a, b: (_ for _ in ()).throw(OSError("disk full")))
    with pytest.raises(KeyboardInterrupt if failure == "interrupt" else OSError):
        utils.write_whole(target, write)
    monkeypatch.undo()
    assert os.listdir(tmp_path) == ["x.png"] and target.read_bytes() == b"earlier"
    # A write that goes through keeps the permission bits of the file it replaces.
    utils.write_whole(target, write_bytes(b"new"))
    assert target.read_bytes() == b"new" and os.stat(target).st_mode & 0o777 == 0o640


def test_the_json_writer_and_the_compiled_writers_are_the_one_writer(tmp_path, monkeypatch):
    """dumpJsonToFile and a page written by a compiled module (the K-line page)
    both go through utils.write_whole: they flush to disk and clear the
    temporary files a killed writer left of their target."""
    import pandas as pd
    from quorvel.tradeStrategy import selvane

    monkeypatch.chdir(tmp_path)
    stale = [".601360_kline.tmp-0123456789.html", ".log.tmp-0123456789.json"]
    for name in stale:
        (tmp_path / name).write_text("part", encoding="utf-8")
    written = []
    real = utils.write_whole
    monkeypatch.setattr(utils, "write_whole", lambda path, write: (written.append(os.fspath(path)),
                                                                   real(path, write))[1])
    flushed = []
    real_fsync = os.fsync
    monkeypatch.setattr(utils.os, "fsync", lambda fd: (flushed.append(fd), real_fsync(fd))[1])

    day = dict(open=10.0, close=10.2, low=9.8, high=10.5, date=pd.Timestamp("2024-01-02").date(),
               volume=100, macd=0.1, macdsignal=0.0, macdhist=0.1, ema_5=10.0, ema_10=10.0,
               ema_20=10.0, ema_30=10.0, ema_60=10.0)
    vs = object.__new__(selvane.visualStock)
    vs.drawKlineChart(vs.splitStockData(pd.DataFrame([day, day])), "601360")
    utils.dumpJsonToFile(str(tmp_path / "log.json"), {"updated": True}, "log.json", False)

    assert written == ["601360_kline.html", str(tmp_path / "log.json")]
    assert len(flushed) >= 2
    assert sorted(os.listdir(tmp_path)) == ["601360_kline.html", "log.json"]
