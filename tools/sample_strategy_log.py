"""Hand-written strategy logs for the figure tests and the figure benchmark.

Each builder returns one strategy-log entry in the layout its writer stores;
``full_log`` puts every entry of the publication (the fourteen drawn ones and
the change-distribution code lists) into one day's log, in the run's order.
"""
from __future__ import annotations

from quorvel.tradeStrategy import selvane

DIST_LABELS = ["跌停", "(~,-9.85)", "[-9.85,-5)", "[-5,-1)", "[-1,0)", "0", "(0,1]", "(1,5]",
               "(5,9.85]", "(9.85,~]", "涨停"]


def ranking_entry(n: int = 15, day_len: int = 30) -> dict:
    names = [f"股票{i:02d}" for i in range(1, n + 1)]
    return {
        "code": {name: f"{600000 + i:06d}" for i, name in enumerate(names)},
        "upLimit_times": {name: n - i for i, name in enumerate(names)},
        "average_amplitude": {name: 7.456 - 0.1 * i for i, name in enumerate(names)},
        "day_len": day_len,
        "updated": True,
    }


def wave_entry(n: int = 20, up: bool = True, day_len: int = 60) -> dict:
    names = [f"波段{i:02d}" for i in range(1, n + 1)]
    ratios = [round(1.2345 - 0.01 * i, 4) if up else round(0.8 + 0.01 * i, 4) for i in range(n)]
    return {
        "code": {name: f"{300000 + i:06d}" for i, name in enumerate(names)},
        "wave_ratio": dict(zip(names, ratios)),
        "date_start": {name: "20240402" for name in names},
        "date_end": {name: "20240620" for name in names},
        "updated": True,
        "day_len": day_len,
    }


def distribution_entry(counts=(2, 3, 10, 40, 90, 150, 300, 250, 100, 20, 30)) -> dict:
    entry = dict(zip(DIST_LABELS, counts))
    entry["updated"] = True
    return entry


def ladder_entry(level_sizes=(12, 4, 2, 1), descending: bool = False) -> dict:
    levels = {}
    for level, size in enumerate(level_sizes, start=1):
        levels[str(level)] = {f"{1000 + k:06d}": f"S{k}" for k in range(1, size + 1)}
    keys = list(levels)[::-1] if descending else list(levels)
    entry = {k: levels[k] for k in keys}
    entry["max_level"] = len(level_sizes)
    entry["updated"] = True
    return entry


def hold_number_entry(n: int = 40, day_len: int = 252) -> dict:
    names = [f"股东{i:02d}" for i in range(1, n + 1)]
    return {
        "code": {name: f"{1 + i:06d}" for i, name in enumerate(names)},
        "date": {name: "20240620" for name in names},
        "holder_num": {name: 345.0 + i for i, name in enumerate(names)},
        "avg_amount_pa": {name: 100000.0 - 1000 * i for i, name in enumerate(names)},
        "decrease_ratio": {name: 0.8765 for name in names},
        "num_quantile": {name: 0.0456 for name in names},
        "updated": True,
        "day_len": day_len,
    }


def ranking_dict(prefix: str, num_tr: int, members: int | None = None) -> dict:
    """N best then N worst, by descending ratio (fewer when ``members`` is smaller)."""
    members = 2 * num_tr if members is None else members
    return {f"{prefix}{k:02d}": round(1.05 - 0.01 * k, 4) for k in range(members)}


def hot_cold_entry(kind: str, num_tr: int = 6, with_day: bool = True, day_labels=None,
                   week_updated: bool = True, month_updated: bool = True) -> dict:
    entry = {"updated": True, "num_tr": num_tr}
    if with_day:
        labels = day_labels or ["20240617", "20240618", "20240619", "20240620", "20240621",
                                "20240624", "20240625", "20240626"]
        entry["day"] = {"updated": True}
        for label in labels:
            entry["day"][label] = ranking_dict(f"{kind}日{label[-2:]}-", num_tr)
    entry["week"] = {"updated": week_updated}
    for label in ["20240520-20240524", "20240527-20240531", "20240603-20240607",
                  "20240611-20240614", "20240617-20240621", "20240624-20240628"]:
        entry["week"][label] = ranking_dict(f"{kind}周{label[4:8]}-", num_tr)
    entry["month"] = {"updated": month_updated}
    for label in ["1", "2", "3", "4", "5", "6"]:
        entry["month"][label] = ranking_dict(f"{kind}月{label}-", num_tr)
    entry["year"] = {"updated": False, "2023": ranking_dict(f"{kind}年-", num_tr)}
    for window in (5, 10, 20, 30, 60):
        entry[f"near_{window}"] = ranking_dict(f"{kind}近{window}-", num_tr)
    return entry


def frequency_entry(kind: str, near_day: int = 7, gainers: int = 6, losers: int = 6) -> dict:
    days = ["20240618", "20240619", "20240620", "20240621", "20240624", "20240625",
            "20240626"][-near_day:]
    labels = (["涨幅频次"] + [f"{kind}涨{k}" for k in range(gainers)]
              + ["跌幅频次"] + [f"{kind}跌{k}" for k in range(losers)])
    separators = {0, gainers + 1}
    entry = {"index": {str(r): label for r, label in enumerate(labels)}}
    for d, day in enumerate(days):
        entry[day] = {str(r): (None if r in separators else (r + d) % 2)
                      for r in range(len(labels))}
    entry["sum"] = {str(r): (None if r in separators else float(len(days) - r % len(days)))
                    for r in range(len(labels))}
    entry["updated"] = True
    entry["near_day"] = near_day
    return entry


# The sample of each entry of the publication, by its strategy-log key.
ENTRIES = {
    "top_10_up_limit": ranking_entry,
    "top_10_amplitude": ranking_entry,
    "stock_wave_up": lambda: wave_entry(up=True),
    "stock_wave_down": lambda: wave_entry(up=False),
    "trade_distribution_code": lambda: {label: [] for label in DIST_LABELS} | {"updated": True},
    "trade_distribution_len": distribution_entry,
    "stock_uplimt_ladder": ladder_entry,
    "hot_cold_industry_table": lambda: hot_cold_entry("行业"),
    "hot_industry_frequency": lambda: frequency_entry("行业"),
    "hot_cold_concept_table": lambda: hot_cold_entry("概念"),
    "hot_concept_frequency": lambda: frequency_entry("概念"),
    "hot_cold_stock_table": lambda: hot_cold_entry("股票", with_day=False),
    "hot_cold_future_table": lambda: hot_cold_entry("期货", with_day=False),
    "hot_cold_index_table": lambda: hot_cold_entry("指数", with_day=False),
    "hold_number_decrease": hold_number_entry,
}


def full_log() -> dict:
    """One day's strategy log holding every entry the publication stores, in
    the order the run stores them (the publication's table)."""
    keys = [key for row in selvane._publication for key in row["keys"]]
    return {"updated": True} | {key: ENTRIES[key]() for key in keys}
