/*
 * Gives an address its text form; streaming reuses String(), so both forms match.
 */
#include "client/crypto/crypto.h"

#include <ostream>

namespace vostrel::crypto {

std::string Address::String() const { return UserID + "." + std::to_string(DeviceID); }

std::ostream& operator<<(std::ostream& os, const Address& a) { return os << a.String(); }

}  // namespace vostrel::crypto
