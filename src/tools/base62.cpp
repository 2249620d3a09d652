#include <openssl/evp.h>

#include <algorithm>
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
    // One digest context per thread, reused: making one per call costs more
    // than the digest of a path.
    struct CtxFree {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    thread_local const std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 16)
        throw std::runtime_error("MD5 digest failed");
    unsigned __int128 value = 0;
    for (unsigned i = 0; i < len; ++i)
        value = (value << 8) | digest[i];
    std::string out;
    do {
        out += kDigits[static_cast<std::size_t>(value % 62)];
        value /= 62;
    } while (value > 0);
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace tarvex
