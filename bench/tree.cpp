// A local project tree listing (the JSON text of the tree as answered to the
// client, with the default exclusion lines) against find(1) over the same
// tree, in the same run: 5,000 folders holding 50,000 files, a tenth of them
// of excluded kinds. Each figure is the median of several rounds, taken
// alternately; the last line gives the ratio.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "apis/local_files.h"
#include "bench_timing.h"
#include "consts/consts.h"
#include "support/temp_dir.h"

namespace {

using tarvex::bench::median;
using tarvex::bench::seconds_of;

namespace fs = std::filesystem;

constexpr int kTop = 50;
constexpr int kPerTop = 100;  // 5,000 folders in all
constexpr int kFilesPerFolder = 10;
constexpr int kRounds = 7;

std::size_t count_nodes(const nlohmann::ordered_json& nodes) {
    std::size_t n = 0;
    for (const auto& node : nodes) {
        ++n;
        if (node.contains("children"))
            n += count_nodes(node["children"]);
    }
    return n;
}

}  // namespace

int main() {
    tarvex::test::TempDir dir("/tmp", "tx-bench-tree-");
    const fs::path root = dir.path() / "proj";
    for (int t = 0; t < kTop; ++t) {
        for (int s = 0; s < kPerTop; ++s) {
            const fs::path folder = root / ("mod" + std::to_string(t)) / ("pkg" + std::to_string(s));
            fs::create_directories(folder);
            for (int f = 0; f < kFilesPerFolder; ++f) {
                const std::string name =
                    f == 9 ? "cache" + std::to_string(f) + ".pyc" : "file" + std::to_string(f) + ".c";
                std::ofstream(folder / name) << "x";
            }
        }
    }
    const auto patterns =
        tarvex::ExclusionPatterns::from_lines(nlohmann::ordered_json(tarvex::DEFAULT_EXCLUDE));
    const std::string find_command = "find '" + root.string() + "' > /dev/null";

    std::string listing;
    std::vector<double> ours, find;
    for (int r = 0; r < kRounds; ++r) {
        ours.push_back(seconds_of([&] { listing = tarvex::files_json(root.string(), patterns); }));
        find.push_back(seconds_of([&] {
            if (std::system(find_command.c_str()) != 0)
                std::cerr << "find failed\n";
        }));
    }
    const std::size_t listed = count_nodes(nlohmann::ordered_json::parse(listing));
    const double o = median(ours), f = median(find);
    std::printf("listed %zu nodes (%d folders, %d files, pyc excluded)\n", listed, kTop * (kPerTop + 1),
                kTop * kPerTop * kFilesPerFolder);
    std::printf("tree: ours %.3f, find %.3f, ratio %.2f\n", o, f, o / f);
    return 0;
}
