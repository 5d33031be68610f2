// The compiled part of Asio's TLS streams (the rest of Asio and Beast is compiled in tools/http/asio-src);
// wss:// connections are its only user.
#include <boost/asio/ssl/impl/src.hpp>
