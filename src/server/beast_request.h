#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

#include "server/http_message.h"

namespace tarvex {

// A request as Beast's parser read it, in the routes' form: the target split
// into its percent-decoded path and its query, the headers in their order,
// the body moved over. `peer_address` is the connection's remote address.
// Any thread.
HttpRequest from_beast_request(boost::beast::http::request<boost::beast::http::string_body>&& message,
                               std::string peer_address);

}  // namespace tarvex
