#pragma once

#include "base/change_notifier.h"

namespace tevano {

// Offered beside MusicVm and PlayerVm on the player route; it holds nothing, since every
// announcement is handled by PlayerVm.
class AnnouncementVm final : public ChangeNotifier {
 public:
  AnnouncementVm();
};

}  // namespace tevano
