#pragma once

#include <span>

namespace zelt {

// Where a strategy's perturbation signs come from: fair, independent draws of +1.0 or -1.0.
class SignSource {
 public:
  virtual ~SignSource() = default;
  virtual double draw() = 0;
  // The signs of one step, in order; a source may draw them together.
  virtual void fill(std::span<double> signs) {
    for (double& sign : signs) sign = draw();
  }
};

// Draws from the calling thread's generator, seeded from the operating system's entropy source on
// the thread's first draw and again after a fork, so that a child never repeats its parent's
// draws. Throws InternalError if the entropy source cannot be read.
class SystemSignSource final : public SignSource {
 public:
  double draw() override;
};

// SystemSignSource's draw, for callers without an object.
double draw_sign();

}  // namespace zelt
