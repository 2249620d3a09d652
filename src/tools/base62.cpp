// MD5 here makes stable keys of texts, not a security check; the one-shot
// function is marked deprecated in OpenSSL 3 in favour of EVP.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "tools/tools.h"

namespace tarvex {
namespace {

constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

}  // namespace

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string n10to62(std::uint64_t value) {
    std::string out;
    do {
        out += kDigits[value % 62];
        value /= 62;
    } while (value > 0);
    std::reverse(out.begin(), out.end());
    return out;
}

std::string n16to62(std::string_view hex) {
    // Long division of the hexadecimal digits by 62, repeated: an MD5 digest
    // (128 bits) does not fit a machine word.
    std::vector<int> digits;
    for (char c : hex) {
        int v = hex_value(c);
        if (v < 0)
            throw std::invalid_argument("not a hexadecimal number: " + std::string(hex));
        digits.push_back(v);
    }
    if (digits.empty())
        throw std::invalid_argument("not a hexadecimal number: (empty)");
    std::string out;
    while (true) {
        std::vector<int> quotient;
        int remainder = 0;
        for (int d : digits) {
            int acc = remainder * 16 + d;
            int q = acc / 62;
            remainder = acc % 62;
            if (!quotient.empty() || q != 0)
                quotient.push_back(q);
        }
        out += kDigits[remainder];
        if (quotient.empty())
            break;
        digits = std::move(quotient);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::string md5_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 digest failed");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

std::string get_key(std::string_view text) {
    std::string key;
    append_key(key, text);
    return key;
}

void append_key(std::string& out, std::string_view text) {
    // n16to62(md5_hex(text)) without the texts: a tree listing takes a key
    // for every entry.
    // The library's one-shot MD5 rather than its EVP interface: OpenSSL 3
    // frees and allocates the digest state at every EVP init, which doubles
    // the cost of the digest of a path.
    unsigned char digest[MD5_DIGEST_LENGTH];
    ::MD5(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned __int128 value = 0;
    for (const unsigned char byte : digest)
        value = (value << 8) | byte;
    // Digits from the lowest up. 128-bit divisions are slow library calls:
    // take ten digits at a time (62^10 fits 64 bits) and divide those in
    // machine words.
    constexpr std::uint64_t kTenDigits = 839'299'365'868'340'224ULL;  // 62^10
    char reversed[24];
    std::size_t n = 0;
    while (value >= kTenDigits) {
        auto low = static_cast<std::uint64_t>(value % kTenDigits);
        value /= kTenDigits;
        for (int i = 0; i < 10; ++i, low /= 62)
            reversed[n++] = kDigits[low % 62];
    }
    auto low = static_cast<std::uint64_t>(value);
    do {
        reversed[n++] = kDigits[low % 62];
        low /= 62;
    } while (low > 0);
    out.append(std::make_reverse_iterator(reversed + n), std::make_reverse_iterator(reversed));
}

}  // namespace tarvex
