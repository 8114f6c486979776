#pragma once

#include <memory>

#include "base/async/task.h"
#include "platform/authentication.h"

namespace tevano {

// Signs in anonymously unless somebody is signed in. A refusal of the authentication service
// becomes AudioSourceException with the adapter's sign-in text; other failures pass unchanged.
Task<void> ensureSignedIn(std::shared_ptr<Authentication> auth);

}  // namespace tevano
