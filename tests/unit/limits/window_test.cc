/*
 * Checks the window arithmetic that the limiters build on. A counter is a time value, Tat, that
 * drains at the limit per period. OfferCharge decides whether a cost fits and returns the new Tat
 * with the remaining units, the reset and the retry-after. AdjustCharge moves a Tat after
 * settlement, and Peek reports without charging. Each call takes the current Tat and time and
 * returns plain values, so every case can be traced by hand.
 */
#include "limits/window.h"

#include <gtest/gtest.h>

namespace gw::limits {
namespace {

// Ten units a minute: one unit drains every six seconds.
constexpr Window kTenPerMinute{10, 60};

TEST(OfferCharge, Table) {
  struct Case {
    std::string_view name;
    double tat, now, cost;
    bool fits;
    double wantTat, remaining, reset, retry;
  };
  // Each unit costs 6 s of Tat. For example, with Tat 160 at now 130 the 30 s backlog means 5
  // units are used and 5 remain. A cost of 5 moves Tat to 190, which is exactly 60 s ahead and
  // fits. A cost of 6 would reach 196, 66 s ahead, so it is refused with a retry of 6 s.
  const Case cases[] = {
      {"fresh counter takes the whole limit at once", 0, 100, 10, true, 160, 0, 60, 0},
      {"fresh counter, one unit", 0, 100, 1, true, 106, 9, 6, 0},
      {"full counter refuses; retry when one unit drained", 160, 100, 1, false, 160, 0, 60, 6},
      {"half drained fits exactly", 160, 130, 5, true, 190, 0, 60, 0},
      {"half drained, one too many", 160, 130, 6, false, 160, 5, 30, 6},
      {"drained long ago is a fresh counter", 50, 100, 1, true, 106, 9, 6, 0},
      {"more than the limit never fits; retry is the window", 0, 100, 11, false, 0, 10, 0, 60},
      {"a zero charge always fits and changes nothing", 160, 100, 0, true, 160, 0, 60, 0},
  };
  for (const Case& c : cases) {
    // The state is returned by value; the test passes tat in and reads the new Tat out, so nothing
    // is shared between cases.
    WindowState s = OfferCharge(kTenPerMinute, c.tat, c.now, c.cost);
    EXPECT_EQ(s.Fits, c.fits) << c.name;
    EXPECT_DOUBLE_EQ(s.Tat, c.wantTat) << c.name;
    EXPECT_DOUBLE_EQ(s.Remaining, c.remaining) << c.name;
    EXPECT_DOUBLE_EQ(s.ResetSeconds, c.reset) << c.name;
    EXPECT_DOUBLE_EQ(s.RetryAfterSeconds, c.retry) << c.name;
  }
}

TEST(OfferCharge, RetryAfterIsExact) {
  // Refused with a retry-after, the same charge fits at exactly that time
  // and not a moment before.
  const WindowState refused = OfferCharge(kTenPerMinute, 160, 100, 4);
  // Retry here is 24 s: Tat 160 plus 4 units of 6 s gives 184, which may be at most 60 s past now,
  // and that first holds at 124.
  ASSERT_FALSE(refused.Fits);
  EXPECT_FALSE(OfferCharge(kTenPerMinute, 160, 100 + refused.RetryAfterSeconds - 0.01, 4).Fits);
  EXPECT_TRUE(OfferCharge(kTenPerMinute, 160, 100 + refused.RetryAfterSeconds, 4).Fits);
}

TEST(OfferCharge, FractionalChargesAddUpToTheLimit) {
  // Spend adds up in fractions: 250 charges of 0.1 fill a limit of 25.0
  // without rounding refusing the last one or letting one more through.
  const Window spend{25.0, 86400};
  // 0.1 is not exact in binary, so the 250 summed charges drift from 25.0. The test shows that the
  // fits comparison tolerates that drift in both directions.
  double tat = 0;
  for (int i = 0; i < 250; ++i) {
    WindowState s = OfferCharge(spend, tat, 5000, 0.1);
    ASSERT_TRUE(s.Fits) << i;
    tat = s.Tat;
  }
  EXPECT_FALSE(OfferCharge(spend, tat, 5000, 0.1).Fits);
}

TEST(AdjustCharge, Table) {
  struct Case {
    std::string_view name;
    double tat, now, delta, want;
  };
  // A refund never pulls Tat below now. A drained counter, Tat 40 before now 100, is charged from
  // now, so adding 2 units gives 100 + 12 = 112.
  const Case cases[] = {
      {"over-estimate gives back", 160, 100, -5, 130},
      {"a refund never goes below empty", 160, 100, -20, 100},
      {"under-estimate charges on top, past the window", 160, 100, 5, 190},
      {"drained counter charged afresh", 40, 100, 2, 112},
      {"refund to a drained counter stays empty", 40, 100, -2, 100},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(AdjustCharge(kTenPerMinute, c.tat, c.now, c.delta), c.want) << c.name;
}

TEST(Peek, ReportsWithoutCharging) {
  // Tat 130 at now 100 is 30 s of backlog, which is 5 units used of 10, so 5 remain and the reset
  // is 30 s, while Tat itself is unchanged.
  WindowState s = Peek(kTenPerMinute, 130, 100);
  EXPECT_DOUBLE_EQ(s.Tat, 130);
  EXPECT_DOUBLE_EQ(s.Remaining, 5);
  EXPECT_DOUBLE_EQ(s.ResetSeconds, 30);
}

}  // namespace
}  // namespace gw::limits
