// Compiles a pattern with PCRE2, runs it once over the subject and cuts out the matched span.
// Nothing is kept between calls, and the deleters free the PCRE2 objects on return and on throw
// alike. The code unit width must be defined before pcre2.h, as it selects the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "scheduler/user_regex.h"

#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace tarvex {
namespace {

constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;

std::string pcre2_text(int code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(code, buffer, sizeof buffer);
    return reinterpret_cast<const char*>(buffer);
}

struct CodeDeleter {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
struct MatchContextDeleter {
    void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};

}  // namespace

std::optional<std::string> regex_first_match(const std::string& pattern, const std::string& subject) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_MATCH_INVALID_UTF lets a subject with broken UTF-8 be searched instead of refused.
    std::unique_ptr<pcre2_code, CodeDeleter> code(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr));
    if (!code)
        throw std::runtime_error("Invalid regular expression at offset " + std::to_string(offset) + ": " +
                                 pcre2_text(error));
    std::unique_ptr<pcre2_match_context, MatchContextDeleter> context(pcre2_match_context_create(nullptr));
    pcre2_set_match_limit(context.get(), kMatchLimit);
    pcre2_set_depth_limit(context.get(), kDepthLimit);
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create_from_pattern(code.get(), nullptr));
    const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                               data.get(), context.get());
    // No match is an ordinary result; other negative codes, such as a limit reached, throw.
    if (rc == PCRE2_ERROR_NOMATCH)
        return std::nullopt;
    if (rc < 0)
        throw std::runtime_error("Regular expression gave up: " + pcre2_text(rc));
    // The first pair holds the byte offsets of the whole match: "ERR" in "ok ERR 5" gives 3 and 6,
    // so three bytes from offset 3.
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    return subject.substr(ovector[0], ovector[1] - ovector[0]);
}

}  // namespace tarvex
