#pragma once

// The window algorithm: GCRA (the generic cell rate algorithm), one number
// per counter.
//
// A counter with limit L over a window W drains at L/W per second. Its only
// state is the theoretical arrival time `tat`: the instant at which
// everything charged so far will have drained. A charge of c moves it to
// max(tat, now) + c*W/L and fits when that point is at most W ahead of now,
// that is when the charges still undrained, this one included, are at most
// L. So a burst of the whole limit is allowed at once and capacity returns
// continuously, with no edge at which a fixed window resets and lets twice
// the limit through.
//
// From the same state come the values a client is told:
//   - remaining: what could still be charged now, (W - (tat - now)) * L/W;
//   - reset: when the counter is empty again, tat - now;
//   - retry after (refused): when this charge would fit,
//     max(tat, now) + c*W/L - W - now.
// A charge larger than L never fits; its retry-after is the window itself.
//
// Settlement moves tat by (actual - reserved) * W/L, never below now (a
// counter cannot hold less than nothing). An under-estimate so pushes tat
// past the window and delays the next requests by exactly the overrun.
//
// Times are seconds on the store's clock as doubles. The same arithmetic
// runs inside the shared store's server-side script; keep the two in step.

namespace gw::limits {

// One counter's limit and window.
struct Window {
  double Limit = 0;    // L, > 0
  double Seconds = 0;  // W, > 0
};

// The result of offering one charge to one counter.
struct WindowState {
  bool Fits = false;
  double Tat = 0;                // the counter's state after the charge (unchanged when it does not fit)
  double Remaining = 0;          // >= 0
  double ResetSeconds = 0;       // >= 0
  double RetryAfterSeconds = 0;  // 0 when it fits
};

// Offers `cost` (>= 0) to a counter at `tat` (0: never charged) at `now`.
WindowState OfferCharge(const Window& w, double tat, double now, double cost);

// The counter's state after settling `delta` (may be negative) at `now`.
double AdjustCharge(const Window& w, double tat, double now, double delta);

// Remaining and reset of a counter without charging it.
WindowState Peek(const Window& w, double tat, double now);

}  // namespace gw::limits
