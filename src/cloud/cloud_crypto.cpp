/*
 * Hashes data and passwords, draws random text and decodes form text for the account service.
 * Binary results from OpenSSL pass through one hex encoder, so a digest or random value comes out
 * as text of twice its byte length. libsodium makes and checks the password hashes and is started
 * before each use, so callers need no set-up order. Library failures are thrown as
 * std::runtime_error, while a wrong password is a plain false.
 */
#include "cloud/cloud_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <stdexcept>
#include <vector>

#include "server/http_message.h"
#include "tools/tools.h"

namespace tarvex {
namespace {

// High half first: byte 0x3f gives '3' (0x3f >> 4), then 'f' (0x3f & 15).
std::string to_hex(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return to_hex(digest, size);
}

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1)
        throw std::runtime_error("The secure random source failed");
    return to_hex(buffer.data(), buffer.size());
}

std::string hash_password(std::string_view password) {
    // sodium_init() gives 1 when the library already runs, so just a negative result is a failure.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot start");
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("Cannot hash the password (out of memory)");
    return out;
}

bool verify_password(const std::string& hash, std::string_view password) {
    if (hash.empty())
        return false;  // an account without a password (signs in through a provider)
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot start");
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::map<std::string, std::string> form_decode(std::string_view text) {
    std::map<std::string, std::string> fields;
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        // Without a further '&' the pair above took the whole rest, and the empty view ends the
        // loop.
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty())
            continue;
        const std::size_t eq = pair.find('=');
        // Splits at the first '=': "a=b=c" gives a the value "b=c", and a lone "a" gets an empty
        // value.
        fields[form_part_decode(pair.substr(0, eq))] =
            eq == std::string_view::npos ? std::string() : form_part_decode(pair.substr(eq + 1));
    }
    return fields;
}

}  // namespace tarvex
