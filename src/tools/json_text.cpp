/*
 * Converts between JSON trees and several text forms, and holds the Base64 helpers. Reply and
 * spaced text share write_json, steered by a Form, and leave scalars to the library's dump so that
 * escaping stays the same. raw_json wraps ready-made text in a tagged binary value, which
 * write_json copies out unchanged, so that text must already be valid JSON.
 */
#include "tools/json_text.h"
#include "tools/json_tree_builder.h"

#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>

namespace tarvex {
namespace {

using ojson = nlohmann::ordered_json;

// The binary subtype that marks a raw_json value.
constexpr std::uint64_t kRawJsonSubtype = 0x74;

bool is_raw(const ojson& v) {
    return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRawJsonSubtype;
}

bool holds_raw(const ojson& v) {
    if (is_raw(v))
        return true;
    if (v.is_structured())
        for (const auto& item : v)
            if (holds_raw(item))
                return true;
    return false;
}

// How a text form separates items and keys, and whether it escapes every
// character outside ASCII.
struct Form {
    std::string_view item_separator;
    std::string_view key_separator;
    bool ensure_ascii;
};
constexpr Form kSpaced{", ", ": ", true};
constexpr Form kReply{",", ":", false};

// Invalid UTF-8 is replaced here instead of making dump throw.
std::string scalar_text(const ojson& v, const Form& form) {
    return v.dump(-1, ' ', form.ensure_ascii, ojson::error_handler_t::replace);
}

void write_json(const ojson& v, const Form& form, std::string& out) {
    if (is_raw(v)) {
        out.append(v.get_binary().begin(), v.get_binary().end());
    } else if (v.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : v.items()) {
            if (!first)
                out += form.item_separator;
            first = false;
            // Wrapping the key in a JSON value gives it the same quotes and escapes as a string
            // value.
            out += scalar_text(ojson(key), form);
            out += form.key_separator;
            write_json(item, form, out);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first)
                out += form.item_separator;
            first = false;
            write_json(item, form, out);
        }
        out += ']';
    } else {
        out += scalar_text(v, form);
    }
}

}  // namespace

ojson raw_json(std::string_view text) {
    return ojson::binary(ojson::binary_t::container_type(text.begin(), text.end()), kRawJsonSubtype);
}

std::string to_reply_text(const ojson& value) {
    // Without raw values the library writes the whole tree in one call, with the same result as
    // write_json.
    if (!holds_raw(value))
        return scalar_text(value, kReply);
    std::string out;
    write_json(value, kReply, out);
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    // Most names and paths need no escape and are copied as they are; the
    // rest go through the library's writer, so both forms stay the same.
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes above 0x7f may belong to invalid UTF-8, so the library must see them. Nothing has
        // been appended yet at this point, so the text is written once.
        if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
            out += scalar_text(ojson(std::string(text)), kReply);
            return;
        }
    }
    out += '"';
    out.append(text);
    out += '"';
}

std::string to_spaced_json(const ojson& value) {
    std::string out;
    write_json(value, kSpaced, out);
    return out;
}

std::string to_sorted_compact_json(const ojson& value) {
    // nlohmann::json keeps object keys in a std::map, so converting sorts them
    // by their UTF-8 bytes, which is code point order.
    nlohmann::json sorted = value;
    return sorted.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

ojson parse_json_or_discarded(std::string_view text) {
    JsonTreeBuilder builder;
    // The parse fails on bad syntax, on text after the value and when the builder refuses the
    // depth; the partly built tree is then dropped with the builder.
    if (!ojson::sax_parse(text, &builder))
        return ojson(ojson::value_t::discarded);
    return builder.take();
}

std::string base64_encode(std::string_view bytes) {
    // Each started group of three bytes gives four characters, so 5 bytes need 4 * (7 / 3) = 8.
    // EVP_EncodeBlock also writes a zero after them, which falls on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string base64_decode(std::string_view text) {
    if (text.size() % 4 != 0)
        throw std::invalid_argument("not Base64: length is not a multiple of 4");
    std::string out(3 * (text.size() / 4), '\0');
    int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        throw std::invalid_argument("not Base64");
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t len = static_cast<std::size_t>(n);
    // "TQ==" is counted as 3 bytes, and its two padding signs bring that down to the 1 real byte
    // "M".
    if (!text.empty() && text.back() == '=')
        --len;
    if (text.size() >= 2 && text[text.size() - 2] == '=')
        --len;
    out.resize(len);
    return out;
}

}  // namespace tarvex
