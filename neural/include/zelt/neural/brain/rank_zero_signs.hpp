#pragma once

#include <span>

#include "zelt/distributed/communicator.hpp"
#include "zelt/neural/brain/coin.hpp"

namespace zelt {

// The perturbation signs of a step, drawn on rank 0 (from SystemSignSource) and broadcast, so that
// every rank takes the same step. Every rank must draw together. The communicator is lent.
class RankZeroSigns final : public SignSource {
 public:
  explicit RankZeroSigns(const distributed::Communicator& comm) : comm_(comm) {}

  double draw() override;
  void fill(std::span<double> signs) override;

 private:
  const distributed::Communicator& comm_;
};

}  // namespace zelt
