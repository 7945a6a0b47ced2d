#include "tests/chatserver/routes.h"

namespace vostrel::chatserver {

void AddDeviceLinkRoutes(std::vector<Route>&) {}

}  // namespace vostrel::chatserver
