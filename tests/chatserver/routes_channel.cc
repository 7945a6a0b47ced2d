#include "tests/chatserver/routes.h"

namespace vostrel::chatserver {

void AddChannelRoutes(std::vector<Route>&) {}

}  // namespace vostrel::chatserver
