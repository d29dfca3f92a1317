#include "limits/window.h"

#include <algorithm>

namespace gw::limits {

namespace {

// Charges add in floating point; a sum that should land exactly on the
// window may exceed it by rounding. The slack is far below a token.
constexpr double kSlack = 1e-9;

double remainingAt(const Window& w, double base, double now) {
  return std::max(0.0, (w.Seconds - (base - now)) * w.Limit / w.Seconds);
}

}  // namespace

WindowState OfferCharge(const Window& w, double tat, double now, double cost) {
  const double base = std::max(tat, now);
  const double next = base + cost * w.Seconds / w.Limit;
  WindowState s;
  if (next - now <= w.Seconds + kSlack) {
    s.Fits = true;
    s.Tat = next;
    s.Remaining = remainingAt(w, next, now);
    s.ResetSeconds = next - now;
    return s;
  }
  s.Tat = tat;
  s.Remaining = remainingAt(w, base, now);
  s.ResetSeconds = base - now;
  s.RetryAfterSeconds = cost > w.Limit ? w.Seconds : next - w.Seconds - now;
  return s;
}

double AdjustCharge(const Window& w, double tat, double now, double delta) {
  return std::max(std::max(tat, now) + delta * w.Seconds / w.Limit, now);
}

WindowState Peek(const Window& w, double tat, double now) {
  const double base = std::max(tat, now);
  WindowState s;
  s.Fits = true;
  s.Tat = tat;
  s.Remaining = remainingAt(w, base, now);
  s.ResetSeconds = base - now;
  return s;
}

}  // namespace gw::limits
