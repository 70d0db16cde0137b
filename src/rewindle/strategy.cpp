// The strategy class `myStrategy`: buys 100 shares when the close rises above
// its simple moving average and sells them when it falls below.
//
// The class is a real subclass of backtrader's `Strategy`, created through the
// engine's own metaclass so that `params` becomes the engine's parameter
// object.  Its hooks are C++ bodies; everything they touch (lines, broker,
// orders, trades) is the engine's Python objects, used through their normal
// attribute protocol, so the strategy behaves exactly as one written in
// Python would.
//
// A note on ownership: backtrader finds the owner of an indicator created in
// `__init__` by walking the Python call stack for a strategy instance.  A C++
// `__init__` has no frame, but the engine's own `doinit` frame just above it
// holds the strategy as `_obj`, so the moving average is registered with the
// strategy just as it is for a Python `__init__`.
#include <pybind11/pybind11.h>

#include "glue/args.hpp"
#include "glue/pyclass.hpp"
#include "glue/pyutil.hpp"
#include "rewindle/rewindle.hpp"

namespace quorvel::rewindle {

namespace {

using glue::truthy;

// `fmt % args`, with Python's own formatting rules ("%.2f", "%2d", "%s").
py::object percent(const char *fmt, const py::object &args) {
  return py::str(fmt).attr("__mod__")(args);
}

// f"{value}" / format(value, spec): the value's own text form.
py::str format_value(const py::handle &value, const char *spec = "") {
  return py::str(py::module_::import("builtins").attr("format")(value, spec));
}

py::object first_feed(const py::object &self) {
  return self.attr("datas")[py::int_(0)];
}

py::object current_close(const py::object &self) {
  return self.attr("data").attr("close")[py::int_(0)];
}

// self.log(txt): through the attribute, so a subclass may replace `log`.
void log_line(const py::object &self, const py::object &txt) { self.attr("log")(txt); }

// Fill text of a completed order: three labels, each followed by a value in
// its default text form (all its digits).
py::str fill_text(const py::object &executed, const char *label_price,
                  const char *label_value, const char *label_comm) {
  return py::str(label_price + format_value(executed.attr("price")).cast<std::string>() +
                 label_value + format_value(executed.attr("value")).cast<std::string>() +
                 label_comm + format_value(executed.attr("comm")).cast<std::string>());
}

// A comma, one backslash, a line feed and 16 spaces join the fill pieces.
#define REWINDLE_JOIN ",\\\n                "

void init_(py::object self) {
  // Re-bind the first feed's close line on the feed alias, as the strategy's
  // price series of reference.
  glue::set_attr(self.attr("data"), "close", first_feed(self).attr("close"));

  glue::set_attr(self, "order", py::none());
  glue::set_attr(self, "buyprice", py::none());
  glue::set_attr(self, "buycomm", py::none());

  py::object bt = global("bt");
  py::object sma = bt.attr("indicators").attr("SimpleMovingAverage")(
      first_feed(self), py::arg("period") = self.attr("params").attr("ma_period"));
  glue::set_attr(self, "sma", sma);
}

void log_(py::object self, py::object txt, py::object dt, py::object do_print) {
  if (!truthy(self.attr("params").attr("print_log")) && !truthy(do_print)) return;
  py::object date = truthy(dt) ? dt : first_feed(self).attr("datetime").attr("date")(0);
  glue::print(percent("%s, %s", py::make_tuple(date.attr("isoformat")(), txt)));
}

void notify_order_(py::object self, py::object order) {
  auto status_is = [&order](const char *name) {
    return order.attr("status").equal(order.attr(name));
  };

  // Submitted to or accepted by the broker: nothing to do yet, the order
  // stays in flight.
  if (status_is("Submitted") || status_is("Accepted")) return;

  if (status_is("Completed")) {
    py::object executed = order.attr("executed");
    if (truthy(order.attr("isbuy")())) {
      log_line(self, fill_text(executed, "买入:\n价格:", REWINDLE_JOIN "成本:",
                               REWINDLE_JOIN "手续费:"));
      glue::set_attr(self, "buyprice", executed.attr("price"));
      glue::set_attr(self, "buycomm", executed.attr("comm"));
    } else if (truthy(order.attr("issell")())) {
      log_line(self, fill_text(executed, "卖出:\n价格：", REWINDLE_JOIN "成本: ",
                               REWINDLE_JOIN "手续费"));
    }
    glue::set_attr(self, "bar_executed", py::int_(py::len(self)));
  } else if (status_is("Canceled") || status_is("Margin") || status_is("Rejected")) {
    log_line(self, py::str("订单取消/保证金不足/拒绝"));
  }

  // Any final report frees the slot, so a later bar may order again.
  glue::set_attr(self, "order", py::none());
}

void notify_trade_(py::object self, py::object trade) {
  if (!truthy(trade.attr("isclosed"))) return;
  log_line(self, py::str("策略收益：\n毛收益 " +
                         format_value(trade.attr("pnl"), ".2f").cast<std::string>() + ", 净收益 " +
                         format_value(trade.attr("pnlcomm"), ".2f").cast<std::string>()));
}

void next_(py::object self) {
  log_line(self, percent("Close, %.2f", current_close(self)));

  // One order in flight at a time.
  if (truthy(self.attr("order"))) return;

  py::object sma = self.attr("sma");
  if (!truthy(self.attr("position"))) {
    if (current_close(self) > sma[py::int_(0)]) {
      glue::set_attr(self, "order", self.attr("buy")(py::arg("size") = 100));
      log_line(self, percent("买入单, %.2f", current_close(self)));
    }
  } else {
    if (current_close(self) < sma[py::int_(0)]) {
      glue::set_attr(self, "order", self.attr("sell")(py::arg("size") = 100));
      log_line(self, percent("卖出单, %.2f", current_close(self)));
    }
  }
}

void stop_(py::object self) {
  py::object args = py::make_tuple(self.attr("params").attr("ma_period"),
                                   self.attr("broker").attr("getvalue")());
  self.attr("log")(percent("(MA均线： %2d日) 期末总资金 %.2f", args), py::arg("do_print") = true);
}

#undef REWINDLE_JOIN

}  // namespace

void register_strategy(py::module_ &m) {
  py::object base = m.attr("bt").attr("Strategy");
  py::object metaclass = py::type::of(base);

  // The engine's metaclass turns `params` into the parameter object when the
  // class is created, so it must be in the namespace from the start.
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = "myStrategy";
  ns["__doc__"] = "主策略程序";
  ns["params"] = py::make_tuple(py::make_tuple("ma_period", 20),
                                py::make_tuple("print_log", false));
  py::object cls = metaclass("myStrategy", py::make_tuple(base), ns);
  m.attr("myStrategy") = cls;

  glue::def_method_doc(cls, "__init__", "初始化函数", &init_);
  glue::def_method_doc(cls, "log", "Logging function fot this strategy", &log_,
                       py::arg("txt"), py::arg("dt") = py::none(),
                       py::arg("do_print") = false);
  glue::def_method_doc(cls, "notify_order", "记录交易执行情况", &notify_order_,
                       py::arg("order"));
  glue::def_method_doc(cls, "notify_trade", "记录交易收益情况", &notify_trade_,
                       py::arg("trade"));
  glue::def_method(cls, "next", &next_);
  glue::def_method_doc(cls, "stop", "回测结束后输出结果", &stop_);
}

}  // namespace quorvel::rewindle
