// JSON text as every page message, API body and account-service request
// arrives, through our parser, checked against the JSON library's own parser:
// the same tree (member order, repeated keys, each number's kind) or both
// refusing the text, except that ours also refuses a tree nested deeper than
// its limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_environment.h"
#include "tools/json_text.h"
#include "tools/json_tree_builder.h"

namespace {

using ordered_json = nlohmann::ordered_json;

void expect(bool holds) {
    if (!holds)
        std::abort();
}

// Walks with a stack of its own: the library's tree may be nested as deep as
// the input is long.
std::size_t depth_of(const ordered_json& root) {
    std::size_t deepest = 0;
    std::vector<std::pair<const ordered_json*, std::size_t>> todo{{&root, 0}};
    while (!todo.empty()) {
        const auto [value, depth] = todo.back();
        todo.pop_back();
        if (!value->is_structured())
            continue;
        deepest = std::max(deepest, depth + 1);
        for (const ordered_json& child : *value)
            todo.emplace_back(&child, depth + 1);
    }
    return deepest;
}

void expect_same_tree(const ordered_json& ours, const ordered_json& theirs) {
    expect(ours.type() == theirs.type() && ours.size() == theirs.size());
    if (ours.is_object()) {
        for (auto a = ours.begin(), b = theirs.begin(); a != ours.end(); ++a, ++b) {
            expect(a.key() == b.key());
            expect_same_tree(a.value(), b.value());
        }
    } else if (ours.is_array()) {
        for (std::size_t i = 0; i < ours.size(); ++i)
            expect_same_tree(ours[i], theirs[i]);
    } else if (ours.is_number_float()) {
        // NaN cannot come from JSON text, so == is exact here.
        expect(ours.get<double>() == theirs.get<double>());
    } else {
        expect(ours == theirs);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarvex::fuzz::FuzzEnvironment::get();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ordered_json ours = tarvex::parse_json_or_discarded(text);
    const ordered_json theirs = ordered_json::parse(text, nullptr, false);
    if (ours.is_discarded()) {
        expect(theirs.is_discarded() || depth_of(theirs) > tarvex::JsonTreeBuilder::kMaxDepth);
        return 0;
    }
    expect(!theirs.is_discarded());
    expect_same_tree(ours, theirs);
    return 0;
}
