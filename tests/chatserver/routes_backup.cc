#include "tests/chatserver/routes.h"

namespace vostrel::chatserver {

void AddBackupRoutes(std::vector<Route>&) {}

}  // namespace vostrel::chatserver
