#include "mqtt/reconnect_backoff.h"

#include <algorithm>
#include <ctime>
#include <random>
#include <unistd.h>

long long reconnect_backoff::next(double draw) {
    ++failures_;
    long long nominal = first_ms_;
    // Doubling stops at the ceiling (and before a shift could overflow).
    for (int step = 1; step < failures_ && nominal < max_ms_; ++step) nominal *= 2;
    nominal = std::min(nominal, max_ms_);
    draw = std::clamp(draw, 0.0, 1.0);
    const double factor = 1.0 + static_cast<double>(spread_percent_) / 100.0 * (2.0 * draw - 1.0);
    const long long spread = static_cast<long long>(static_cast<double>(nominal) * factor);
    return std::min(spread, max_ms_);
}

long long reconnect_backoff::next() {
    // Seeded per process: boards started together still draw apart.
    static thread_local std::minstd_rand source(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    return next(std::uniform_real_distribution<double>(0.0, 1.0)(source));
}
