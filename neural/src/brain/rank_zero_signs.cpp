/*
 * Rank 0 draws the signs and broadcasts them; a single draw is a fill of length one.
 */
#include "zelt/neural/brain/rank_zero_signs.hpp"

namespace zelt {

double RankZeroSigns::draw() {
  double sign = 0.0;
  fill({&sign, 1});
  return sign;
}

void RankZeroSigns::fill(std::span<double> signs) {
  if (comm_.rank() == 0) {
    for (double& sign : signs) sign = draw_sign();
  }
  comm_.broadcast(signs, 0);
}

}  // namespace zelt
