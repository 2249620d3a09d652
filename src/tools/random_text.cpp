#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

#include "tools/tools.h"

namespace tarvex {
namespace {

// Draws each symbol uniformly by rejecting bytes past the largest multiple of
// the alphabet's size, so no symbol is favoured.
std::string random_from(std::string_view alphabet, std::size_t size) {
    const unsigned limit = 256 - (256 % alphabet.size());
    std::string out;
    out.reserve(size);
    std::vector<unsigned char> buf(64);
    while (out.size() < size) {
        if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
            throw std::runtime_error("the secure random source failed");
        }
        for (unsigned char b : buf) {
            if (b >= limit)
                continue;
            out += alphabet[b % alphabet.size()];
            if (out.size() == size)
                break;
        }
    }
    return out;
}

}  // namespace

std::string getRandomString(std::size_t size) {
    return random_from("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", size);
}

std::string getRandomLowers(std::size_t size) {
    return random_from("abcdefghijklmnopqrstuvwxyz0123456789", size);
}

}  // namespace tarvex
