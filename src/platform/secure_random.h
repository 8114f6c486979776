#pragma once

namespace tevano {

// Random numbers from the operating system's cryptographic generator.
class SecureRandom {
 public:
  virtual ~SecureRandom() = default;
  // A uniformly drawn integer from 0 to maxExclusive - 1 (maxExclusive from 1 to 2^32).
  virtual unsigned nextInt(unsigned long long maxExclusive) = 0;
};

}  // namespace tevano
