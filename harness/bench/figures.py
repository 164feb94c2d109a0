"""A figure: a name, a unit and the value of each repeated run, reported as
the median with the spread (lowest and highest run) beside it."""

import statistics
from dataclasses import dataclass
from typing import Callable, Optional


def number(value: float) -> str:
    """Enough digits to compare runs, no more."""
    if float(value).is_integer():
        return str(int(value))
    magnitude = abs(value)
    if magnitude >= 1000:
        return f"{value:.0f}"
    if magnitude >= 100:
        return f"{value:.1f}"
    if magnitude >= 1:
        return f"{value:.2f}"
    return f"{value:.3g}"


@dataclass
class Figure:
    name: str
    unit: str
    values: list
    what: str = ""
    # The goal as people read it, and how to judge the median against it.
    goal: str = ""
    meets: Optional[Callable[[float], bool]] = None
    # A goal that every run must meet, not only the median.
    every_run: bool = False

    @property
    def median(self) -> float:
        return statistics.median(self.values)

    @property
    def low(self) -> float:
        return min(self.values)

    @property
    def high(self) -> float:
        return max(self.values)

    @property
    def verdict(self) -> str:
        if self.meets is None:
            return ""
        judged = self.values if self.every_run else [self.median]
        met = all(self.meets(value) for value in judged)
        return ("met" if met else "missed") + (" in every run" if self.every_run else "")

    def line(self) -> str:
        """`name value unit`, then the spread, the number of runs and the goal."""
        text = f"{self.name} {number(self.median)} {self.unit}"
        if len(self.values) > 1:
            text += f"  spread {number(self.low)}..{number(self.high)} n={len(self.values)}"
        if self.goal:
            text += f"  goal {self.goal}: {self.verdict}"
        return text
