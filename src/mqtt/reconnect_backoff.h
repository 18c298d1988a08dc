// Pauses between connection attempts: doubling from the first to a ceiling, each one spread by a
// share of itself so that a fleet that lost the same peer at once does not return in one burst.
#pragma once

class reconnect_backoff {
public:
    // spread_percent: each pause falls within ±spread_percent of its nominal length, and never
    // above max_ms.
    reconnect_backoff(long long first_ms, long long max_ms, int spread_percent)
        : first_ms_(first_ms), max_ms_(max_ms), spread_percent_(spread_percent) {}

    // The broker: 0.5 s doubling to 30 s, ±20 % (a fleet lost the same broker at once).
    static reconnect_backoff for_broker() { return reconnect_backoff(500, 30000, 20); }
    // The daemon beside the bridge: 0.2 s doubling to 5 s, no fleet to spread out.
    static reconnect_backoff for_daemon() { return reconnect_backoff(200, 5000, 0); }

    // The pause before the next attempt after one more failure. `draw`, from 0 to 1, picks
    // where within the spread it falls (0: the shortest, 1: the longest).
    long long next(double draw);
    // The same with a draw of its own.
    long long next();
    // A connection that worked: the next loss starts again at the first pause.
    void reset() { failures_ = 0; }
    int failures() const { return failures_; }

private:
    long long first_ms_;
    long long max_ms_;
    int spread_percent_;
    int failures_ = 0;
};
