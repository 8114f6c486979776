/*
 * Defines AnnouncementVm's default constructor; the type holds no state.
 */
#include "app/vm/announcement_vm.h"

namespace tevano {

AnnouncementVm::AnnouncementVm() = default;

}  // namespace tevano
