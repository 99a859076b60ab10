#pragma once

namespace zelt {

// An amplitude: real part, then imaginary part, two 64-bit floats.
struct Complex {
  double re = 0.0;
  double im = 0.0;
};

static_assert(sizeof(Complex) == 16);

}  // namespace zelt
