#include "sshutils/ssh_key.h"

#include "consts/consts.h"

#include <libssh/callbacks.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace tarvex {

namespace {

// libssh reports why a key did not load only through its log callback, which
// is process-wide; each thread that loads a key collects those lines here.
thread_local std::string* key_log_capture = nullptr;

void on_libssh_log(int /*priority*/, const char* /*function*/, const char* buffer, void* /*userdata*/) {
    if (key_log_capture && buffer) {
        if (!key_log_capture->empty())
            *key_log_capture += "; ";
        *key_log_capture += buffer;
    }
}

void install_log_callback() {
    static std::once_flag once;
    std::call_once(once, [] {
        ssh_init();
        ssh_set_log_callback(on_libssh_log);
        ssh_set_log_level(SSH_LOG_WARN);
    });
}

// Supplies the pass phrase, or refuses at once: without a callback OpenSSL
// would ask on the terminal for an encrypted PEM key.
int passphrase_callback(const char* /*prompt*/, char* buf, size_t len, int /*echo*/, int /*verify*/,
                        void* userdata) {
    const auto* passphrase = static_cast<const std::optional<std::string>*>(userdata);
    if (!passphrase || !passphrase->has_value() || (*passphrase)->size() + 1 > len)
        return -1;
    std::memcpy(buf, (*passphrase)->c_str(), (*passphrase)->size() + 1);
    return 0;
}

bool holds_private_key(std::string_view text) {
    static constexpr std::array<std::string_view, 6> labels = {
        "-----BEGIN RSA PRIVATE KEY-----",       "-----BEGIN DSA PRIVATE KEY-----",
        "-----BEGIN EC PRIVATE KEY-----",        "-----BEGIN OPENSSH PRIVATE KEY-----",
        "-----BEGIN ENCRYPTED PRIVATE KEY-----", "-----BEGIN PRIVATE KEY-----"};
    for (auto label : labels) {
        if (text.find(label) != std::string_view::npos)
            return true;
    }
    return false;
}

SshKey import_key(const std::string& text, const std::optional<std::string>& passphrase) {
    if (!holds_private_key(text))
        throw std::runtime_error("Unsupported key type");
    install_log_callback();
    std::string log;
    key_log_capture = &log;
    ssh_key key = nullptr;
    const int rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase ? passphrase->c_str() : nullptr,
                                                 passphrase_callback,
                                                 const_cast<std::optional<std::string>*>(&passphrase), &key);
    key_log_capture = nullptr;
    if (rc != SSH_OK || !key) {
        if (key)
            ssh_key_free(key);
        if (log.empty())
            log = passphrase ? "wrong pass phrase or damaged key" : "the key is encrypted or damaged";
        throw std::runtime_error("Cannot load the private key: " + log);
    }
    return SshKey(key);
}

}  // namespace

SshKey& SshKey::operator=(SshKey&& other) noexcept {
    if (this != &other) {
        ssh_key_free(key_);
        key_ = other.key_;
        other.key_ = nullptr;
    }
    return *this;
}

std::string SshKey::type_name() const {
    const char* name = ssh_key_type_to_char(ssh_key_type(key_));
    return name ? name : "unknown";
}

SshKey get_ssh_key_from_file(const std::string& path, const std::optional<std::string>& passphrase) {
    std::string full = path;
    if (full == "~" || full.starts_with("~/"))
        full = home_dir() + full.substr(1);
    std::ifstream in(full, std::ios::binary);
    if (!in)
        throw std::runtime_error(std::string(std::strerror(errno)) + ": '" + full + "'");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw std::runtime_error(std::string(std::strerror(errno)) + ": '" + full + "'");
    return import_key(text.str(), passphrase && !passphrase->empty() ? passphrase : std::nullopt);
}

SshKey get_ssh_key_from_data(const std::string& text) {
    return import_key(text, std::nullopt);
}

}  // namespace tarvex
