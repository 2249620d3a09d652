#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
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
    // n16to62(md5_hex(text)) without the texts: a tree listing takes a key
    // for every entry.
    // The digest is fetched once: EVP_md5() makes every init look the
    // provider up again, which costs more than the digest of a path. One
    // context per thread, reused, for the same reason.
    struct MdFree {
        void operator()(EVP_MD* md) const { EVP_MD_free(md); }
    };
    struct CtxFree {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    static const std::unique_ptr<EVP_MD, MdFree> md5(EVP_MD_fetch(nullptr, "MD5", nullptr));
    thread_local const std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!md5 || !ctx || EVP_DigestInit_ex(ctx.get(), md5.get(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 16)
        throw std::runtime_error("MD5 digest failed");
    unsigned __int128 value = 0;
    for (unsigned i = 0; i < len; ++i)
        value = (value << 8) | digest[i];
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
    return std::string(std::make_reverse_iterator(reversed + n), std::make_reverse_iterator(reversed));
}

}  // namespace tarvex
