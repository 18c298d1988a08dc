// The turn table: which claims run beside which, and that they are served in order of arrival.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "api/api_turns.h"
#include "core/turn_table.h"

namespace {

using namespace std::chrono_literals;

turn_table::clock::time_point soon() { return turn_table::clock::now() + 50ms; }

turn_claim keys(std::vector<std::string> names) { return {false, std::move(names)}; }

TEST(TurnTable, ClaimsConflictOnASharedKeyOrTheWholeTurn) {
    struct row {
        turn_claim held, asked;
        bool runs_beside;
    };
    const std::string a = turn_device_key("aa:bb:cc:00:00:01"), b = turn_device_key("AA:BB:CC:00:00:02");
    const row rows[] = {
        {keys({a}), keys({b}), true},
        {keys({a}), keys({turn_device_key("AA:BB:CC:00:00:01")}), false},  // any case
        {keys({a}), keys({TURN_ADAPTER_KEY}), true},
        {keys({a, TURN_ADAPTER_KEY}), keys({TURN_ADAPTER_KEY}), false},
        {keys({a, TURN_ADAPTER_KEY}), keys({b}), true},
        {turn_claim::whole_turn(), keys({b}), false},
        {keys({b}), turn_claim::whole_turn(), false},
        {keys({}), turn_claim::whole_turn(), true},  // a claim of nothing holds nothing
    };
    for (const row& r : rows) {
        turn_table table;
        const auto held = table.take(r.held, soon());
        ASSERT_NE(held, 0u);
        const auto asked = table.take(r.asked, soon());
        EXPECT_EQ(asked != 0, r.runs_beside);
        table.release(asked);
        table.release(held);
        EXPECT_EQ(table.held() + table.waiting(), 0u);
    }
}

TEST(TurnTable, AWaiterThatGivesUpLeavesNoPlaceBehind) {
    turn_table table;
    const auto held = table.take(keys({"k"}));
    EXPECT_EQ(table.take(keys({"k"}), soon()), 0u);
    EXPECT_EQ(table.waiting(), 0u);
    table.release(held);
    table.release(held);  // twice: nothing more
    EXPECT_NE(table.take(keys({"k"}), soon()), 0u);
}

// Claims on one key run one at a time, in the order they arrived; a whole claim that waits
// holds back the claims that came after it, so it is never starved.
TEST(TurnTable, ConflictingClaimsRunInOrderOfArrival) {
    turn_table table;
    const auto first = table.take(keys({"k"}));
    std::vector<int> order;
    std::mutex order_mutex;
    std::vector<std::thread> threads;
    auto queue = [&](int n, turn_claim claim) {
        const size_t before = table.held() + table.waiting();
        threads.emplace_back([&, n, claim] {
            const auto ticket = table.take(claim);
            {
                std::lock_guard lock(order_mutex);
                order.push_back(n);
            }
            std::this_thread::sleep_for(5ms);
            table.release(ticket);
        });
        while (table.held() + table.waiting() == before) std::this_thread::sleep_for(1ms);  // it is queued
    };
    queue(1, keys({"k"}));
    queue(2, turn_claim::whole_turn());
    queue(3, keys({"other"}));  // behind the whole claim, though its key is free
    queue(4, keys({"k", "other"}));
    EXPECT_EQ(table.waiting(), 4u);
    table.release(first);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(TurnTable, ClaimsOnDifferentKeysAreHeldTogether) {
    turn_table table;
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < 8; ++n)
        threads.emplace_back([&, n] {
            const auto ticket = table.take(keys({"device " + std::to_string(n)}));
            const int now = ++inside;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            std::this_thread::sleep_for(100ms);
            --inside;
            table.release(ticket);
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(most.load(), 8);
}

api_request request(const char* cmd, std::vector<std::string> args, std::string device = "") {
    api_request made;
    made.cmd = cmd;
    made.args = std::move(args);
    made.device = std::move(device);
    return made;
}

TEST(ApiTurnClaim, TheRowSaysWhichTurn) {
    const std::string device = turn_device_key("AA:BB:CC:00:00:01");
    struct row {
        api_request asked;
        bool whole;
        std::vector<std::string> keys;
    };
    const row rows[] = {
        {request("connect", {"aa:bb:cc:00:00:01"}), false, {device}},
        {request("trust", {"AA:BB:CC:00:00:01"}), false, {device}},
        {request("pair", {"AA:BB:CC:00:00:01"}), false, {device, TURN_ADAPTER_KEY}},
        {request("ble-read", {"2a19"}, "AA:BB:CC:00:00:01"), false, {device}},
        {request("ble-read", {"2a19"}), true, {}},  // the connected device, found as it runs
        {request("power", {"on"}), false, {TURN_ADAPTER_KEY}},
        {request("gatt-service", {}), false, {TURN_ADAPTER_KEY}},
        {request("spp-disconnect", {}), true, {}},
        {request("show", {}, "AA:BB:CC:00:00:01"), false, {}},
        {request("list-devices", {}), false, {}},
        {request("watch", {}), false, {}},
        {request("no-such-command", {}), false, {}},
    };
    for (const row& r : rows) {
        const turn_claim claim = api_turn_claim(r.asked);
        EXPECT_EQ(claim.whole, r.whole) << r.asked.cmd;
        EXPECT_EQ(claim.keys, r.keys) << r.asked.cmd;
    }
}

}  // namespace

namespace {

TEST(TurnTable, AWaiterWhoseClientLeftGivesUpItsPlace) {
    turn_table table;
    const auto held = table.take(keys({"k"}));
    std::atomic<bool> abandoned{false};
    turn_table::ticket got = 1;
    std::thread waiter([&] { got = table.take(keys({"k"}), turn_table::clock::time_point::max(), &abandoned); });
    while (table.waiting() == 0) std::this_thread::sleep_for(1ms);
    abandoned.store(true);
    table.wake();
    waiter.join();
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(table.waiting(), 0u);
    table.release(held);
}

}  // namespace
