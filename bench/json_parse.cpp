// Parsing JSON text from outside (page messages, API bodies, the account
// service's requests) with our tree builder against the JSON library's own
// parser, in the same run, on three shapes: ordinary page messages, an object
// with many members, and nested objects with members after each child. Each
// figure is the median of several rounds, taken alternately; a line per
// shape, and the last line for all three together.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "tools/json_text.h"

namespace {

using tarvex::bench::median;
using tarvex::bench::seconds_of;

using ordered_json = nlohmann::ordered_json;

constexpr int kRounds = 5;

struct Shape {
    const char* name;
    std::vector<std::string> texts;
};

std::vector<Shape> shapes() {
    std::vector<Shape> all;

    Shape messages{"page messages (20,000 of 200-400 bytes)", {}};
    for (int i = 0; i < 20000; ++i) {
        messages.texts.push_back(R"({"type": "callApi", "id": )" + std::to_string(i) +
                                 R"(, "api": "runTask", "params": {"serverIds": ["s1", "s2", "s3"], )"
                                 R"("task": {"name": "deploy", "commands": ["cd /srv/app", "git pull", )"
                                 R"("make -j4 install"], "env": {"MODE": "prod", "N": )" +
                                 std::to_string(i % 7) + R"(}}, "stream": true}})");
    }
    all.push_back(std::move(messages));

    std::string wide = "{";
    for (int i = 0; i < 40000; ++i)
        wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    wide.back() = '}';
    all.push_back({"many members (40,000 keys, 0.5 MB)", {wide}});

    std::string deep;
    constexpr int kDepth = 500;
    for (int i = 0; i < kDepth; ++i)
        deep += R"({"child":)";
    deep += "0";
    for (int i = 0; i < kDepth; ++i)
        deep += R"(,"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8})";
    all.push_back({"nested objects (500 levels, 8 members after each child)", {deep}});
    return all;
}

}  // namespace

int main() {
    double ours_total = 0, theirs_total = 0;
    for (const Shape& shape : shapes()) {
        std::vector<double> ours, theirs;
        std::size_t checked = 0;
        for (int r = 0; r < kRounds; ++r) {
            ours.push_back(seconds_of([&] {
                for (const std::string& text : shape.texts)
                    checked += tarvex::parse_json_or_discarded(text).size();
            }));
            theirs.push_back(seconds_of([&] {
                for (const std::string& text : shape.texts)
                    checked -= ordered_json::parse(text, nullptr, false).size();
            }));
        }
        if (checked != 0)
            std::printf("the two parsers disagree on %s\n", shape.name);
        const double o = median(ours), t = median(theirs);
        ours_total += o;
        theirs_total += t;
        std::printf("%s: ours %.4f s, nlohmann %.4f s, ratio %.3f\n", shape.name, o, t, o / t);
    }
    std::printf("json-parse: ours %.4f, nlohmann %.4f, ratio %.3f\n", ours_total, theirs_total,
                ours_total / theirs_total);
    return 0;
}
