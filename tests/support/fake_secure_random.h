#pragma once

#include <cstddef>
#include <stdexcept>
#include <vector>

#include "platform/secure_random.h"

namespace tevano::testing {

// A deterministic random source: the scripted numbers first, in order, then a fixed
// pseudo-random sequence. A scripted number must fit the asked range.
class FakeSecureRandom final : public SecureRandom {
 public:
  FakeSecureRandom() = default;
  explicit FakeSecureRandom(std::vector<unsigned> script) : script_(std::move(script)) {}

  unsigned nextInt(unsigned long long maxExclusive) override {
    if (maxExclusive == 0) throw std::invalid_argument("empty range");
    ++draws_;
    if (next_ < script_.size()) {
      auto value = script_[next_++];
      if (value >= maxExclusive) throw std::out_of_range("scripted number out of range");
      return value;
    }
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>((state_ >> 33) % maxExclusive);
  }

  void script(std::vector<unsigned> numbers) {
    script_ = std::move(numbers);
    next_ = 0;
  }
  std::size_t draws() const { return draws_; }

 private:
  std::vector<unsigned> script_;
  std::size_t next_ = 0;
  std::size_t draws_ = 0;
  unsigned long long state_ = 0x5eed;
};

}  // namespace tevano::testing
