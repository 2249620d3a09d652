#include "sshutils/ssh_connect.h"

#include "consts/consts.h"
#include "sshutils/shell_text.h"
#include "sshutils/ssh_key.h"
#include "tools/log.h"
#include "tools/tools.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace tarvex {

namespace {

// An empty string counts as not given, just like a missing value.
bool has_text(const std::optional<std::string>& value) {
    return value && !value->empty();
}

// The server refused the credential itself.
class LoginRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Frees a session that never became an SshConnection.
struct SessionGuard {
    // open_connection sets this to null once an SshConnection holds the session; the destructor
    // then does nothing. Until that point, any throw disconnects and frees the session here.
    ssh_session session;
    ~SessionGuard() {
        if (session) {
            ssh_disconnect(session);
            ssh_free(session);
        }
    }
};

// libssh can return an empty text, in which case the fallback keeps the message from being blank.
std::string session_error(ssh_session session, const char* fallback) {
    const char* text = ssh_get_error(session);
    return text && *text ? text : fallback;
}

// Writes the host as known_hosts does: "example" for port 22, but "[example]:2222" for port 2222,
// so the user can find the entry.
std::string host_label(const std::string& host, int port) {
    return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

// libssh has no text for a changed host key; this one names the host and
// what it presents now.
std::string changed_key_text(ssh_session session, const std::string& host, int port) {
    std::string text = "Host key verification failed: the host key of " + host_label(host, port) +
                       " does not match the one in known_hosts";
    // The key details are an addition: if the key cannot be read, the text above is returned
    // without them.
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) == SSH_OK && key) {
        unsigned char* hash = nullptr;
        size_t hash_len = 0;
        std::string fingerprint;
        if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) == 0) {
            char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_len);
            if (fp) {
                fingerprint = fp;
                // The fingerprint text, the hash and the key are separate libssh allocations, each
                // with a release function of its own.
                ssh_string_free_char(fp);
            }
            ssh_clean_pubkey_hash(&hash);
        }
        const char* type = ssh_key_type_to_char(ssh_key_type(key));
        text += "; it now presents a " + std::string(type ? type : "unknown") + " key " + fingerprint;
        ssh_key_free(key);
    }
    return text;
}

// Returns when the login may go ahead and throws otherwise. It needs a connected session, since
// the server's key is known only after the key exchange.
void check_host_key(ssh_session session, const std::string& host, int port) {
    switch (ssh_session_is_known_server(session)) {
        case SSH_KNOWN_HOSTS_OK:
            return;
        case SSH_KNOWN_HOSTS_UNKNOWN:
        case SSH_KNOWN_HOSTS_NOT_FOUND:
            // A host with no entry, or a missing known_hosts file, is accepted and its key is
            // recorded, so that later connections are compared with it. If the key cannot be
            // written, the connection is given up.
            if (ssh_session_update_known_hosts(session) != SSH_OK)
                throw std::runtime_error(session_error(session, "Cannot update known_hosts"));
            return;
        case SSH_KNOWN_HOSTS_CHANGED:
        // OTHER means that known_hosts has a key of another type for this host. It is refused like
        // a changed key, and nothing is written.
        case SSH_KNOWN_HOSTS_OTHER:
            throw std::runtime_error(changed_key_text(session, host, port));
        case SSH_KNOWN_HOSTS_ERROR:
        default:
            throw std::runtime_error(session_error(session, "Cannot check the host key"));
    }
}

std::shared_ptr<SshConnection> open_connection(const std::string& host, const std::string& user, int port,
                                               const std::optional<std::string>& password,
                                               const std::optional<std::string>& private_key,
                                               const std::optional<std::string>& passphrase) {
    ssh_init();
    SessionGuard guard{ssh_new()};
    ssh_session s = guard.session;
    if (!s)
        throw std::runtime_error("Cannot create an SSH session");
    const std::string ssh_dir = home_dir() + "/.ssh";
    const std::string known_hosts = ssh_dir + "/known_hosts";
    std::error_code ec;
    if (!std::filesystem::exists(ssh_dir, ec)) {
        std::filesystem::create_directories(ssh_dir, ec);
        std::filesystem::permissions(ssh_dir, std::filesystem::perms::owner_all, ec);
    }
    const long timeout_s = 10;
    const int nodelay = 1;
    const bool process_config = false;
    ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout_s);
    ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay);
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
    ssh_options_set(s, SSH_OPTIONS_SSH_DIR, ssh_dir.c_str());
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str());

    if (ssh_connect(s) != SSH_OK)
        throw std::runtime_error(session_error(s, "Cannot connect"));
    // libssh opens its socket without SOCK_CLOEXEC.
    set_close_on_exec(ssh_get_fd(s));
    check_host_key(s, host, port);

    int rc;
    if (has_text(password)) {
        rc = ssh_userauth_password(s, nullptr, password->c_str());
    } else {
        SshKey key = get_ssh_key_from_file(*private_key, passphrase);
        rc = ssh_userauth_publickey(s, nullptr, key.get());
    }
    if (rc != SSH_AUTH_SUCCESS) {
        if (rc == SSH_AUTH_PARTIAL)
            throw std::runtime_error("Authentication incomplete: the server asks for more");
        if (rc == SSH_AUTH_DENIED)
            throw LoginRefused(session_error(s, "Authentication failed"));
        throw std::runtime_error(session_error(s, "Authentication failed"));
    }
    auto conn = std::make_shared<SshConnection>(s);
    guard.session = nullptr;
    return conn;
}

// The whole text must be one number that fits an int: "22" passes, while "", "22x" and "+22" fail.
// out may be changed even on failure, as "22x" stores 22, so use it only after true.
bool parse_int(std::string_view text, int& out) {
    if (text.empty())
        return false;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), out);
    return err == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string local_login_name() {
    for (const char* name : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return value;
    }
    // getpwuid_r puts the strings that pw points to into this buffer; the name is copied into the
    // returned string before the buffer goes.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found)
        return found->pw_name;
    return std::to_string(getuid());
}

std::string create_ssh_string(const std::string& hostname, const std::optional<std::string>& username,
                              const nlohmann::json& port) {
    const std::string user = has_text(username) ? *username : local_login_name();
    // Port 22 stands unless port is a non-empty string or a non-zero number. A string is copied
    // unchecked; parse_ssh_connection_string does the range check.
    std::string port_text = "22";
    if (port.is_string() && !port.get<std::string>().empty())
        port_text = port.get<std::string>();
    else if (port.is_number() && port.dump() != "0" && port.dump() != "0.0")
        port_text = port.dump();
    return "ssh://" + user + "@" + hostname + ":" + port_text;
}

SshAddress parse_ssh_connection_string(const std::string& text) {
    static constexpr std::string_view prefix = "ssh://";
    if (!text.starts_with(prefix))
        throw std::invalid_argument("Invalid SSH connection string");
    const std::string rest = text.substr(prefix.size());
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto at = rest.find('@', start);
        pieces.push_back(rest.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            break;
        start = at + 1;
    }
    SshAddress out;
    std::string host_port;
    if (pieces.size() == 2) {
        out.user = pieces[0];
        host_port = pieces[1];
    } else {
        out.user = local_login_name();
        host_port = pieces[0];
    }
    const auto colon = host_port.find(':');
    if (colon == std::string::npos) {
        out.host = host_port;
        return out;
    }
    // A second colon is refused, so a bare IPv6 address cannot be given in this form.
    if (host_port.find(':', colon + 1) != std::string::npos)
        throw std::invalid_argument("Invalid SSH connection string: more than one ':' in '" + host_port +
                                    "'");
    out.host = host_port.substr(0, colon);
    const std::string port_text = host_port.substr(colon + 1);
    // A number outside the port range would reach the socket cut to 16 bits,
    // that is another port than the one written.
    if (!parse_int(trim(port_text), out.port) || out.port < 1 || out.port > 65535)
        throw std::invalid_argument("Invalid port in SSH connection string: '" + port_text + "'");
    return out;
}

std::string expand_home(const std::string& path) {
    // "~/a" becomes the home directory plus "/a", as substr(1) keeps the slash. A form such as
    // "~ann/a" is returned unchanged.
    if (path == "~" || path.starts_with("~/"))
        return home_dir() + path.substr(1);
    return path;
}

std::optional<std::string> default_private_key() {
    // The order is the preference: the first file that exists is returned, without being opened or
    // checked as a key.
    for (const char* name : {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"}) {
        const std::string path = home_dir() + "/.ssh/" + name;
        std::error_code ec;
        if (std::filesystem::exists(path, ec))
            return path;
    }
    return std::nullopt;
}

ConnectResult create_ssh_connection(const std::string& hostname, const std::optional<std::string>& username,
                                    const nlohmann::json& port, const std::optional<std::string>& password,
                                    const std::optional<std::string>& private_key,
                                    const std::optional<std::string>& passphrase) {
    const long long port_value = intget(port, 22).value_or(22);
    // Outside the port range the number would reach the socket cut to 16
    // bits: another port than the one the server record gives.
    if (port_value < 0 || port_value > 65535)
        throw std::invalid_argument("Invalid port: " + std::to_string(port_value));
    const int port_number = static_cast<int>(port_value);
    const std::string user = has_text(username) ? *username : local_login_name();
    if (!has_text(password) && !has_text(private_key))
        throw std::invalid_argument("No password or private key provided");
    try {
        return {open_connection(hostname, user, port_number, password, private_key, passphrase), {}};
    } catch (const LoginRefused& e) {
        std::cerr << "create_ssh_connection " << user << "@" << hostname << ":" << port_number
                  << " refused: " << e.what() << std::endl;
        TX_LOG_ERROR("create_ssh_connection", hostname, port_number, std::string(e.what()));
        return {nullptr, e.what(), true};
    } catch (const std::exception& e) {
        std::cerr << "create_ssh_connection " << user << "@" << hostname << ":" << port_number
                  << " failed: " << e.what() << std::endl;
        TX_LOG_ERROR("create_ssh_connection", hostname, port_number, std::string(e.what()));
        return {nullptr, e.what()};
    }
}

}  // namespace tarvex
