#pragma once

#include "platform/secure_random.h"

namespace tevano {

// The operating system's cryptographic generator (getrandom on Linux, the system RNG on
// Windows, through QRandomGenerator::system()). Draws are exactly uniform (rejection sampling).
class OsSecureRandom final : public SecureRandom {
 public:
  // Throws std::invalid_argument for a bound of 0 or above 2^32.
  unsigned nextInt(unsigned long long maxExclusive) override;
};

}  // namespace tevano
