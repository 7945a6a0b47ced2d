#include "tests/chatserver/routes.h"

namespace vostrel::chatserver {

void AddAttachmentRoutes(std::vector<Route>&) {}

}  // namespace vostrel::chatserver
