"""The moving average of the graphs' chart functions, computed with numpy: the independent check of
graphs_tests' moving-average cases.

Input (standard input): the number of series, then per series a line "period ignoreZeros weighted
weightedIndex n", a line of n X values and a line of n Y values. Output: per series one line of n
averages (repr of each float).
"""
import sys

import numpy as np


def moving_average(x, y, period, ignore_zeros, weighted, weighted_index):
    out = np.empty(len(y))
    for last in range(len(y)):
        start = max(last - period, 0)
        values = y[start:last + 1]
        if weighted:
            weights = x[start:last + 1]
        elif weighted_index:
            weights = np.arange(1, values.size + 1, dtype=float)
        else:
            weights = None
        if weights is not None:
            total = weights.sum()
            out[last] = 0.0 if total == 0 else float(np.dot(values, weights) / total)
        else:
            count = int(np.count_nonzero(values > 0)) if ignore_zeros else values.size
            out[last] = values.sum() / (count if count else 1)
    return out


def main():
    tokens = sys.stdin.read().split()
    pos = 0
    count = int(tokens[pos]); pos += 1
    for _ in range(count):
        period, ignore, weighted, windex, n = (int(t) for t in tokens[pos:pos + 5]); pos += 5
        x = np.array([float(t) for t in tokens[pos:pos + n]]); pos += n
        y = np.array([float(t) for t in tokens[pos:pos + n]]); pos += n
        result = moving_average(x, y, period, ignore != 0, weighted != 0, windex != 0)
        print(" ".join(repr(float(v)) for v in result))


if __name__ == "__main__":
    main()
