/*
 * Turns the name=value output of one `test_sshd account` run into the account object that later
 * callers share. key_kind_name() also supplies the names under which the constructor looks up the
 * key files, so its strings must match what the script prints.
 */
#include "support/test_account.h"

#include "support/test_sshd_script.h"

namespace tarvex::test {

std::string_view key_kind_name(KeyKind kind) {
    switch (kind) {
        case KeyKind::kRsaPem:
            return "rsa_pem";
        case KeyKind::kEcdsaPem:
            return "ecdsa_pem";
        case KeyKind::kEd25519:
            return "ed25519";
        case KeyKind::kRsaOpenssh:
            return "rsa_openssh";
        case KeyKind::kRsaPkcs8:
            return "rsa_pkcs8";
        case KeyKind::kRsaPemPassphrase:
            return "rsa_pem_passphrase";
        case KeyKind::kEd25519Passphrase:
            return "ed25519_passphrase";
    }
    // Reached just by a value that is no enumerator, as each KeyKind returns from the switch.
    return "unknown";
}

bool is_passphrase_protected(KeyKind kind) {
    return kind == KeyKind::kRsaPemPassphrase || kind == KeyKind::kEd25519Passphrase;
}

const TestAccount& TestAccount::get() {
    // A throwing constructor leaves the static uninitialised, so the next
    // caller tries again and sees the same error text.
    static const TestAccount account;
    return account;
}

TestAccount::TestAccount() {
    auto values = run_test_sshd({"account"});
    user_ = required_value(values, "user");
    password_ = required_value(values, "password");
    passphrase_ = required_value(values, "passphrase");
    home_ = required_value(values, "home");
    // kRsaPem, for example, reads "key.rsa_pem". A kind left out of ALL_KEY_KINDS would make
    // key_path() throw from at().
    for (KeyKind kind : ALL_KEY_KINDS) {
        keys_[kind] = required_value(values, "key." + std::string(key_kind_name(kind)));
    }
}

}  // namespace tarvex::test
