/*
 * Holds the single root navigator key, made once and shared.
 */
#include "app/router/app_routes.h"

namespace tevano {

NavigatorKey& rootNavigatorKey() {
  static NavigatorKey key("root");
  return key;
}

}  // namespace tevano
