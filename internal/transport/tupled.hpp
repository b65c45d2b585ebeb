// The completion token of the transport's coroutines: an operation's error
// comes back as a value beside its result instead of as an exception.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::transport {

inline constexpr auto tupled = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace korvane::transport
