#pragma once
// What the process knows of its user from the environment.

#include <string>

namespace vostrel {

// The user's home folder: $HOME when it is an absolute path, else the password database's entry
// for the real user id; empty when neither names one.
std::string HomeFolder();

}  // namespace vostrel
