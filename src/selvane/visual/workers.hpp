// Drawing the figure methods of one dispatch in forked worker processes.
//
// Each call not marked `in_parent` runs in a process of its own, forked from
// the caller when the dispatch starts (so the worker sees the object as it
// is, its class's Python overrides included); at most QUORVEL_FIGURE_WORKERS
// of them draw at a time, taking turns among themselves, so the turns go on
// while the caller is busy.  A worker draws its images into memory and hands back, through an unnamed temporary
// file, everything the call did: its result, its images, the image records it
// made in strategy_json, what it logged through utils.logger and printed, and
// its exception.  The caller takes the outcomes strictly in call order and
// makes them its own: it logs and prints what the worker did, writes the
// images (each whole), records the paths in its own strategy_json and raises
// the worker's exception.
//
// The calls marked `in_parent` (the browser snapshot, the longest figure) run
// in the caller while the workers draw, not at their turn, and are
// held as a worker's are: each runs on a copy of strategy_json, its image
// files are written to their temporaries in the target folder as usual but
// kept as bytes instead of taking their names, and its utils.logger lines are
// kept; at its turn the caller makes them its own like a worker's outcome,
// then raises its exception if it had one (Exception only: KeyboardInterrupt
// and SystemExit go on at once).  Drawing ahead stops after the first of
// them that raises: a later one would never have run.  What such a call
// prints goes out at once.
//
// So the effects are those of calling every method in order in one process:
// the images are written and recorded strictly in call order, and on an
// exception the images of the earlier calls are written, none of a later
// one, and the remaining workers are killed.
//
// A worker that has drawn for QUORVEL_FIGURE_TIMEOUT seconds
// (utils.figure_timeout), counted from when it took its drawing slot, is
// ended and its call fails as if the worker had died; so is a worker that
// leaves a free slot untaken for that long (stopped before it could draw).
//
// Workers ignore Ctrl-C (the caller gets the KeyboardInterrupt and kills
// them), die with the caller however it ends (Linux: parent-death signal),
// and never run the caller's exit handlers.  With QUORVEL_FIGURE_WORKERS at
// 0 or 1, every call runs in the caller.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace quorvel::selvane::visual {

namespace py = pybind11;

struct FigureCall {
  const char *method;
  py::tuple args;
  bool in_parent;  // drawn in the calling process (the browser snapshot)
};

// Runs `calls` on `self` as described above and gives their results in order.
std::vector<py::object> run_figure_calls(const py::object &self, const std::vector<FigureCall> &calls);

}  // namespace quorvel::selvane::visual
