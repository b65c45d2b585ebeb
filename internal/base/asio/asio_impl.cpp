// Compiles Boost.Asio (with its SSL support) and Beast once for the whole
// project; every other translation unit sees only their declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
