#pragma once

#include <libssh/libssh.h>

#include <optional>
#include <string>

namespace tarvex {

// An owned libssh key. Not shared between threads while it is being used.
class SshKey {
  public:
    explicit SshKey(ssh_key key) : key_(key) {}
    ~SshKey() { ssh_key_free(key_); }
    SshKey(SshKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
    SshKey& operator=(SshKey&& other) noexcept;
    SshKey(const SshKey&) = delete;
    SshKey& operator=(const SshKey&) = delete;

    ssh_key get() const { return key_; }
    // "ssh-rsa", "ecdsa-sha2-nistp256", "ssh-ed25519", ...
    std::string type_name() const;

  private:
    ssh_key key_;
};

// Loads a private key file. A leading "~" is the home folder. The kind is
// recognised from the PEM label (RSA, DSA, EC, OPENSSH, and PKCS#8's plain or
// ENCRYPTED PRIVATE KEY); the OpenSSH container is loaded as whatever kind it
// holds. Throws std::runtime_error: "Unsupported key type" for text without a
// private key label, the file system's text for a missing or unreadable file,
// the loader's text for a wrong pass phrase or a damaged key. Any thread.
SshKey get_ssh_key_from_file(const std::string& path, const std::optional<std::string>& passphrase);

// The same recognition for key text held in memory, without a pass phrase.
SshKey get_ssh_key_from_data(const std::string& text);

}  // namespace tarvex
