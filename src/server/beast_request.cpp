/*
 * Copies a parsed Beast message into the routes' own request type, taking the body by move, so the
 * caller must not use the message's body afterwards.
 */
#include "server/beast_request.h"

namespace tarvex {

HttpRequest from_beast_request(boost::beast::http::request<boost::beast::http::string_body>&& message,
                               std::string peer_address) {
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    // The split comes before decoding, so "/a%3Fb?c" gives the path "/a?b" and the query "c".
    const std::size_t question = request.target.find('?');
    request.path = percent_decode_path(std::string_view(request.target).substr(0, question));
    if (question != std::string::npos)
        request.query = request.target.substr(question + 1);
    request.version = message.version();
    for (const auto& field : message)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    request.peer_address = std::move(peer_address);
    return request;
}

}  // namespace tarvex
