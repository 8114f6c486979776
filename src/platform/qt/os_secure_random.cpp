#include "platform/qt/os_secure_random.h"

#include <QRandomGenerator>
#include <cstdint>
#include <stdexcept>

namespace tevano {

unsigned OsSecureRandom::nextInt(unsigned long long maxExclusive) {
  constexpr std::uint64_t kRange = 1ULL << 32;
  if (maxExclusive == 0 || maxExclusive > kRange) {
    throw std::invalid_argument("the bound of a random integer must lie in 1..2^32");
  }
  auto* generator = QRandomGenerator::system();
  // Values at or above the largest multiple of the bound would favour small results.
  const std::uint64_t limit = kRange - kRange % maxExclusive;
  while (true) {
    const std::uint64_t draw = generator->generate();
    if (draw < limit) return static_cast<unsigned>(draw % maxExclusive);
  }
}

}  // namespace tevano
