#include "tests/chatserver/routes.h"

namespace vostrel::chatserver {

void AddWorkspaceRoutes(std::vector<Route>&) {}

}  // namespace vostrel::chatserver
