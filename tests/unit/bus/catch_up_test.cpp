// The counts that let a listing's barrier end in GDBus's worker, or send it through the main loop.
#include <gtest/gtest.h>

#include <cstdint>

#include "bus/catch_up.h"

namespace {

TEST(CatchUpLedger, EndsAtOnceOnlyWhenEverySignalThatArrivedWasTaken) {
    catch_up_ledger ledger;
    uint64_t target = 99;
    EXPECT_TRUE(ledger.caught_up(&target));
    EXPECT_EQ(target, 0u);

    ledger.signal_arrived();
    ledger.signal_arrived();
    ledger.signal_taken();
    EXPECT_FALSE(ledger.caught_up(&target));
    EXPECT_EQ(target, 2u);
    ledger.signal_taken();
    EXPECT_TRUE(ledger.caught_up(&target));
}

TEST(CatchUpLedger, TheMainLoopWritesOffWhatNoSubscriptionTook) {
    // The filter counts by interface and member; a signal that no subscription took (another
    // sender, say) would keep every later barrier from ending at once.
    catch_up_ledger ledger;
    uint64_t target = 0;
    for (int i = 0; i < 3; ++i) ledger.signal_arrived();
    ledger.signal_taken();
    EXPECT_FALSE(ledger.caught_up(&target));
    ledger.main_loop_passed(target);
    EXPECT_TRUE(ledger.caught_up(&target));

    // Later signals count as before, and an older barrier reaching the main loop late does not
    // take back what was taken since.
    ledger.signal_arrived();
    EXPECT_FALSE(ledger.caught_up(&target));
    EXPECT_EQ(target, 4u);
    ledger.signal_taken();
    ledger.main_loop_passed(2);
    EXPECT_TRUE(ledger.caught_up(&target));
    ledger.signal_arrived();
    EXPECT_FALSE(ledger.caught_up(&target));
}

}  // namespace
