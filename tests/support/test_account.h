#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace tarvex::test {

// The client key files the test login accepts, one per format a user may
// bring. The passphrase-protected ones open with TestAccount::passphrase().
enum class KeyKind {
    kRsaPem,             // "BEGIN RSA PRIVATE KEY" (ssh-keygen -m PEM)
    kEcdsaPem,           // "BEGIN EC PRIVATE KEY", P-256
    kEd25519,            // OpenSSH container
    kRsaOpenssh,         // OpenSSH container, ssh-keygen's default
    kRsaPkcs8,           // "BEGIN PRIVATE KEY" (ssh-keygen -m PKCS8)
    kRsaPemPassphrase,   // encrypted PEM, decrypted by OpenSSL
    kEd25519Passphrase,  // OpenSSH container with bcrypt KDF, decrypted by libssh
};

inline constexpr std::array<KeyKind, 7> ALL_KEY_KINDS = {
    KeyKind::kRsaPem,   KeyKind::kEcdsaPem,         KeyKind::kEd25519,           KeyKind::kRsaOpenssh,
    KeyKind::kRsaPkcs8, KeyKind::kRsaPemPassphrase, KeyKind::kEd25519Passphrase,
};

// The name test_sshd and the Python harness use for `kind`, e.g. "rsa_pem".
std::string_view key_kind_name(KeyKind kind);

bool is_passphrase_protected(KeyKind kind);

// The throwaway system user that every test sshd serves, with its password
// and client keys. Made once per machine by `test_sshd account` (as root; it
// creates the user and caches the keys under /tmp/tarvex-test-keys) and read
// once per process. Immutable after get(); any thread may read it.
class TestAccount {
  public:
    // Throws std::runtime_error when the account cannot be set up.
    static const TestAccount& get();

    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    const std::string& passphrase() const { return passphrase_; }
    const std::filesystem::path& home() const { return home_; }
    // A 0600 file owned by root.
    const std::filesystem::path& key_path(KeyKind kind) const { return keys_.at(kind); }

  private:
    TestAccount();

    std::string user_;
    std::string password_;
    std::string passphrase_;
    std::filesystem::path home_;
    std::map<KeyKind, std::filesystem::path> keys_;
};

}  // namespace tarvex::test
