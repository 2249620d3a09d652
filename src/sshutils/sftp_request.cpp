/*
 * Carries one SFTP request to its reply in short turns under the connection's lock, waiting
 * between them with the lock released. A reply that comes too early, is too short or has another
 * id sets broken_, since requests and replies can then no longer be paired.
 */
#include <optional>
#include <stdexcept>

#include "sshutils/sftp_session.h"

namespace tarvex {

std::string SftpSession::round_trip(std::uint8_t type, const std::string& body) {
    // Unset until the request has gone out; later turns then only look for its reply and never
    // send it twice.
    std::optional<std::uint32_t> id;
    for (;;) {
        {
            SshConnection::Lock lk(*conn_);
            check(lk);
            // A write larger than the channel's window would wait under the
            // lock for the server; pump the connection until it has room.
            if (!id && ssh_channel_window_size(sftp_->channel) >= 9 + body.size())
                id = send_request(lk, type, body);
            if (auto reply = read_reply(lk)) {
                if (!id) {
                    broken_ = true;
                    throw std::runtime_error("Bad SFTP reply");
                }
                if (reply->size() < 5) {
                    broken_ = true;
                    throw std::runtime_error("Bad SFTP reply");
                }
                const auto* u = reinterpret_cast<const unsigned char*>(reply->data() + 1);
                const std::uint32_t got = (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) |
                                          (std::uint32_t{u[2]} << 8) | u[3];
                if (got != *id) {
                    broken_ = true;
                    throw std::runtime_error("Bad SFTP reply");
                }
                return std::move(*reply);
            }
        }
        // Reached with the lock released, so other users of the connection can go on.
        wait_for_reply();
    }
}

}  // namespace tarvex
