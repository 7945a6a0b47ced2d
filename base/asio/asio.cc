// Boost.Asio and Boost.Beast are compiled once, here (separate compilation); every other file
// includes their headers with the *_SEPARATE_COMPILATION macros set by this target.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
