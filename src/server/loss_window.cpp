/*
 * Keeps counts in a ring of ten one-second buckets: an add goes to the slot of the current second
 * modulo ten, and a read sums the buckets recent enough to count. No timer expires anything; an
 * outdated bucket is skipped by readers and emptied when its slot is next written. One mutex
 * covers the buckets and the time source.
 */
#include "server/loss_window.h"

#include "server/status_math.h"

namespace velmora {

LossWindow::LossWindow(NowFn now) : now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {}

void LossWindow::set_clock(NowFn now) {
  std::lock_guard lk(mu_);
  now_ = now ? std::move(now) : NowFn([] { return Clock::now(); });
}

std::int64_t LossWindow::second_now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
}

LossWindow::Bucket& LossWindow::bucket_for(std::int64_t second) {
  auto slot = second % kBuckets;
  // The remainder of a negative second is negative: -3 gives -3, moved here to slot 7.
  if (slot < 0) slot += kBuckets;
  auto& b = buckets_[static_cast<std::size_t>(slot)];
  // Seconds 12 and 22 share slot 2, so the first count at 22 discards those of 12.
  if (b.second != second) b = Bucket{second, 0, 0};
  return b;
}

void LossWindow::add_sent(std::int64_t n) {
  std::lock_guard lk(mu_);
  bucket_for(second_now()).sent += n;
}

void LossWindow::add_lost(std::int64_t n) {
  std::lock_guard lk(mu_);
  bucket_for(second_now()).lost += n;
}

LossWindow::Totals LossWindow::totals() const {
  std::lock_guard lk(mu_);
  const auto now = second_now();
  Totals t;
  // The current second and the nine before it; a bucket still holding an older second is stale.
  for (const auto& b : buckets_) {
    if (b.second < 0 || b.second > now || now - b.second >= kBuckets) continue;
    t.sent += b.sent;
    t.lost += b.lost;
  }
  return t;
}

double LossWindow::loss_pct() const {
  // Both figures come from one locked snapshot, so the ratio never mixes two moments.
  const auto t = totals();
  return status::pct(t.lost, t.sent + t.lost);
}

std::int64_t LossWindow::sent() const { return totals().sent; }
std::int64_t LossWindow::lost() const { return totals().lost; }

void LossWindow::reset() {
  std::lock_guard lk(mu_);
  buckets_.fill(Bucket{});
}

}  // namespace velmora
