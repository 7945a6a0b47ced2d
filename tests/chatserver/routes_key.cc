#include "tests/chatserver/routes.h"

namespace vostrel::chatserver {

void AddKeyRoutes(std::vector<Route>&) {}

}  // namespace vostrel::chatserver
